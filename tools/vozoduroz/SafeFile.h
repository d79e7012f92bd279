#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

/** Writes `size` bytes at `data` to `file` as the masters are written: into a hidden temporary
    file beside it (".NAME_tempXXXX.ext"), every write and the flush to disk checked, its size on
    disk checked, then renamed over `file`. Returns why it failed, naming `file` (never the
    temporary) and the system's reason, or an empty string. On failure the temporary is gone and
    any older `file` stays as it was. Stale temporaries of `file` are removed first. `kind`
    ("the picture ") names what the file is in that reason. */
juce::String replaceFileWhole (const juce::File& file, const void* data, size_t size, const juce::String& kind = {});

/** As above, for `text` in UTF-8. */
juce::String replaceFileWhole (const juce::File& file, const juce::String& text);

/** Forces `folder`'s entries to disk: a file renamed into it stays there after a crash only once
    its folder is synced too. Returns the system's reason for a failure, or an empty string. */
juce::String syncFolder (const juce::File& folder);

/** Whether `name` is a hidden temporary of a file named `target` (".STEM_tempHEX.EXT", HEX being
    1 to 8 lowercase hexadecimal digits), exactly as this program names them. */
bool isTemporaryNameOf (const juce::String& name, const juce::String& target);

/** Removes the hidden temporaries of `target` (see isTemporaryNameOf) last changed before this run
    began: a run killed while writing leaves one behind. Anything else, and a temporary another
    run still writes, stays. Returns how many were removed. */
int removeStaleTemporaries (const juce::File& target);

/** `error` with every mention of `temporary`'s path replaced by `file`'s: the user knows the file
    asked for, not the hidden one it is written through. */
juce::String namingTheTarget (const juce::String& error, const juce::File& temporary, const juce::File& file);

/** A file written straight through to disk, every short write retried and every failure kept
    with the system's reason (JUCE's own stream drops the reason of a short write, as a full
    disk makes). Creates or truncates `file`. */
class CheckedFileStream : public juce::OutputStream
{
public:
    explicit CheckedFileStream (const juce::File& file);
    ~CheckedFileStream() override;

    bool openedOk() const { return fd >= 0; }
    /** The system's reason for the first failure, or an empty string. */
    const juce::String& failure() const { return reason; }

    bool write (const void* data, size_t size) override;
    bool setPosition (juce::int64 position) override;
    juce::int64 getPosition() override { return position; }
    /** Forces what was written to disk. */
    void flush() override;

private:
    bool fail (int error);

    int fd = -1;
    juce::int64 position = 0;
    juce::String reason;
};
