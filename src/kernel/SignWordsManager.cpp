/*
 * Keeps the sign word list. A background task asks the server for the list file with
 * If-Modified-Since set to the local copy's time, replaces the copy only with a valid new list,
 * then parses it and stores the words, the trie and the outcome in a shared record. The task
 * captures the record and the file manager by shared pointer, so it can finish after the manager
 * is gone; a cancelled task stores nothing. Readers take the record's mutex and get copies.
 * RefreshIfMissing restarts the task only after a completed run found no local copy.
 */
#include "kernel/SignWordsManager.h"

#include "kernel/AppLocal.h"
#include "kernel/LogFile.h"
#include "platform/IntParse.h"
#include "platform/Paths.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace mv {

namespace {

std::string errnoText(int err)
{
    return std::strerror(err);
}

// Seconds only; anything below a second is dropped, as in HTTP dates. Anything but a regular file,
// such as a missing path or a folder, gives no time, so the request goes out without
// If-Modified-Since and fetches the whole list.
std::optional<parts::TUtcTime> modificationTime(const QString &path)
{
    struct stat st{};
    const QByteArray name = QFile::encodeName(path);
    if (::stat(name.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return parts::TUtcTime(std::chrono::seconds(st.st_mtim.tv_sec));
}

// Reads `from` whole and writes it to `to` (an open descriptor).
void copyInto(const QString &from, int to, const QString &toName)
{
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly))
        throw std::runtime_error("Cannot open file \"" + from.toStdString() + "\". " +
                                 in.errorString().toStdString());
    // Reads in 64 KiB chunks, so memory use stays flat for a file of any size. A short write loops
    // with the rest, and EINTR retries.
    char buf[65536];
    for (;;) {
        const qint64 n = in.read(buf, sizeof buf);
        if (n < 0)
            throw std::runtime_error("Cannot read file \"" + from.toStdString() + "\". " +
                                     in.errorString().toStdString());
        if (n == 0)
            break;
        const char *p = buf;
        qint64 left = n;
        while (left > 0) {
            const ssize_t w = ::write(to, p, static_cast<size_t>(left));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                throw std::runtime_error("Cannot write file \"" + toName.toStdString() + "\". " +
                                         errnoText(errno));
            }
            p += w;
            left -= w;
        }
    }
}

// Puts the content of `source` at `target` in one step: a copy is written beside the target
// (so this works across file systems), given its modification time, and renamed over the
// target. On any failure the old target stays as it was.
void replaceAtomically(const QString &source, const QString &target,
                       std::optional<parts::TUtcTime> modified)
{
    // mkostemp replaces the six X's with a unique suffix and creates the file exclusively. Placing
    // it beside the target keeps the final rename on one file system.
    QByteArray pattern = QFile::encodeName(target) + ".new-XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("Cannot create a file beside \"" + target.toStdString() + "\". " +
                                 errnoText(errno));
    const QString beside = QFile::decodeName(pattern);
    // Tells the catch whether fd still needs closing. It is cleared just before close, so a
    // failing close is not followed by a second one.
    bool stillOpen = true;
    try {
        copyInto(source, fd, beside);
        // mkostemp creates the file with mode 0600; 0644 makes the new list readable like an
        // ordinary file. fsync puts the bytes on disk before the rename makes them visible.
        if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)
            throw std::runtime_error("Cannot write file \"" + beside.toStdString() + "\". " +
                                     errnoText(errno));
        if (modified) {
            // Only the modification time is set, while UTIME_OMIT keeps the access time. Setting
            // it to the server's Last-Modified means the next start sends back, as
            // If-Modified-Since, the time the server wrote.
            timespec times[2];
            times[0].tv_sec = 0;
            times[0].tv_nsec = UTIME_OMIT;
            times[1].tv_sec = static_cast<time_t>(modified->time_since_epoch().count());
            times[1].tv_nsec = 0;
            if (::futimens(fd, times) != 0)
                throw std::runtime_error("Cannot set the time of \"" + beside.toStdString() +
                                         "\". " + errnoText(errno));
        }
        stillOpen = false;
        if (::close(fd) != 0)
            throw std::runtime_error("Cannot write file \"" + beside.toStdString() + "\". " +
                                     errnoText(errno));
        if (::rename(pattern.constData(), QFile::encodeName(target).constData()) != 0)
            throw std::runtime_error("Cannot replace \"" + target.toStdString() + "\". " +
                                     errnoText(errno));
    } catch (...) {
        // Removes the temporary file after any failure, a failed rename included, so no ".new-"
        // copy is left beside the target.
        if (stillOpen)
            ::close(fd);
        ::unlink(pattern.constData());
        throw;
    }
}

// Turns one array element into the text TWordInfo::Create parses. Strings pass as they are, and
// other scalars get their JSON spelling.
QString elementText(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::String:
        return v.toString();
    case QJsonValue::Bool:
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Double: {
        const double d = v.toDouble();
        // A whole value within that bound goes through qint64 and prints as plain digits, e.g. 7.0
        // gives "7". Any other number prints with 17 significant digits, e.g. 0.1 gives
        // "0.10000000000000001".
        if (std::trunc(d) == d && std::fabs(d) < 9007199254740992.0)
            return QString::number(static_cast<qint64>(d));
        return QString::number(d, 'g', 17);
    }
    default:
        return QString(); // nested array or object
    }
}

} // namespace

TSignWordsManager::TWordInfo TSignWordsManager::TWordInfo::Create(const QString &keyValue)
{
    // Splits at the first colon: "12:hello" gives key "12" and value "hello", and "a:b:c" keeps
    // "b:c" as the value. Without a colon the whole text is both key and value.
    const qsizetype p = keyValue.indexOf(u':');
    if (p >= 0)
        return Create(keyValue.left(p), keyValue.mid(p + 1));
    return Create(keyValue, keyValue);
}

TSignWordsManager::TWordInfo TSignWordsManager::TWordInfo::Create(const QString &key,
                                                                  const QString &value)
{
    return TWordInfo{platform::StrToIntDef(key, 0), value};
}

TSignWordsManager::TSignWordsManager(const QString &serverUrl, std::shared_ptr<TFileManager> fm)
    : FServerUrl(serverUrl), FWords(std::make_shared<TShared>()), FFileManager(std::move(fm))
{
    // The load starts as soon as the manager is built, so the words are usually ready by the time
    // they are asked for.
    StartTask();
}

void TSignWordsManager::StartTask()
{
    // The body holds its own owners, so it never reaches a freed manager or file manager.
    FTask = platform::Task::Run([serverUrl = FServerUrl, words = FWords, fm = FFileManager](platform::Task &task) {
        const QString local =
            platform::Combine(TAppLocal::GetAppLocalFolder(), QStringLiteral("zor_video.js"));
        // Refresh failures are caught inside and returned as text, so the task still loads
        // whatever copy is on disk.
        QString error =
            RefreshLocalZorVideoFile(serverUrl, local, *fm, [&task] { return task.IsCancelled(); });
        const bool haveCopy = QFileInfo(local).isFile();
        // A missing copy always carries an error text, so LastRefreshError is never empty while
        // WordListMissing is true.
        if (!haveCopy && error.isEmpty())
            error = QStringLiteral("The server sent no word list");
        TWords loaded = LoadSignWords(local);
        // Cancellation is checked before the trie build and again before storing, so a task
        // cancelled by the destructor writes nothing.
        if (task.IsCancelled())
            return;
        TSharedTrie trie = BuildTrie(loaded);
        if (!task.IsCancelled()) {
            // All five fields change together under one lock, so a reader never sees new words
            // alongside an old trie or an old error.
            std::lock_guard<std::mutex> guard(words->Lock);
            words->Words = std::move(loaded);
            words->Trie = std::move(trie);
            words->Stored = true;
            words->HaveCopy = haveCopy;
            words->RefreshError = error;
        }
    });
}

TSignWordsManager::~TSignWordsManager()
{
    // Cancels without waiting. The task's captured shared pointers keep its data alive until it
    // ends.
    if (FTask)
        FTask->Cancel();
}

QString TSignWordsManager::RefreshLocalZorVideoFile(const QString &serverUrl,
                                                    const QString &localPathZorVideoJs,
                                                    TFileManager &fm,
                                                    const parts::TCancelCheck &cancelled)
{
    QString tmp;
    QString error;
    try {
        // Read before the download: the current copy's time becomes If-Modified-Since, and no copy
        // means an unconditional GET.
        const std::optional<parts::TUtcTime> dtCreated = modificationTime(localPathZorVideoJs);
        // An empty word id gives the generic "mv-" file name. Registering the path lets the file
        // manager delete the file at destruction even if this function never does.
        tmp = fm.RegisterNewPath(QString());
        std::optional<parts::TUtcTime> dtLastModified;
        const QString url = serverUrl + QStringLiteral("/video/zor_video.js");
        if (parts::TRequestsToServer::TryToDownloadFile_IfModifiedSince(url, tmp, dtCreated,
                                                                        dtLastModified, cancelled)) {
            // A body that is no word list (an error page, noise, nothing) never replaces the
            // copy: the copy, its time and so the words stay, and the next start asks again.
            if (LoadSignWords(tmp).isEmpty())
                throw std::runtime_error("The answer from \"" + url.toStdString() +
                                         "\" holds no word list; the local copy is kept");
            // A time ahead of the clock would go back as a future If-Modified-Since, and a
            // server that answers 304 for anything not newer would never send a new list.
            const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
            if (dtLastModified && *dtLastModified > now)
                dtLastModified = now;
            // The copy takes the server's Last-Modified, clamped above. Without one, the new file
            // keeps its own modification time, the moment it was written.
            replaceAtomically(tmp, localPathZorVideoJs, dtLastModified);
        }
    } catch (const std::exception &e) {
        // Non-2xx answers, which the downloader raises without logging, are logged here too. Every
        // failure becomes the returned text rather than an exception.
        logfile::LogException(e, QStringLiteral("refresh_zor_video_local_copy"));
        error = QString::fromUtf8(e.what());
    }
    // Runs after success, a 304 and a failure alike. It is skipped when registration failed (tmp
    // is empty) or the file is gone, since DeleteFile would log a missing file as a failed
    // deletion.
    if (!tmp.isEmpty() && QFileInfo::exists(tmp))
        fm.DeleteFile(tmp);
    return error;
}

TSignWordsManager::TWords TSignWordsManager::LoadSignWords(const QString &localPathZorVideoJs)
{
    QFile file(localPathZorVideoJs);
    // A missing file is no error: it gives an empty list, and the task reports it through
    // HaveCopy.
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("Cannot open file \"" + localPathZorVideoJs.toStdString() +
                                 "\". " + file.errorString().toStdString());
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error("Cannot read file \"" + localPathZorVideoJs.toStdString() +
                                 "\". " + file.errorString().toStdString());
    QString text = QString::fromUtf8(bytes);
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    return ExtractSignWords(text);
}

TSignWordsManager::TWords TSignWordsManager::ExtractSignWords(const QString &text)
{
    // The greedy .+ does not cross line breaks by default, so the array must sit on one line, and
    // the match runs to the last "]" before ";CallBackFromWordsFile". For example,
    // SignWordArray=["1:a","2:b"];CallBackFromWordsFile captures ["1:a","2:b"].
    static const QRegularExpression pattern(
        QStringLiteral("SignWordArray=(\\[.+\\]);CallBackFromWordsFile"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch()) {
        logfile::Log(QString::fromLatin1(IncorrectFormatMessage));
        return {};
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(m.capturedView(1).toUtf8(), &error);
    // Valid JSON that is not an array, such as an object, is refused just like malformed text.
    // Both cases log and return an empty list, which the refresh treats as no word list.
    if (error.error != QJsonParseError::NoError || !doc.isArray()) {
        logfile::Log(QString::fromLatin1(IncorrectJsonMessage));
        return {};
    }
    const QJsonArray array = doc.array();
    TWords words;
    words.reserve(array.size());
    for (const QJsonValue &v : array)
        words.append(TWordInfo::Create(elementText(v)));
    return words;
}

TSignWordsManager::TWords TSignWordsManager::GetSignWords() const
{
    std::lock_guard<std::mutex> guard(FWords->Lock);
    // Returns a copy, which stays valid after a later run swaps in a new list.
    return FWords->Words;
}

void TSignWordsManager::WaitForTaskCompleted()
{
    WaitForTaskCompleted(TaskWaitMs);
}

bool TSignWordsManager::WaitForTaskCompleted(std::int64_t ms)
{
    return FTask->Wait(ms);
}

platform::TaskStatus TSignWordsManager::TaskStatus() const
{
    return FTask->Status();
}

bool TSignWordsManager::WordListMissing() const
{
    // A task that has not completed never counts as missing, so RefreshIfMissing never starts a
    // second task over one that is still running.
    if (FTask->Status() != platform::TaskStatus::Completed)
        return false;
    std::lock_guard<std::mutex> guard(FWords->Lock);
    // Stored stays false until a run has written the record, so a run that stored nothing never
    // counts as missing.
    return FWords->Stored && !FWords->HaveCopy;
}

QString TSignWordsManager::LastRefreshError() const
{
    std::lock_guard<std::mutex> guard(FWords->Lock);
    return FWords->RefreshError;
}

bool TSignWordsManager::RefreshIfMissing()
{
    if (!WordListMissing())
        return false;
    // StartTask replaces FTask; the task it replaces has already completed, so nothing is left
    // running unseen.
    StartTask();
    return true;
}

} // namespace mv
