/*
 * Replaces files on disk so that the target name holds either its old content or the complete new
 * one, and reports failures as text, an empty string meaning success. replaceFileWhole clears
 * leftovers of earlier runs, writes a hidden sibling, flushes it, checks its size, renames it over
 * the target and flushes the folder, in that order. CheckedFileStream instead writes straight into
 * its file, truncated on opening, and keeps the first error. Both send their bytes through
 * writeAll.
 */
#include "SafeFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
/** When this run began: a temporary last changed before it cannot belong to this run. */
const juce::Time runStart = juce::Time::getCurrentTime();

juce::String systemReason (int error) { return juce::String (std::strerror (error)); }

/** Writes all of `data` to `fd`, through short writes and interrupted calls; 0 or the errno. */
int writeAll (int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        // write may take fewer bytes than asked: if 60 of 100 are taken, the next pass sends the
        // last 40 from data + 60. EINTR means a signal came before anything was written, so the
        // same range is tried again.
        const auto written = ::write (fd, data, size);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += written;
        size -= (size_t) written;
    }
    return 0;
}
} // namespace

juce::String syncFolder (const juce::File& folder)
{
    const int fd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return systemReason (errno);
    // errno is read before close, which may overwrite it.
    const int error = ::fsync (fd) != 0 ? errno : 0;
    ::close (fd);
    return error != 0 ? systemReason (error) : juce::String();
}

bool isTemporaryNameOf (const juce::String& name, const juce::String& target)
{
    // For the target report.png, .report_temp1a2f.png leaves 1a2f and matches, while
    // .report_temp.png leaves nothing and does not. A dot at index 0 marks a hidden name, so the
    // whole name is then the stem.
    const auto dot = target.lastIndexOfChar ('.');
    const auto stem = dot > 0 ? target.substring (0, dot) : target;
    const auto extension = dot > 0 ? target.substring (dot) : juce::String();
    const auto prefix = "." + stem + "_temp";
    if (! name.startsWith (prefix) || ! name.endsWith (extension))
        return false;
    const auto hex = name.substring (prefix.length(), name.length() - extension.length());
    return hex.length() >= 1 && hex.length() <= 8 && hex.containsOnly ("0123456789abcdef");
}

int removeStaleTemporaries (const juce::File& target)
{
    int removed = 0;
    const auto folder = target.getParentDirectory();
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
    {
        const auto& file = entry.getFile();
        // A file that cannot be deleted is passed over and not counted.
        if (isTemporaryNameOf (file.getFileName(), target.getFileName()) && ! file.isSymbolicLink()
            && file.getLastModificationTime() < runStart && file.deleteFile())
            ++removed;
    }
    return removed;
}

juce::String namingTheTarget (const juce::String& error, const juce::File& temporary, const juce::File& file)
{
    return error.replace (temporary.getFullPathName(), file.getFullPathName());
}

juce::String replaceFileWhole (const juce::File& file, const void* data, size_t size, const juce::String& kind)
{
    const auto failure = [&file, &kind] (const juce::String& what, int error) {
        return "cannot write " + kind + "'" + file.getFullPathName() + "': " + what + (error != 0 ? " (" + systemReason (error) + ")" : juce::String());
    };
    if (file.isDirectory())
        return failure ("it is a directory", 0);
    const auto folder = file.getParentDirectory();
    if (! folder.isDirectory())
        return failure ("there is no directory '" + folder.getFullPathName() + "'", 0);
    removeStaleTemporaries (file);

    const juce::TemporaryFile pendingName (file, juce::TemporaryFile::useHiddenFile);
    const auto pending = pendingName.getFile();
    const auto path = pending.getFullPathName().toStdString();
    // O_EXCL refuses a name that already exists, so the bytes cannot land in another file. The
    // temporary sits in the target's own folder because rename cannot cross file systems.
    const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return failure ("no file can be created in '" + folder.getFullPathName() + "'", errno);

    int error = writeAll (fd, static_cast<const char*> (data), size);
    juce::String step = "the write failed";
    if (error == 0 && ::fsync (fd) != 0)
    {
        error = errno;
        step = "the flush to disk failed";
    }
    struct stat written {};
    if (error == 0 && ::fstat (fd, &written) != 0)
    {
        error = errno;
        step = "its size cannot be read back";
    }
    // close runs even after an earlier failure, to release the descriptor, but its errno counts
    // only when nothing failed before.
    if (::close (fd) != 0 && error == 0)
    {
        error = errno;
        step = "the flush to disk failed";
    }
    if (error == 0 && (size_t) written.st_size != size)
    {
        ::unlink (path.c_str());
        return failure ("it reads back " + juce::String ((juce::int64) written.st_size) + " bytes of " + juce::String ((juce::int64) size), 0);
    }
    if (error == 0 && ::rename (path.c_str(), file.getFullPathName().toRawUTF8()) != 0)
    {
        error = errno;
        step = "it cannot be moved into place";
    }
    if (error != 0)
    {
        ::unlink (path.c_str());
        return failure (step, error);
    }
    // The rename is done by now, so an error here means the target already holds the new bytes,
    // though its directory entry may not survive a power loss.
    if (const auto why = syncFolder (folder); why.isNotEmpty())
        return failure ("its directory's flush to disk failed (" + why + ")", 0);
    return {};
}

juce::String replaceFileWhole (const juce::File& file, const juce::String& text)
{
    const auto utf8 = text.toStdString();
    return replaceFileWhole (file, utf8.data(), utf8.size());
}

CheckedFileStream::CheckedFileStream (const juce::File& file)
{
    fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        fail (errno);
}

CheckedFileStream::~CheckedFileStream()
{
    if (fd >= 0)
        ::close (fd);
}

bool CheckedFileStream::fail (int error)
{
    // The first reason stays, as later failures may only follow from it.
    if (reason.isEmpty())
        reason = systemReason (error);
    return false;
}

bool CheckedFileStream::write (const void* data, size_t size)
{
    if (fd < 0 || reason.isNotEmpty())
        return false;
    if (const int error = writeAll (fd, static_cast<const char*> (data), size); error != 0)
        return fail (error);
    // A write that fails part way leaves position where it was, and the stored reason then makes
    // each later write return false.
    position += (juce::int64) size;
    return true;
}

bool CheckedFileStream::setPosition (juce::int64 newPosition)
{
    // When the file never opened, this returns false without calling fail, as the constructor has
    // already stored the reason.
    if (fd < 0 || ::lseek (fd, (off_t) newPosition, SEEK_SET) < 0)
        return fd >= 0 && fail (errno);
    position = newPosition;
    return true;
}

void CheckedFileStream::flush()
{
    if (fd >= 0 && ::fsync (fd) != 0)
        fail (errno);
}
