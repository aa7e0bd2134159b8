#pragma once
// HTTP downloads from the sign-video server into a local file (libcurl, one handle per call,
// so calls on different threads share nothing).
//
// Every request names the program in its User-Agent (some servers and proxies refuse a
// request without one).
//
// Times are UTC throughout: If-Modified-Since goes out as the HTTP date of the given time,
// and Last-Modified comes back as the time the server wrote.
//
// The destination file is created (emptied) at the start and exists after every call; it
// holds the body only after a success. After a non-2xx answer, a truncated body, a stalled or
// cancelled transfer or any other failure it is left empty, so it never looks complete.
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace parts {

using TUtcTime = std::chrono::sys_seconds;
// Asked from the transfer's progress callback (about 20 times a second, also while nothing
// arrives); returning true aborts the transfer with the error "Download cancelled: <url>".
using TCancelCheck = std::function<bool()>;

// Guards against a server that stalls: no total limit, but a connect time-out and an abort
// when the transfer stays slower than lowSpeedBytesPerSec for lowSpeedSeconds.
struct TTransferLimits
{
    long connectTimeoutMs = 15000;
    long lowSpeedBytesPerSec = 1;
    long lowSpeedSeconds = 30;
};

class TRequestsToServer
{
public:
    TRequestsToServer() = delete;

    // GET `url` into `destPath`. Raises std::runtime_error on any failure (an answer other
    // than 2xx carries its status line, e.g. "HTTP/1.1 404 Not Found"), after logging it
    // with the context "DownloadFile".
    static void DownloadFile(const QString &url, const QString &destPath,
                             const TCancelCheck &cancelled = {});

    // GET `url` into `destPath`, with If-Modified-Since when `dtCreated` is given.
    // True: a new body is in destPath, and dtLastModified holds the answer's Last-Modified
    // (empty when the answer had none). False: the server answered 304 (destPath empty).
    // An answer with another non-2xx status raises without logging; any other failure is
    // logged with "TryToDownloadFile_IfModifiedSince" and raised.
    static bool TryToDownloadFile_IfModifiedSince(const QString &url, const QString &destPath,
                                                  std::optional<TUtcTime> dtCreated,
                                                  std::optional<TUtcTime> &dtLastModified,
                                                  const TCancelCheck &cancelled = {});

    // Program exit: every transfer under way aborts within a few tenths of a second, as if
    // cancelled, and every later one fails at once, until AllowTransfers. AllowTransfers lets
    // transfers begun after it run; those begun before the abort stay aborted. Both only set
    // flags, so a signal handler may call them.
    static void AbortAllTransfers() noexcept;
    static void AllowTransfers() noexcept;
    static bool TransfersAborted() noexcept;

    // The limits every later transfer uses (the defaults above unless changed, e.g. by tests).
    static TTransferLimits Limits();
    static void SetLimits(const TTransferLimits &limits);

    // "Orvalen/" + the program's version: the User-Agent of every request.
    static QString UserAgent();

    // "Sun, 06 Nov 1994 08:49:37 GMT" for the given UTC time.
    static QString FormatHttpDate(TUtcTime time);
};

} // namespace parts
