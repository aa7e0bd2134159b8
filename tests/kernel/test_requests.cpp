// HTTP downloads against the loopback test server: bodies, conditional requests, status
// errors, truncated and stalled answers, refused connections, cancellation.
#include "KernelTestSupport.h"

#include "HttpTestServer.h"
#include "kernel/RequestsToServer.h"
#include "platform/Task.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdexcept>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using kerneltest::CaseEnv;
using kerneltest::LogRecorder;
using kerneltest::readBytes;
using kerneltest::writeBytes;
using parts::TRequestsToServer;
using parts::TUtcTime;
using testhttp::Answer;
using testhttp::HttpServer;

namespace {

// Shorthand for turning the server's std::string URLs into the QString arguments the download
// functions take.
QString q(const std::string &s)
{
    return QString::fromStdString(s);
}

// 1994-11-06 08:49:37 UTC
const TUtcTime kRfcExample{std::chrono::seconds(784111777)};

// 7 is odd, so (i*7)&0xFF runs through all 256 byte values, NUL and bytes from 0x80 up included.
// Any text-like handling of the body would change it.
std::string binaryBody()
{
    std::string body;
    for (int i = 0; i < 70000; ++i)
        body.push_back(static_cast<char>((i * 7) & 0xFF)); // NULs and high bytes included
    return body;
}

// Restores the default transfer limits after a test that changed them.
struct LimitsScope
{
    // Saves the current limits before installing the test's own. The destructor puts them back
    // even when a failed ASSERT returns early, so later tests see the defaults.
    explicit LimitsScope(const parts::TTransferLimits &l) : saved(TRequestsToServer::Limits())
    {
        TRequestsToServer::SetLimits(l);
    }
    ~LimitsScope() { TRequestsToServer::SetLimits(saved); }
    parts::TTransferLimits saved;
};

// "/stall-body": the headers and 1000 bytes of the body, then nothing; "/stall": nothing at all.
void SetStalledAnswers(HttpServer &server)
{
    // With stallAfter set to 1000, the server sends the headers and 1000 body bytes of the 100000,
    // then goes silent with the connection open.
    Answer slow = Answer::Ok(std::string(100000, 's'));
    slow.stallAfter = 1000;
    server.setAnswer("/stall-body", slow);
    server.setAnswer("/stall", Answer::Stall());
}

// Turns a std::exception into its what() text, or into the "<no error>" marker when nothing was
// thrown. Exceptions of other types are not caught here.
std::string errorOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "<no error>";
}

} // namespace

TEST(RequestsToServer, HttpDateIsUtcInFixedEnglishForm)
{
    struct Case
    {
        std::int64_t seconds;
        const char *text;
    };
    const Case cases[] = {
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1698541199, "Sun, 29 Oct 2023 00:59:59 GMT"}, // a second before summer time ends in Europe
        {1709164800, "Thu, 29 Feb 2024 00:00:00 GMT"},
    };
    CaseEnv env;
    // A local zone with summer time and a Danish locale must not change the output: it stays UTC
    // with English day and month names.
    env.env().set("TZ", std::string("Europe/Copenhagen"));
    env.env().set("LC_ALL", std::string("da_DK.UTF-8"));
    tzset();
    for (const Case &c : cases)
        EXPECT_EQ(TRequestsToServer::FormatHttpDate(TUtcTime(std::chrono::seconds(c.seconds))),
                  QString::fromLatin1(c.text));
    env.env().set("TZ", std::nullopt);
    tzset();
}

TEST(RequestsToServer, DownloadFileOutcomes)
{
    HttpServer server;
    const std::string body = binaryBody();
    server.setAnswer("/video/12.mp4", Answer::Ok(body));
    server.setAnswer("/video/13.mp4", Answer::NotFound());
    Answer serverError;
    serverError.status = 500;
    serverError.reason = "Internal Server Error";
    serverError.body = "error page that must not become the video";
    server.setAnswer("/video/14.mp4", serverError);
    // The answer ends after part of the body, so the client must report the early close rather
    // than keep a short file.
    server.setAnswer("/video/15.mp4", Answer::Truncated(body, 30000));
    const std::string refused = "http://127.0.0.1:" + std::to_string(HttpServer::refusedPort());

    struct Case
    {
        std::string url;
        // nullopt marks a case that must fail.
        std::optional<std::string> expectedBody; // nullopt: must fail
        std::string errorPart;                   // part of the error text
    };
    const Case cases[] = {
        {server.url("/video/12.mp4"), body, ""},
        {server.url("/video/13.mp4"), std::nullopt, "HTTP/1.1 404 Not Found"},
        {server.url("/video/14.mp4"), std::nullopt, "HTTP/1.1 500 Internal Server Error"},
        {server.url("/video/15.mp4"), std::nullopt, "transfer closed"},
        {refused + "/video/16.mp4", std::nullopt, "onnect"},
    };
    CaseEnv env;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        const QString dest = env.tmp() + "/dest.mp4";
        // The destination already holds other bytes. Every outcome must still leave the file in
        // place, and a failure must leave it empty, not stale or partly written.
        writeBytes(dest, "an older file of that name");
        LogRecorder log;
        const std::string error = errorOf([&] { TRequestsToServer::DownloadFile(q(c.url), dest); });
        const auto written = readBytes(dest);
        ASSERT_TRUE(written.has_value()) << "the destination exists after every outcome";
        if (c.expectedBody) {
            EXPECT_EQ(error, "<no error>");
            EXPECT_EQ(written->toStdString(), *c.expectedBody);
            EXPECT_TRUE(log.entries().empty());
        } else {
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
            EXPECT_TRUE(written->isEmpty()) << "a failure leaves no body that looks complete";
            ASSERT_EQ(log.entries().size(), 1u);
            EXPECT_EQ(log.entries()[0].context, QStringLiteral("DownloadFile"));
            // Each failure is logged once under the DownloadFile context, with the same text that
            // is thrown.
            EXPECT_EQ(log.entries()[0].msg.toStdString(), error);
        }
    }
    EXPECT_EQ(server.requests().at(0).method, "GET");
}

TEST(RequestsToServer, ConditionalDownload)
{
    HttpServer server;
    const std::string lastModified = "Sun, 29 Oct 2023 01:30:00 GMT";
    const TUtcTime lastModifiedTime{std::chrono::seconds(1698543000)};
    // Answers 304 only when If-Modified-Since equals the server's own string character for
    // character. A client time that comes back formatted differently gets a fresh 200.
    server.setHandler([&](const testhttp::Request &r) {
        if (r.target != "/video/zor_video.js")
            return Answer::NotFound();
        if (r.header("If-Modified-Since") == lastModified)
            return Answer::NotModified();
        return Answer::Ok("new list", lastModified);
    });
    CaseEnv env;
    const QString dest = env.tmp() + "/list.tmp";
    const QString url = q(server.url("/video/zor_video.js"));
    LogRecorder log;

    // No time: no If-Modified-Since, a body and its Last-Modified.
    std::optional<TUtcTime> got;
    EXPECT_TRUE(TRequestsToServer::TryToDownloadFile_IfModifiedSince(url, dest, std::nullopt, got));
    EXPECT_EQ(readBytes(dest), QByteArray("new list"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, lastModifiedTime);
    EXPECT_FALSE(server.requests().at(0).header("If-Modified-Since").has_value());

    // An older time: the header carries it, and the new body comes.
    got.reset();
    // kRfcExample is older than the server's time and differs from its string, so the server sends
    // the body.
    EXPECT_TRUE(TRequestsToServer::TryToDownloadFile_IfModifiedSince(url, dest, kRfcExample, got));
    EXPECT_EQ(server.requests().at(1).header("If-Modified-Since"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(got, lastModifiedTime);

    // The server's own time back: 304, false, the destination exists and is empty.
    got.reset();
    // A 304 returns false, leaves got empty, and still empties the file that held "new list" from
    // the earlier call.
    EXPECT_FALSE(TRequestsToServer::TryToDownloadFile_IfModifiedSince(url, dest, lastModifiedTime, got));
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(readBytes(dest), QByteArray());
    EXPECT_TRUE(log.entries().empty()) << "304 is no failure";

    // A 200 without Last-Modified gives no time.
    server.setHandler([](const testhttp::Request &) { return Answer::Ok("body"); });
    EXPECT_TRUE(TRequestsToServer::TryToDownloadFile_IfModifiedSince(url, dest, std::nullopt, got));
    EXPECT_FALSE(got.has_value());
}

// Some servers and proxies refuse a request without a User-Agent: every request names the
// program and its version, conditional or not, on 200 and 304 alike.
TEST(RequestsToServer, EveryRequestCarriesTheProgramsUserAgent)
{
    HttpServer server;
    server.setHandler([](const testhttp::Request &r) {
        // Conditional requests get 304 and all others get a 200 with a body, whatever the path.
        // That gives one plain, one unconditional and one 304 exchange below.
        return r.header("If-Modified-Since") ? Answer::NotModified() : Answer::Ok("body", "Sun, 29 Oct 2023 01:30:00 GMT");
    });
    CaseEnv env;
    const QString dest = env.tmp() + "/ua.tmp";
    const QString url = q(server.url("/video/zor_video.js"));
    std::optional<TUtcTime> got;
    TRequestsToServer::DownloadFile(q(server.url("/video/1.mp4")), dest);
    EXPECT_TRUE(TRequestsToServer::TryToDownloadFile_IfModifiedSince(url, dest, std::nullopt, got));
    EXPECT_FALSE(TRequestsToServer::TryToDownloadFile_IfModifiedSince(url, dest, kRfcExample, got));
    // The expected value is the program name, a slash, then the version macro.
    const std::string expected = std::string("Orvalen/") + ORVALEN_TEST_EXPECTED_VERSION;
    ASSERT_EQ(server.requestCount(), 3u);
    for (const auto &r : server.requests())
        EXPECT_EQ(r.header("User-Agent"), expected) << r.target;
}

TEST(RequestsToServer, ConditionalDownloadFailures)
{
    HttpServer server;
    server.setAnswer("/video/zor_video.js", Answer::NotFound());
    server.setAnswer("/cut", Answer::Truncated(std::string(5000, 'w'), 100));
    CaseEnv env;
    const QString dest = env.tmp() + "/list.tmp";
    std::optional<TUtcTime> got;

    {
        // A status error is raised with its status line and not logged.
        LogRecorder log;
        const std::string error = errorOf([&] {
            TRequestsToServer::TryToDownloadFile_IfModifiedSince(q(server.url("/video/zor_video.js")),
                                                                 dest, kRfcExample, got);
        });
        // Here the whole error text is the status line, and no log entry is made, unlike a
        // transport failure.
        EXPECT_EQ(error, "HTTP/1.1 404 Not Found");
        EXPECT_TRUE(log.entries().empty());
        EXPECT_EQ(readBytes(dest), QByteArray());
    }
    struct Case
    {
        std::string url;
    };
    // A body cut short and a refused connection are transport failures. Each is logged once under
    // the conditional function's name, and the file is left empty.
    const Case cases[] = {
        {server.url("/cut")},
        {"http://127.0.0.1:" + std::to_string(HttpServer::refusedPort()) + "/video/zor_video.js"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        LogRecorder log;
        const std::string error = errorOf([&] {
            TRequestsToServer::TryToDownloadFile_IfModifiedSince(q(c.url), dest, std::nullopt, got);
        });
        EXPECT_NE(error, "<no error>");
        ASSERT_EQ(log.entries().size(), 1u);
        EXPECT_EQ(log.entries()[0].context, QStringLiteral("TryToDownloadFile_IfModifiedSince"));
        EXPECT_EQ(readBytes(dest), QByteArray());
    }
}

TEST(RequestsToServer, StalledServerIsAbandonedBySpeedLimit)
{
    HttpServer server;
    Answer slow = Answer::Ok(std::string(100000, 's'));
    slow.stallAfter = 10;
    server.setAnswer("/headers-then-stall", slow);
    server.setAnswer("/silent", Answer::Stall());
    // Tight limits, undone at scope end, make the slow-transfer check fire well inside the 10 s
    // bound below.
    LimitsScope limits({2000, 1, 1});
    CaseEnv env;
    // Covers both stages: a stall after the headers and 10 body bytes, and a stall before any
    // answer.
    for (const char *path : {"/headers-then-stall", "/silent"}) {
        SCOPED_TRACE(path);
        const QString dest = env.tmp() + "/stalled.mp4";
        const auto start = std::chrono::steady_clock::now();
        const std::string error =
            errorOf([&] { TRequestsToServer::DownloadFile(q(server.url(path)), dest); });
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_NE(error.find("too slow"), std::string::npos) << error;
        EXPECT_LT(took, 10s);
        EXPECT_EQ(readBytes(dest), QByteArray());
    }
}

TEST(RequestsToServer, ConnectTimeOutWhenNobodyAccepts)
{
    // A listener whose accept queue is full: the next connection attempt gets no answer at
    // all, as from a server that is down behind a firewall.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        fillers.push_back(c);
    }
    std::this_thread::sleep_for(100ms);
    LimitsScope limits({700, 1, 30});
    CaseEnv env;
    const QString url = QString("http://127.0.0.1:%1/video/1.mp4").arg(ntohs(addr.sin_port));
    const auto start = std::chrono::steady_clock::now();
    const std::string error =
        errorOf([&] { TRequestsToServer::DownloadFile(url, env.tmp() + "/1.mp4"); });
    const auto took = std::chrono::steady_clock::now() - start;
    // The sockets are closed before the checks, so no later expectation depends on them.
    for (int c : fillers)
        ::close(c);
    ::close(listener);
    // libcurl words its connect time-out by where the time ran out: inside the connect attempt
    // ("... Timeout was reached") or in its own transfer loop ("Connection timeout after N ms",
    // seen on a slow machine); both are the one time-out error.
    EXPECT_TRUE(error.find("Timeout was reached") != std::string::npos ||
                error.find("Connection timeout after") != std::string::npos ||
                error.find("Connection timed out after") != std::string::npos)
        << error;
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 5s);
}

TEST(RequestsToServer, CancellationAbortsPromptly)
{
    HttpServer server;
    SetStalledAnswers(server);
    CaseEnv env;
    std::size_t abandoned = 0;
    for (const char *path : {"/stall", "/stall-body"}) {
        SCOPED_TRACE(path);
        const QString dest = env.tmp() + "/cancelled.mp4";
        const QString url = q(server.url(path));
        const std::size_t before = server.requestCount();
        // Default limits (30 s of low speed): only the cancellation can end this quickly.
        auto task = platform::Task::Run([url, dest](platform::Task &self) {
            TRequestsToServer::DownloadFile(url, dest, [&self] { return self.IsCancelled(); });
        });
        ASSERT_TRUE(server.waitForRequests(before + 1, 10s));
        // The extra 100 ms lets the transfer reach its stall before the cancel, rather than
        // hitting a request still starting.
        std::this_thread::sleep_for(100ms);
        const auto start = std::chrono::steady_clock::now();
        task->Cancel();
        std::string error;
        try {
            task->Wait(10000);
        } catch (const std::exception &e) {
            error = e.what();
        }
        const auto took = std::chrono::steady_clock::now() - start;
        // The cancel ends the task with an exception. Wait rethrows it, and its text starts with
        // "Download cancelled" (rfind at 0 checks the prefix).
        EXPECT_EQ(task->Status(), platform::TaskStatus::Exception);
        EXPECT_LT(took, 1s);
        EXPECT_EQ(error.rfind("Download cancelled", 0), 0u) << error;
        // The counter adds up over both paths, one closed stalled connection per path.
        EXPECT_TRUE(server.waitForAbandonedStalls(++abandoned, 5s)) << "the connection was closed";
        EXPECT_EQ(readBytes(dest), QByteArray());
    }
}

// At program exit every transfer is aborted, including those nobody cancels (a video download
// runs on after its window has closed): each ends within a second, whatever stage it stalled
// in; one that would start afterwards fails without a request, until transfers are allowed again.
TEST(RequestsToServer, AbortingAllTransfersEndsEveryOneAndRefusesNewOnes)
{
    HttpServer server;
    SetStalledAnswers(server);
    server.setAnswer("/video/1.mp4", Answer::Ok("video"));
    CaseEnv env;
    struct Running
    {
        std::shared_ptr<platform::Task> task;
        QString dest;
    };
    std::vector<Running> running;
    int n = 0;
    for (const char *path : {"/stall", "/stall-body"}) {
        // Two stall points times plain and conditional gives four tasks.
        for (bool conditional : {false, true}) {
            const QString dest = env.tmp() + QStringLiteral("/aborted-%1.mp4").arg(++n);
            const QString url = q(server.url(path));
            // No cancel check of their own: only the abort of all can end them before 30 s.
            running.push_back({platform::Task::Run([url, dest, conditional](platform::Task &) {
                                   if (conditional) {
                                       std::optional<TUtcTime> lm;
                                       TRequestsToServer::TryToDownloadFile_IfModifiedSince(url, dest, kRfcExample, lm);
                                   } else {
                                       TRequestsToServer::DownloadFile(url, dest);
                                   }
                               }),
                               dest});
        }
    }
    ASSERT_TRUE(server.waitForRequests(running.size(), 10s));
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    TRequestsToServer::AbortAllTransfers();
    for (const Running &r : running) {
        std::string error;
        try {
            EXPECT_TRUE(r.task->Wait(10000));
        } catch (const std::exception &e) {
            error = e.what();
        }
        EXPECT_EQ(error.rfind("Download cancelled", 0), 0u) << error;
        EXPECT_EQ(readBytes(r.dest), QByteArray()) << "an aborted download never looks complete";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(server.waitForAbandonedStalls(running.size(), 5s)) << "every connection was closed";

    const std::size_t requests = server.requestCount();
    const QString later = env.tmp() + "/later.mp4";
    const std::string error = errorOf([&] { TRequestsToServer::DownloadFile(q(server.url("/video/1.mp4")), later); });
    EXPECT_TRUE(TRequestsToServer::TransfersAborted());
    // Transfers are allowed again before the checks, so the shared flag is cleared even if an
    // expectation fails and later tests can still download.
    TRequestsToServer::AllowTransfers();
    EXPECT_EQ(error.rfind("Download cancelled", 0), 0u) << error;
    EXPECT_EQ(server.requestCount(), requests) << "no request after the abort";
    // After AllowTransfers, a plain download works again.
    TRequestsToServer::DownloadFile(q(server.url("/video/1.mp4")), later);
    EXPECT_EQ(readBytes(later), QByteArray("video"));
}

// A new run of the program allows transfers again at once after an earlier run's end: the
// transfers begun before that end still abort, while new ones run.
TEST(RequestsToServer, TransfersBegunBeforeAnAbortStayAbortedWhenTransfersAreAllowedAgain)
{
    HttpServer server;
    SetStalledAnswers(server);
    server.setAnswer("/video/2.mp4", Answer::Ok("video"));
    CaseEnv env;
    const QString stalledDest = env.tmp() + "/stalled.mp4";
    const QString stalledUrl = q(server.url("/stall-body"));
    auto stalled = platform::Task::Run(
        [stalledUrl, stalledDest](platform::Task &) { TRequestsToServer::DownloadFile(stalledUrl, stalledDest); });
    ASSERT_TRUE(server.waitForRequests(1, 10s));
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    TRequestsToServer::AbortAllTransfers();
    // Allowing transfers straight after the abort clears the flag for new transfers only. The
    // stalled one must still end with a cancellation.
    TRequestsToServer::AllowTransfers();
    EXPECT_FALSE(TRequestsToServer::TransfersAborted());

    const QString fresh = env.tmp() + "/fresh.mp4";
    TRequestsToServer::DownloadFile(q(server.url("/video/2.mp4")), fresh);
    EXPECT_EQ(readBytes(fresh), QByteArray("video"));

    std::string error;
    try {
        EXPECT_TRUE(stalled->Wait(10000)) << "the transfer begun before the abort ran on";
    } catch (const std::exception &e) {
        error = e.what();
    }
    // The 2 s bound covers both the fresh download and the end of the stalled one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(error.rfind("Download cancelled", 0), 0u) << error;
    EXPECT_EQ(readBytes(stalledDest), QByteArray());
    EXPECT_TRUE(server.waitForAbandonedStalls(1, 5s));
}

TEST(RequestsToServer, UnwritableDestinationFailsBeforeAnyRequest)
{
    HttpServer server;
    server.setAnswer("/video/1.mp4", Answer::Ok("x"));
    CaseEnv env;
    LogRecorder log;
    const std::string error = errorOf([&] {
        // The destination's folder does not exist. The file cannot be created, so the call fails
        // before any request and logs once under DownloadFile.
        TRequestsToServer::DownloadFile(q(server.url("/video/1.mp4")), env.tmp() + "/no/such/dir/1.mp4");
    });
    EXPECT_NE(error.find("Cannot create file"), std::string::npos) << error;
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(log.contexts(), std::vector<QString>{QStringLiteral("DownloadFile")});
}
