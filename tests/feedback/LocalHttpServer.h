/*
 * Runs a small HTTP server on its own thread so that a test can talk to a real loopback socket and
 * then look at what arrived. The constructor binds and listens before it starts the thread, so
 * url() can be used at once. The thread takes one connection, reads headers and body, records the
 * request, then answers or parks the connection. The configured reply and the recorded requests
 * are shared between the threads under one mutex, while two atomic flags tell the server to stop
 * or to stay silent.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/** A one-connection-at-a-time HTTP server on 127.0.0.1 that records what it receives and
    answers every request with the configured reply, or holds it unanswered. */
class LocalHttpServer
{
public:
    // headers also holds the request line, and ends with the line break of the last header.
    struct Request
    {
        std::string method, path, headers, body;
    };

    LocalHttpServer()
    {
        listener = ::socket (AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt (listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof (on));

        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port, so several servers can run side by side;
        // getsockname then tells which one it was.
        address.sin_port = 0;
        ::bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address));
        ::listen (listener, 8);

        socklen_t length = sizeof (address);
        ::getsockname (listener, reinterpret_cast<sockaddr*> (&address), &length);
        boundPort = ntohs (address.sin_port);

        // Started last, because serve() uses the listener straight away.
        worker = std::thread ([this] { serve(); });
    }

    ~LocalHttpServer()
    {
        // Set before the join, since the server thread loops until it sees the flag. The parked
        // connections have no lock, so they are closed after the join.
        stopping = true;
        worker.join();

        for (int held : heldConnections)
            ::close (held);

        ::close (listener);
    }

    int port() const { return boundPort; }

    std::string url (const std::string& path = "/mastering/api/wish.php") const
    {
        return "http://127.0.0.1:" + std::to_string (boundPort) + path;
    }

    // handle() copies status and body under the same lock, so a reply never pairs an old status
    // with a new body.
    void setReply (int status, std::string body)
    {
        const std::lock_guard<std::mutex> guard (lock);
        replyStatus = status;
        replyBody = std::move (body);
    }

    /** Accepts and reads requests but never answers them. */
    void setSilent (bool shouldHold) { silent = shouldHold; }

    // Returns a copy, so the caller can read it while the server thread goes on appending.
    std::vector<Request> requests() const
    {
        const std::lock_guard<std::mutex> guard (lock);
        return received;
    }

    /** A port on 127.0.0.1 where nothing listens. */
    static int closedPort()
    {
        const int probe = ::socket (AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        ::bind (probe, reinterpret_cast<sockaddr*> (&address), sizeof (address));
        socklen_t length = sizeof (address);
        ::getsockname (probe, reinterpret_cast<sockaddr*> (&address), &length);
        ::close (probe);
        return ntohs (address.sin_port);
    }

private:
    // Also the longest a poll waits before the stopping flag is looked at again.
    static constexpr int pollMs = 50;
    static constexpr int readLimitMs = 3000;   // a client that stops sending is dropped after this

    void serve()
    {
        while (! stopping)
        {
            pollfd waiting { listener, POLLIN, 0 };

            if (::poll (&waiting, 1, pollMs) <= 0)
                continue;

            const int connection = ::accept (listener, nullptr, nullptr);

            if (connection < 0)
                continue;

            handle (connection);
        }
    }

    // Appends one chunk of up to 4096 bytes and returns true. False means that the server is
    // stopping, time is up, or the peer has closed or failed.
    bool readMore (int connection, std::string& data, std::chrono::steady_clock::time_point until)
    {
        while (! stopping && std::chrono::steady_clock::now() < until)
        {
            pollfd readable { connection, POLLIN, 0 };

            if (::poll (&readable, 1, pollMs) <= 0)
                continue;

            char buffer[4096];
            const auto n = ::recv (connection, buffer, sizeof (buffer), 0);

            if (n <= 0)
                return false;

            data.append (buffer, (size_t) n);
            return true;
        }

        return false;
    }

    void handle (int connection)
    {
        // One time limit covers headers and body together; a new chunk does not extend it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (readLimitMs);
        std::string data;
        size_t headerEnd = std::string::npos;

        while ((headerEnd = data.find ("\r\n\r\n")) == std::string::npos)
            if (! readMore (connection, data, until))
                return drop (connection);

        Request request;
        const auto requestLine = data.substr (0, data.find ("\r\n"));
        request.method = requestLine.substr (0, requestLine.find (' '));
        // For "POST /w HTTP/1.1" the path starts at 5 and the next space is at 7, which gives
        // "/w".
        const auto pathStart = requestLine.find (' ') + 1;
        request.path = requestLine.substr (pathStart, requestLine.find (' ', pathStart) - pathStart);
        request.headers = data.substr (0, headerEnd + 2);

        // Lowering keeps the length, so an offset found here also fits the original headers. The
        // number starts 15 characters on, the length of "content-length:".
        const auto lowerHeaders = lower (request.headers);
        size_t contentLength = 0;

        if (const auto at = lowerHeaders.find ("content-length:"); at != std::string::npos)
            contentLength = std::stoul (request.headers.substr (at + 15));

        if (lowerHeaders.find ("expect: 100-continue") != std::string::npos)
            sendAll (connection, "HTTP/1.1 100 Continue\r\n\r\n");

        // The last header chunk may already carry the start of the body, so reading goes on from
        // there.
        request.body = data.substr (headerEnd + 4);

        while (request.body.size() < contentLength)
            if (! readMore (connection, request.body, until))
                break;

        int status = 0;
        std::string body;

        {
            const std::lock_guard<std::mutex> guard (lock);
            received.push_back (request);
            status = replyStatus;
            body = replyBody;
        }

        // The request is recorded before this point, so a test that sees it in requests() knows
        // that it has been read in.
        if (silent)
        {
            heldConnections.push_back (connection);
            return;
        }

        sendAll (connection, "HTTP/1.1 " + std::to_string (status) + " Reply\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string (body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        drop (connection);
    }

    static void sendAll (int connection, const std::string& data)
    {
        size_t sent = 0;

        while (sent < data.size())
        {
            // send may take just part of the data, hence the offset. MSG_NOSIGNAL turns a write to
            // a client that hung up into an error instead of a SIGPIPE that would end the test
            // program.
            const auto n = ::send (connection, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);

            if (n <= 0)
                return;

            sent += (size_t) n;
        }
    }

    static void drop (int connection)
    {
        ::shutdown (connection, SHUT_RDWR);
        ::close (connection);
    }

    static std::string lower (std::string text)
    {
        for (auto& c : text)
            c = (char) std::tolower ((unsigned char) c);
        return text;
    }

    int listener = -1;
    int boundPort = 0;
    std::atomic<bool> stopping { false }, silent { false };
    mutable std::mutex lock;
    int replyStatus = 200;
    std::string replyBody = "{\"ok\":true}";
    std::vector<Request> received;
    std::vector<int> heldConnections;   // the server thread's alone until it is joined
    std::thread worker;
};
