/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, which reads
 * one request head, records it, picks an answer and writes it. The answer comes from the handler
 * if one is set, else from the per-path map, else 404. FLock guards every piece of shared state,
 * and FChanged wakes the waits on requests, abandoned stalls, segment and hold releases and
 * stopping. The stop eventfd is never read, so once the destructor writes it, it stays readable
 * and ends every socket poll.
 */
#include "HttpTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace testhttp {

namespace {

// Header names are stored through this, so lookups ignore case; the unsigned char parameter keeps
// tolower defined for bytes above 127.
std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Strips spaces and tabs in front, plus a trailing carriage return at the end: "  text/html \r"
// gives "text/html", and an all-blank value gives "".
std::string trim(const std::string &s)
{
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Port 0 lets the kernel choose, and bound reports the port actually taken, read back with
// getsockname; the socket is closed before the bind exception is thrown.
int bindLoopback(std::uint16_t port, std::uint16_t &bound)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    // Lets a port that was just released, such as one from refusedPort, be bound again at once.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    bound = ntohs(addr.sin_port);
    return fd;
}

} // namespace

std::optional<std::string> Request::header(const std::string &name) const
{
    // Keys were lower-cased by readRequest, so the name is lower-cased too before the lookup.
    const auto it = headers.find(lower(name));
    if (it == headers.end())
        return std::nullopt;
    return it->second;
}

Answer Answer::Ok(std::string body, const std::string &lastModified)
{
    Answer a;
    a.body = std::move(body);
    if (!lastModified.empty())
        a.headers.emplace_back("Last-Modified", lastModified);
    return a;
}

Answer Answer::NotModified()
{
    Answer a;
    a.status = 304;
    a.reason = "Not Modified";
    return a;
}

Answer Answer::NotFound()
{
    Answer a;
    a.status = 404;
    a.reason = "Not Found";
    a.body = "<html><body>Not Found</body></html>";
    return a;
}

// Content-Length still announces the whole body: a 100-byte body with sent 40 announces 100 and
// sends 40 bytes.
Answer Answer::Truncated(std::string body, std::size_t sent)
{
    Answer a = Ok(std::move(body));
    a.cutAfter = sent;
    return a;
}

Answer Answer::Stall()
{
    Answer a;
    a.stallBeforeAnswer = true;
    return a;
}

// Port 0, so the kernel picks an ephemeral port.
HttpServer::HttpServer() : HttpServer(0) {}

HttpServer::HttpServer(std::uint16_t port)
{
    FListen = bindLoopback(port, FPort);
    if (::listen(FListen, 64) != 0)
        throw std::runtime_error("listen failed");
    FStop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, once FListen and FStop are valid, because the loop reads both.
    FAcceptThread = std::thread([this] { acceptLoop(); });
}

// Order matters: FStopping wakes the condition-variable waits, the eventfd write wakes the polls,
// and the accept thread is joined before FConnections is taken, so no thread can be added after
// the swap.
HttpServer::~HttpServer()
{
    {
        std::lock_guard<std::mutex> guard(FLock);
        FStopping = true;
        FChanged.notify_all();
    }
    const std::uint64_t one = 1;
    if (::write(FStop, &one, sizeof one) < 0) {
        // The eventfd cannot be full; nothing to do.
    }
    FAcceptThread.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> guard(FLock);
        connections.swap(FConnections);
    }
    for (std::thread &t : connections)
        t.join();
    ::close(FListen);
    ::close(FStop);
}

std::string HttpServer::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(FPort);
}

std::string HttpServer::url(const std::string &path) const
{
    return baseUrl() + path;
}

void HttpServer::setAnswer(const std::string &path, Answer answer)
{
    std::lock_guard<std::mutex> guard(FLock);
    FAnswers[path] = std::move(answer);
}

void HttpServer::setHandler(Handler handler)
{
    std::lock_guard<std::mutex> guard(FLock);
    FHandler = std::move(handler);
}

// Sets an absolute count and does not add to it; FSegmentsReleased starts at 1, so segment 0 goes
// out at once.
void HttpServer::releaseSegments(std::size_t count)
{
    std::lock_guard<std::mutex> guard(FLock);
    FSegmentsReleased = count;
    FChanged.notify_all();
}

void HttpServer::releaseHeld()
{
    std::lock_guard<std::mutex> guard(FLock);
    FHeldReleased = true;
    FChanged.notify_all();
}

void HttpServer::sendSegments(int fd, const Answer &a)
{
    // Segment i waits for FSegmentsReleased > i: after releaseSegments(3), segments 0, 1 and 2 are
    // sent.
    for (std::size_t i = 0; i < a.segments.size(); ++i) {
        {
            std::unique_lock<std::mutex> lock(FLock);
            FChanged.wait(lock, [&] { return FStopping || FSegmentsReleased > i; });
            if (FStopping)
                return;
        }
        sendAll(fd, a.segments[i].data(), a.segments[i].size());
    }
    waitForCloseOrStop(fd);
}

std::vector<Request> HttpServer::requests() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return FRequests;
}

std::size_t HttpServer::requestCount() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return FRequests.size();
}

bool HttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(FLock);
    // The predicate's value is returned, so the result is false only if the timeout passed with
    // fewer than count requests.
    return FChanged.wait_for(lock, timeout, [&] { return FRequests.size() >= count; });
}

std::size_t HttpServer::abandonedStalls() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return FAbandoned;
}

bool HttpServer::waitForAbandonedStalls(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, timeout, [&] { return FAbandoned >= count; });
}

std::uint16_t HttpServer::refusedPort()
{
    // Bind an ephemeral port without listening, note it and release it: connecting to it is
    // refused (nothing else binds it in the short life of a test).
    std::uint16_t port = 0;
    const int fd = bindLoopback(0, port);
    ::close(fd);
    return port;
}

void HttpServer::acceptLoop()
{
    for (;;) {
        // Waits on the listening socket and the stop eventfd together; a poll error other than
        // EINTR also ends the loop.
        pollfd fds[2] = {{FListen, POLLIN, 0}, {FStop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Stop is checked before accept, so connections still pending when the server stops are
        // never served.
        if (fds[1].revents)
            return;
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard<std::mutex> guard(FLock);
            // The connection thread closes its fd once serve returns, on every path through serve.
            FConnections.emplace_back([this, fd] {
                serve(fd);
                ::close(fd);
            });
        }
    }
}

// Reads until the blank line that ends the head and ignores any bytes after it; false on stop, on
// a recv error or when the client closes before the head is complete.
bool HttpServer::readRequest(int fd, Request &request)
{
    std::string data;
    char buf[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {FStop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (fds[1].revents)
            return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        data.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = data.substr(0, data.find("\r\n\r\n"));
    std::size_t pos = 0;
    bool first = true;
    // The first line splits at its spaces ("GET /a HTTP/1.1" gives GET and /a); later lines
    // without a colon are skipped, and a repeated header name keeps its last value.
    while (pos <= head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos)
            end = head.size();
        const std::string line = head.substr(pos, end - pos);
        // Skipping the CRLF pushes pos past head.size() after the last line, which ends the loop.
        pos = end + 2;
        if (first) {
            first = false;
            const auto sp1 = line.find(' ');
            const auto sp2 = line.find(' ', sp1 + 1);
            request.method = line.substr(0, sp1);
            request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            continue;
        }
        const auto colon = line.find(':');
        if (colon != std::string::npos)
            request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    return true;
}

void HttpServer::sendAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        // Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error instead of
        // SIGPIPE, and any error just ends the send.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // the client went away
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Discards whatever the client sends; a client close or recv error counts as an abandoned stall, a
// server stop does not.
void HttpServer::waitForCloseOrStop(int fd)
{
    char buf[256];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {FStop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            std::lock_guard<std::mutex> guard(FLock);
            ++FAbandoned;
            FChanged.notify_all();
            return;
        }
    }
}

Answer HttpServer::answerFor(const Request &request)
{
    // The handler is copied under the lock and called outside it, so a handler can call setAnswer
    // or other locking members without deadlock.
    Handler handler;
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (!FHandler) {
            const auto it = FAnswers.find(request.target);
            return it != FAnswers.end() ? it->second : Answer::NotFound();
        }
        handler = FHandler;
    }
    return handler(request);
}

void HttpServer::serve(int fd)
{
    Request request;
    if (!readRequest(fd, request))
        return;
    {
        std::lock_guard<std::mutex> guard(FLock);
        // Recorded before any answer or stall, so waitForRequests also sees stalled requests.
        FRequests.push_back(request);
        FChanged.notify_all();
    }
    const Answer a = answerFor(request);
    if (a.held) {
        std::unique_lock<std::mutex> lock(FLock);
        // FHeldReleased is never reset, so after one releaseHeld every later held answer goes out
        // at once.
        FChanged.wait(lock, [&] { return FStopping || FHeldReleased; });
        if (FStopping)
            return;
    }
    if (a.stallBeforeAnswer) {
        waitForCloseOrStop(fd);
        return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason + "\r\n";
    for (const auto &[name, value] : a.headers)
        head += name + ": " + value + "\r\n";
    // A 304, a 204 or a HEAD request gets headers only, even when the answer has a body or
    // segments.
    const bool noBody = a.status == 304 || a.status == 204 || request.method == "HEAD";
    if (!a.segments.empty() && !noBody) {
        head += "Connection: close\r\n\r\n";
        sendAll(fd, head.data(), head.size());
        sendSegments(fd, a);
        return;
    }
    if (!noBody)
        head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    sendAll(fd, head.data(), head.size());
    if (noBody)
        return;
    // Checked before cutAfter, so stallAfter wins when both are set.
    if (a.stallAfter) {
        sendAll(fd, a.body.data(), std::min(*a.stallAfter, a.body.size()));
        waitForCloseOrStop(fd);
        return;
    }
    const std::size_t sent = a.cutAfter ? std::min(*a.cutAfter, a.body.size()) : a.body.size();
    sendAll(fd, a.body.data(), sent);
    ::shutdown(fd, SHUT_WR);
}

} // namespace testhttp
