/*
 * Runs each download on one libcurl easy handle driven by its own multi handle, so the loop can
 * wake every 50 ms and the progress callback can cancel it. The header, body and progress
 * callbacks share one Transfer record per call. The body callback writes to a DestFile only once
 * the response code is 2xx, and the DestFile empties itself on destruction unless complete()
 * succeeded. performGet gathers the status, status line, transport error and file time into a
 * Result, and the two public downloads turn that into a return value or an exception. The limits
 * sit behind a mutex; the abort state is two atomic counters.
 */
#include "kernel/RequestsToServer.h"

#include "kernel/LogFile.h"

#include <QFile>

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>

namespace parts {

namespace {

// Limits copies the struct out under this lock, so a transfer keeps the values it began with even
// if SetLimits runs meanwhile.
std::mutex g_limitsLock;
TTransferLimits g_limits;
// Transfers belong to the generation in which they began. AbortAllTransfers aborts every
// generation up to the current one; AllowTransfers opens a new one, so transfers begun before
// the abort stay aborted while new ones run. Lock-free, so that both are safe in a signal handler.
std::atomic<unsigned> g_generation{1};
// The highest aborted generation. It starts at 0 while g_generation starts at 1, so at start
// nothing is aborted.
std::atomic<unsigned> g_abortedThrough{0};
// Only lock-free atomics may be touched from a signal handler, so the build fails if these are
// not.
static_assert(std::atomic<unsigned>::is_always_lock_free);

// Worked example: a transfer of generation 1 is running and AbortAllTransfers stores 1, so 1 >= 1
// aborts it. AllowTransfers then moves g_generation to 2; new transfers run because 1 >= 2 is
// false, while the old transfer still sees 1 >= 1.
bool generationAborted(unsigned generation)
{
    return g_abortedThrough.load(std::memory_order_acquire) >= generation;
}

void globalInit()
{
    // call_once runs the global libcurl setup exactly once, even when several threads start
    // downloads at the same time.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string systemError(int err)
{
    char buf[256];
    return strerror_r(err, buf, sizeof buf);
}

// The destination file, emptied again unless the transfer is declared complete.
class DestFile
{
public:
    // O_TRUNC empties an existing file at once, and mode 0600 keeps a new file private to the
    // user. A failure raises before any network work begins.
    explicit DestFile(const QString &path) : FPath(path)
    {
        const QByteArray name = QFile::encodeName(path);
        FFd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (FFd < 0)
            throw std::runtime_error("Cannot create file \"" + path.toStdString() + "\". " +
                                     systemError(errno));
    }
    DestFile(const DestFile &) = delete;
    DestFile &operator=(const DestFile &) = delete;
    ~DestFile()
    {
        if (FFd >= 0) {
            // An unfinished transfer leaves a zero-length file rather than a partial body that
            // could pass for complete.
            if (!FComplete && ::ftruncate(FFd, 0) != 0) {
                // Nothing more can be done; the caller reports the transfer's own error.
            }
            ::close(FFd);
        }
    }

    // Loops because write may take fewer bytes than asked, and retries on EINTR. On failure the
    // text is saved, since libcurl only sees the short return and reports a generic write error.
    bool write(const char *data, std::size_t size)
    {
        while (size > 0) {
            const ssize_t n = ::write(FFd, data, size);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                FWriteError = "Cannot write file \"" + FPath.toStdString() + "\". " + systemError(errno);
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Closes the file and marks it complete; raises when the close reports a write error.
    void complete()
    {
        // The descriptor is taken out of FFd before close is checked, so the destructor never
        // closes it a second time, even when close fails.
        const int fd = std::exchange(FFd, -1);
        if (::close(fd) != 0)
            throw std::runtime_error("Cannot write file \"" + FPath.toStdString() + "\". " +
                                     systemError(errno));
        FComplete = true;
    }

    const std::string &writeError() const { return FWriteError; }

private:
    QString FPath;
    int FFd = -1;
    bool FComplete = false;
    std::string FWriteError;
};

// Per-call state shared by the three callbacks through their user pointer. It lives on
// performGet's stack for the whole transfer.
struct Transfer
{
    CURL *easy = nullptr;
    DestFile *file = nullptr;
    const TCancelCheck *cancelled = nullptr;
    // The generation read when the transfer was set up; every progress call compares it with
    // g_abortedThrough.
    unsigned generation = 0;
    std::string statusLine;
    bool bodyAccepted = false;
    // Reset by each new status line, so the response code is read afresh for the body that follows
    // it, e.g. a 200 after a 100 Continue.
    bool bodyChecked = false;
    bool aborted = false;
};

bool isSuccess(long code)
{
    return code >= 200 && code < 300;
}

// Keeps only status lines, with trailing CR, LF and spaces trimmed, and lets every other header
// pass. Returning n tells libcurl that the whole header was taken.
size_t onHeader(char *data, size_t size, size_t count, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    const size_t n = size * count;
    std::string line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        t->statusLine = line; // the last status line wins (after 100 Continue, for instance)
        t->bodyChecked = false;
    }
    return n;
}

// The response code is looked up at the first body chunk after each status line. Returning 0 after
// a failed write makes libcurl stop the transfer with CURLE_WRITE_ERROR.
size_t onBody(char *data, size_t size, size_t count, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    const size_t n = size * count;
    if (!t->bodyChecked) {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        t->bodyAccepted = isSuccess(code);
        t->bodyChecked = true;
    }
    if (!t->bodyAccepted)
        return n; // an error page is read and dropped, never written as the file
    return t->file->write(data, n) ? n : 0;
}

// libcurl calls this on every pass of the transfer loop, whether data moves or not; a non-zero
// result ends the transfer with CURLE_ABORTED_BY_CALLBACK and closes its connection.
int onProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto *t = static_cast<Transfer *>(user);
    try {
        // An empty TCancelCheck is skipped by its bool test. Either a global abort or the caller's
        // check sets aborted, and once set it stays set.
        if (generationAborted(t->generation) || (*t->cancelled && (*t->cancelled)()))
            t->aborted = true;
    } catch (...) {
        t->aborted = true; // nothing may throw through libcurl
    }
    return t->aborted ? 1 : 0;
}

struct EasyDeleter
{
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter
{
    void operator()(CURLM *m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter
{
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

struct Result
{
    long status = 0;                 // HTTP status, 0 when no answer came
    std::string statusLine;          // e.g. "HTTP/1.1 404 Not Found"
    std::string error;               // transport failure, empty when none
    // Filled from CURLINFO_FILETIME_T; empty when libcurl found no usable Last-Modified.
    std::optional<TUtcTime> lastModified;
};

// Runs the GET, with the body streamed into `file` only when the answer is 2xx.
Result performGet(const QString &url, DestFile &file, std::optional<TUtcTime> ifModifiedSince,
                  const TCancelCheck &cancelled)
{
    // The limits are read once per call, so a later SetLimits affects only transfers that start
    // after it.
    globalInit();
    const TTransferLimits limits = TRequestsToServer::Limits();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi)
        throw std::runtime_error("Cannot start an HTTP transfer");

    Transfer t;
    t.generation = g_generation.load(std::memory_order_acquire);
    t.easy = easy.get();
    t.file = &file;
    t.cancelled = &cancelled;
    // libcurl writes its detailed message here. The buffer is zeroed, so an empty first byte means
    // no message was written.
    char errbuf[CURL_ERROR_SIZE] = {};
    const QByteArray urlBytes = url.toUtf8();
    const QByteArray userAgent = TRequestsToServer::UserAgent().toUtf8();
    // The header list must outlive the transfer, so it is owned here until performGet returns.
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    if (ifModifiedSince) {
        const QByteArray h =
            "If-Modified-Since: " + TRequestsToServer::FormatHttpDate(*ifModifiedSince).toLatin1();
        headers.reset(curl_slist_append(nullptr, h.constData()));
    }

    CURL *e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, urlBytes.constData());
    // Tells libcurl to use no signals, since these transfers run on worker threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    // Progress callbacks are off by default; without this line onProgress would never run and no
    // cancellation would be seen.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    // Asks libcurl to record the Last-Modified time, which is read back below as
    // CURLINFO_FILETIME_T.
    curl_easy_setopt(e, CURLOPT_FILETIME, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSec);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
    // Refuses any URL scheme other than http and https.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent.constData());
    if (headers)
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    Result r;
    // A transfer that would start after the program began to end is not even begun.
    if (generationAborted(t.generation)) {
        r.error = "Download cancelled: " + url.toStdString();
        return r;
    }
    curl_multi_add_handle(multi.get(), e);
    int running = 1;
    // Wakes at least every 50 ms, so the progress callback sees a cancellation promptly even
    // while the server sends nothing.
    while (running) {
        // A failure of the multi handle ends the loop with a generic error. The transfer's own
        // result comes from curl_multi_info_read below.
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            r.error = "HTTP transfer failed";
            break;
        }
        if (!running)
            break;
        curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
    }
    CURLcode code = CURLE_OK;
    int queued = 0;
    // Drains every queued message. Only this handle's DONE message carries its CURLcode, which
    // stays CURLE_OK if none arrived.
    while (CURLMsg *msg = curl_multi_info_read(multi.get(), &queued))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e)
            code = msg->data.result;
    // The easy handle is detached here, before either handle is freed.
    curl_multi_remove_handle(multi.get(), e);

    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &r.status);
    r.statusLine = t.statusLine;
    // Cancellation takes precedence over every other error, so a cancelled transfer always reports
    // "Download cancelled" rather than libcurl's CURLE_ABORTED_BY_CALLBACK.
    if (t.aborted) {
        r.error = "Download cancelled: " + url.toStdString();
    } else if (r.error.empty() && code != CURLE_OK) {
        // A disk failure in DestFile::write surfaces as CURLE_WRITE_ERROR. The saved text, which
        // names the file and the system error, replaces libcurl's generic one.
        if (code == CURLE_WRITE_ERROR && !file.writeError().empty())
            r.error = file.writeError();
        else
            r.error = errbuf[0] ? errbuf : curl_easy_strerror(code);
    }
    curl_off_t filetime = -1;
    // -1 means the server sent no Last-Modified that libcurl could parse; lastModified then stays
    // empty.
    if (curl_easy_getinfo(e, CURLINFO_FILETIME_T, &filetime) == CURLE_OK && filetime >= 0)
        r.lastModified = TUtcTime(std::chrono::seconds(filetime));
    return r;
}

std::string statusText(const Result &r)
{
    // Falls back to the number when no status line was seen, e.g. "HTTP status 500".
    return r.statusLine.empty() ? "HTTP status " + std::to_string(r.status) : r.statusLine;
}

} // namespace

TTransferLimits TRequestsToServer::Limits()
{
    std::lock_guard<std::mutex> guard(g_limitsLock);
    return g_limits;
}

void TRequestsToServer::SetLimits(const TTransferLimits &limits)
{
    std::lock_guard<std::mutex> guard(g_limitsLock);
    g_limits = limits;
}

void TRequestsToServer::AbortAllTransfers() noexcept
{
    // Marks every generation up to the current one as aborted. A transfer that reads the
    // generation after this store, but before AllowTransfers, also gets an aborted number and
    // stops before connecting.
    g_abortedThrough.store(g_generation.load(std::memory_order_acquire), std::memory_order_release);
}

void TRequestsToServer::AllowTransfers() noexcept
{
    // A new generation only after an abort (two at once may skip a number, which is harmless).
    if (TransfersAborted())
        g_generation.fetch_add(1, std::memory_order_acq_rel);
}

bool TRequestsToServer::TransfersAborted() noexcept
{
    // True from an abort until AllowTransfers moves the generation past g_abortedThrough.
    return generationAborted(g_generation.load(std::memory_order_acquire));
}

#ifndef ORVALEN_VERSION
#error "ORVALEN_VERSION must be defined by the build"
#endif

QString TRequestsToServer::UserAgent()
{
    // The version is a string literal pasted in by the preprocessor, which is why the build must
    // define it.
    return QStringLiteral("Orvalen/" ORVALEN_VERSION);
}

QString TRequestsToServer::FormatHttpDate(TUtcTime time)
{
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Day and month names come from fixed English tables rather than the locale, as HTTP dates
    // require. gmtime_r gives UTC without shared static state.
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                  tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return QString::fromLatin1(buf);
}

void TRequestsToServer::DownloadFile(const QString &url, const QString &destPath,
                                     const TCancelCheck &cancelled)
{
    try {
        DestFile file(destPath);
        const Result r = performGet(url, file, std::nullopt, cancelled);
        // A non-2xx status is checked before a transport error, so a 404 raises its status line.
        // complete() is never reached, so the file stays empty.
        if (r.status != 0 && !isSuccess(r.status))
            throw std::runtime_error(statusText(r));
        if (!r.error.empty())
            throw std::runtime_error(r.error);
        // The file counts as complete only here; if close fails this still raises, and the
        // download counts as failed.
        file.complete();
    } catch (const std::exception &e) {
        logfile::LogException(e, QStringLiteral("DownloadFile"));
        throw;
    }
}

bool TRequestsToServer::TryToDownloadFile_IfModifiedSince(const QString &url,
                                                          const QString &destPath,
                                                          std::optional<TUtcTime> dtCreated,
                                                          std::optional<TUtcTime> &dtLastModified,
                                                          const TCancelCheck &cancelled)
{
    Result r;
    std::string protocolError;
    try {
        DestFile file(destPath);
        r = performGet(url, file, dtCreated, cancelled);
        // On 304 the DestFile destructor truncates the file as this returns, which leaves the
        // empty destPath the header promises.
        if (r.status == 304)
            return false;
        // The status error is kept and raised outside the try, so it skips the logging that every
        // other failure gets.
        if (r.status != 0 && !isSuccess(r.status))
            protocolError = statusText(r);
        else if (!r.error.empty())
            throw std::runtime_error(r.error);
        else
            file.complete();
    } catch (const std::exception &e) {
        logfile::LogException(e, QStringLiteral("TryToDownloadFile_IfModifiedSince"));
        throw;
    }
    if (!protocolError.empty())
        throw std::runtime_error(protocolError);
    // Set only on success; after a 304 or a failure the caller's value is left unchanged.
    dtLastModified = r.lastModified;
    return true;
}

} // namespace parts
