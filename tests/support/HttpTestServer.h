#pragma once
// A loopback HTTP/1.1 server for tests: real sockets on 127.0.0.1, an ephemeral port, answers
// scripted per path, and every request recorded with its headers. Each connection is served
// on a thread of its own and closed after one answer, so a stalled answer holds up nothing
// else. Bodies are bytes (videos too).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testhttp {

struct Request
{
    std::string method;
    std::string target;                         // e.g. "/video/zor_video.js"
    std::map<std::string, std::string> headers; // names lower-cased
    // The header's value, or nullopt when the request had none (name in any case).
    std::optional<std::string> header(const std::string &name) const;
};

struct Answer
{
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Send only this many body bytes (Content-Length still announces the whole body), then
    // close: a truncated answer.
    std::optional<std::size_t> cutAfter;
    // Send the status line and headers, then this many body bytes, then nothing more until
    // the client goes away or the server stops.
    std::optional<std::size_t> stallAfter;
    // Accept the request and send nothing at all until the client goes away or the server stops.
    bool stallBeforeAnswer = false;
    // Accept the request and send nothing until HttpServer::releaseHeld has been called (or the
    // server stops, which sends nothing); then send this answer as usual.
    bool held = false;
    // A live stream: the body goes out in these segments, without Content-Length. Segment 0 is
    // sent at once, each later segment i once HttpServer::releaseSegments has allowed more than i
    // segments; after the last one the connection stays open until the client goes away or the
    // server stops.
    std::vector<std::string> segments;

    static Answer Ok(std::string body, const std::string &lastModified = {});
    static Answer NotModified();
    static Answer NotFound();
    static Answer Truncated(std::string body, std::size_t sent);
    static Answer Stall();
};

class HttpServer
{
public:
    using Handler = std::function<Answer(const Request &)>;

    // Binds 127.0.0.1 on an ephemeral port and starts serving. Unknown paths get 404.
    HttpServer();
    // The same on a given port (e.g. one refusedPort() gave, for a server that comes up late).
    explicit HttpServer(std::uint16_t port);
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;
    // Stops serving: ends stalls, closes every connection, joins every thread.
    ~HttpServer();

    std::uint16_t port() const { return FPort; }
    std::string baseUrl() const;                   // "http://127.0.0.1:<port>"
    std::string url(const std::string &path) const; // baseUrl() + path

    // The answer for a path (exact match of the request target).
    void setAnswer(const std::string &path, Answer answer);
    // A handler that decides every answer (overrides the per-path answers).
    void setHandler(Handler handler);

    // Allows every live stream to send its first `count` segments (see Answer::segments).
    void releaseSegments(std::size_t count);
    // Lets every held answer go, now and later (see Answer::held).
    void releaseHeld();

    std::vector<Request> requests() const;
    std::size_t requestCount() const;
    // Waits until at least `count` requests have arrived.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    // Number of connections whose client closed while the server was stalling.
    std::size_t abandonedStalls() const;
    bool waitForAbandonedStalls(std::size_t count, std::chrono::milliseconds timeout) const;

    // A port on 127.0.0.1 on which nothing listens (connections are refused).
    static std::uint16_t refusedPort();

private:
    void acceptLoop();
    void serve(int fd);
    bool readRequest(int fd, Request &request);
    void sendAll(int fd, const char *data, std::size_t size);
    void waitForCloseOrStop(int fd);
    Answer answerFor(const Request &request);

    int FListen = -1;
    int FStop = -1; // eventfd, readable once the server stops
    std::uint16_t FPort = 0;
    std::thread FAcceptThread;

    mutable std::mutex FLock;
    mutable std::condition_variable FChanged;
    std::map<std::string, Answer> FAnswers;
    Handler FHandler;
    std::vector<Request> FRequests;
    std::size_t FAbandoned = 0;
    std::vector<std::thread> FConnections;
    std::size_t FSegmentsReleased = 1;
    bool FHeldReleased = false;
    bool FStopping = false; // set under FLock when the server stops: ends the segment and hold waits
    void sendSegments(int fd, const Answer &a);
};

} // namespace testhttp
