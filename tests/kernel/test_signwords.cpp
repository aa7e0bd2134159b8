// The word list: records from entries, extraction from the script text, the refresh of the
// local copy end to end against the loopback server, and the background task.
#include "KernelTestSupport.h"

#include "HttpTestServer.h"
#include "kernel/AppLocal.h"
#include "kernel/SignWordsManager.h"
#include "matching/AhoCorasick.h"

#include <QFileInfo>

#include <curl/curl.h>

#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <thread>

using namespace std::chrono_literals;
using kerneltest::CaseEnv;
using kerneltest::LogRecorder;
using kerneltest::readBytes;
using kerneltest::writeBytes;
using mv::TFileManager;
using parts::TRequestsToServer;
using parts::TUtcTime;
using mv::TSignWordsManager;
using testhttp::Answer;
using testhttp::HttpServer;
using Words = TSignWordsManager::TWords;

namespace {

const QString kFormatMsg = QString::fromLatin1(TSignWordsManager::IncorrectFormatMessage);
const QString kJsonMsg = QString::fromLatin1(TSignWordsManager::IncorrectJsonMessage);

struct W
{
    std::int32_t id;
    QString text;
};

std::vector<W> plain(const Words &words)
{
    std::vector<W> out;
    for (const auto &w : words)
        out.push_back({w.WordId, w.WordText});
    return out;
}

bool operator==(const W &a, const W &b)
{
    return a.id == b.id && a.text == b.text;
}

void PrintTo(const W &w, std::ostream *os)
{
    *os << "{" << w.id << ", \"" << w.text.toStdString() << "\"}";
}

// A word-list script as the server writes it, the array on one line amid other script.
QByteArray script(const QByteArray &array, const QByteArray &lineBreak = "\n")
{
    return "// sign words" + lineBreak + "var version = 3;" + lineBreak + "var SignWordArray=" +
           array + ";CallBackFromWordsFile();" + lineBreak + "function f() { return 1; }" + lineBreak;
}

struct FileStat
{
    std::int64_t mtime = -1;
    long mtimeNs = -1;
    ino_t inode = 0;
    dev_t device = 0;
};

FileStat statOf(const QString &path)
{
    struct stat st{};
    FileStat f;
    if (::stat(QFile::encodeName(path).constData(), &st) == 0) {
        f.mtime = st.st_mtim.tv_sec;
        f.mtimeNs = st.st_mtim.tv_nsec;
        f.inode = st.st_ino;
        f.device = st.st_dev;
    }
    return f;
}

QString localCopy()
{
    return mv::TAppLocal::GetAppLocalFolder() + "/zor_video.js";
}

TUtcTime nowSeconds()
{
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::string httpDate(TUtcTime t)
{
    return TRequestsToServer::FormatHttpDate(t).toStdString();
}

// Gives a file the modification time t (seconds).
void setTime(const QString &path, std::time_t t)
{
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

// Answers that come with status 200 but hold no word list.
struct BadBody
{
    const char *name;
    std::string body;
};

std::vector<BadBody> badBodies()
{
    std::mt19937 rng(1313);
    std::string noise(4096, '\0');
    for (char &c : noise)
        c = static_cast<char>(rng() & 0xFF);
    return {
        {"random bytes", noise},
        {"an HTML error page",
         "<!DOCTYPE html>\n<html><head><title>503 Service Unavailable</title></head>\n"
         "<body><h1>Service Unavailable</h1><p>Back soon.</p></body></html>\n"},
        {"an empty body", ""},
        {"a list without words", "var SignWordArray=[ ];CallBackFromWordsFile();\n"},
        {"a list that is no JSON", "var SignWordArray=[1:a];CallBackFromWordsFile();\n"},
    };
}

} // namespace

TEST(SignWords, WordInfoFromEntries)
{
    struct Case
    {
        const char *entry;
        W expected;
    };
    const Case cases[] = {
        {"12:åben dialog", {12, "åben dialog"}},
        {"7:a:b", {7, "a:b"}},
        {"åben", {0, "åben"}},
        {":åben", {0, "åben"}},
        {"12:", {12, ""}},
        {"42", {42, "42"}}, // no colon: id text and word at once
        {" 12:x", {12, "x"}},
        {"+12:x", {12, "x"}},
        {"$C:x", {12, "x"}},
        {"12 :x", {0, "x"}},
        {"1.5:x", {0, "x"}},
        {"abc:x", {0, "x"}},
        {"2147483648:x", {0, "x"}},
        {"-3: Lead and trail ", {-3, " Lead and trail "}}, // the word is neither trimmed nor lowered
        {"", {0, ""}},
    };
    for (const Case &c : cases) {
        const auto w = TSignWordsManager::TWordInfo::Create(QString::fromUtf8(c.entry));
        EXPECT_EQ((W{w.WordId, w.WordText}), c.expected) << c.entry;
    }
    const auto kv = TSignWordsManager::TWordInfo::Create("0x1F", "word");
    EXPECT_EQ((W{kv.WordId, kv.WordText}), (W{31, "word"}));
}

TEST(SignWords, ExtractionTable)
{
    struct Case
    {
        const char *name;
        QByteArray text;
        std::vector<W> expected;
        std::vector<QString> logged;
    };
    const Case cases[] = {
        {"one word amid script", script(R"(["1:a"])"), {{1, "a"}}, {}},
        {"the entry examples",
         script(R"(["12:åben dialog","7:a:b","åben",":åben","12:"])"),
         {{12, "åben dialog"}, {7, "a:b"}, {0, "åben"}, {0, "åben"}, {12, ""}},
         {}},
        {"duplicates and zero ids stay", script(R"(["5:x","5:x","0:y"])"),
         {{5, "x"}, {5, "x"}, {0, "y"}}, {}},
        {"non-numeric ids", script(R"(["abc:x","1.5:y","12 :z","$C:w"])"),
         {{0, "x"}, {0, "y"}, {0, "z"}, {12, "w"}}, {}},
        {"CR LF line breaks", script(R"(["3:c","4:d"])", "\r\n"), {{3, "c"}, {4, "d"}}, {}},
        {"escapes resolved", script(R"(["8:\u00e5ben","9:say \"hi\"","10:a\/b"])"),
         {{8, "åben"}, {9, "say \"hi\""}, {10, "a/b"}}, {}},
        {"elements that are no strings", script(R"([12,true,null,[1],{"a":1},1.5,"3:x"])"),
         {{12, "12"}, {0, "true"}, {0, "null"}, {0, ""}, {0, ""}, {0, "1.5"}, {3, "x"}}, {}},
        {"array of blanks only", script("[ ]"), {}, {}},
        {"empty array does not match the pattern", script("[]"), {}, {kFormatMsg}},
        {"no list at all", "var other = 1;\n", {}, {kFormatMsg}},
        {"array over several lines", script("[\n\"1:a\",\n\"2:b\"\n]"), {}, {kFormatMsg}},
        {"malformed JSON", script("[1:a]"), {}, {kJsonMsg}},
        {"greedy to the last marker on the line",
         R"(SignWordArray=["1:a"];CallBackFromWordsFile();x=["2:b"];CallBackFromWordsFile)", {},
         {kJsonMsg}},
        {"first match in the text wins",
         "SignWordArray=[\"1:a\"];CallBackFromWordsFile\nSignWordArray=[\"2:b\"];CallBackFromWordsFile\n",
         {{1, "a"}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder log;
        const Words words = TSignWordsManager::ExtractSignWords(QString::fromUtf8(c.text));
        EXPECT_EQ(plain(words), c.expected);
        std::vector<QString> messages;
        for (const auto &e : log.entries())
            messages.push_back(e.msg);
        EXPECT_EQ(messages, c.logged);
    }
}

TEST(SignWords, LoadingTheLocalCopy)
{
    CaseEnv env;
    LogRecorder log;
    const QString path = env.home() + "/list.js";
    EXPECT_TRUE(TSignWordsManager::LoadSignWords(path).isEmpty()) << "no copy: no words";
    EXPECT_TRUE(log.entries().empty()) << "and nothing logged";

    writeBytes(path, "\xEF\xBB\xBF" "SignWordArray=[\"1:\xC3\xA5\"];CallBackFromWordsFile\r\n");
    EXPECT_EQ(plain(TSignWordsManager::LoadSignWords(path)), (std::vector<W>{{1, "å"}}));

    // A list whose first entry begins the text right after the byte-order mark.
    writeBytes(path, "\xEF\xBB\xBF" "SignWordArray=[\"2:b\"];CallBackFromWordsFile");
    EXPECT_EQ(plain(TSignWordsManager::LoadSignWords(path)), (std::vector<W>{{2, "b"}}));

    // A copy that exists but cannot be read is an error, not an empty list.
    QDir().mkpath(env.home() + "/dir.js");
    EXPECT_THROW(TSignWordsManager::LoadSignWords(env.home() + "/dir.js"), std::runtime_error);
}

// First run under a summer time, second run in winter time (the machine's clock is whatever
// it is; the zone makes local and UTC differ by one or two hours): the server's own time must
// come back exactly, and the temporary download goes across file systems.
TEST(SignWords, RefreshEndToEndUnderDaylightSavingZone)
{
    struct stat shm{};
    if (::stat("/dev/shm", &shm) != 0 || !S_ISDIR(shm.st_mode))
        GTEST_SKIP() << "/dev/shm is missing";
    CaseEnv env("/dev/shm");
    env.env().set("TZ", std::string("Europe/Copenhagen"));
    tzset();
    {
        // The zone must really be in force (tzdata installed), or this test proves nothing.
        const std::time_t summer = 1688205600; // 2023-07-01 10:00:00 UTC
        std::tm tm{};
        localtime_r(&summer, &tm);
        ASSERT_EQ(tm.tm_gmtoff, 7200) << "Europe/Copenhagen is not known on this machine";
    }
    ASSERT_NE(statOf(env.home()).device, statOf(env.tmp()).device)
        << "home and temp must lie on different file systems";

    HttpServer server;
    std::string serverTime = "Sat, 01 Jul 2023 10:00:00 GMT"; // summer
    std::string serverBody = script(R"(["1:hus","2:åben dialog"])").toStdString();
    std::mutex lock;
    server.setHandler([&](const testhttp::Request &r) {
        std::lock_guard<std::mutex> guard(lock);
        if (r.target != "/video/zor_video.js")
            return Answer::NotFound();
        if (r.header("If-Modified-Since") == serverTime)
            return Answer::NotModified();
        return Answer::Ok(serverBody, serverTime);
    });
    const QString base = QString::fromStdString(server.baseUrl());
    auto fm = std::make_shared<TFileManager>(TFileManager::MakePrivateFolder(env.tmp()));
    LogRecorder log;

    // First run: no copy yet, no If-Modified-Since; the copy gets the server's time exactly.
    {
        TSignWordsManager m(base, fm);
        m.WaitForTaskCompleted();
        EXPECT_EQ(plain(m.GetSignWords()), (std::vector<W>{{1, "hus"}, {2, "åben dialog"}}));
    }
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_FALSE(server.requests()[0].header("If-Modified-Since").has_value());
    EXPECT_EQ(readBytes(localCopy()), QByteArray::fromStdString(serverBody));
    const FileStat first = statOf(localCopy());
    EXPECT_EQ(first.mtime, 1688205600);
    EXPECT_EQ(first.mtimeNs, 0) << "the time is the server's, to the second";
    EXPECT_TRUE(fm->RegisteredPaths().empty()) << "the temporary download is unregistered";
    EXPECT_TRUE(QDir(fm->TempPath()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));

    // Second run: the same time goes back, 304, copy and time untouched.
    {
        TSignWordsManager m(base, fm);
        m.WaitForTaskCompleted();
        EXPECT_EQ(m.GetSignWords().size(), 2);
    }
    ASSERT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(server.requests()[1].header("If-Modified-Since"), "Sat, 01 Jul 2023 10:00:00 GMT");
    const FileStat second = statOf(localCopy());
    EXPECT_EQ(second.mtime, first.mtime);
    EXPECT_EQ(second.inode, first.inode) << "a 304 does not rewrite the copy";
    EXPECT_EQ(readBytes(localCopy()), QByteArray::fromStdString(serverBody));
    EXPECT_TRUE(fm->RegisteredPaths().empty());
    EXPECT_TRUE(QDir(fm->TempPath()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));

    // The server's list changes in winter time: replaced in one step, the new time stored.
    const QString oldLink = env.home() + "/old-copy";
    ASSERT_EQ(::link(QFile::encodeName(localCopy()).constData(), QFile::encodeName(oldLink).constData()), 0);
    {
        std::lock_guard<std::mutex> guard(lock);
        serverTime = "Sun, 29 Oct 2023 01:30:00 GMT"; // half an hour after summer time ended
        serverBody = script(R"(["3:ny"])").toStdString();
    }
    {
        TSignWordsManager m(base, fm);
        m.WaitForTaskCompleted();
        EXPECT_EQ(plain(m.GetSignWords()), (std::vector<W>{{3, "ny"}}));
    }
    EXPECT_EQ(server.requests()[2].header("If-Modified-Since"), "Sat, 01 Jul 2023 10:00:00 GMT");
    EXPECT_EQ(statOf(localCopy()).mtime, 1698543000);
    EXPECT_EQ(readBytes(oldLink), QByteArray::fromStdString(script(R"(["1:hus","2:åben dialog"])").toStdString()))
        << "the old copy was renamed over, not rewritten in place";
    EXPECT_EQ(QDir(mv::TAppLocal::GetAppLocalFolder()).entryList(QDir::Files | QDir::Hidden),
              QStringList{"zor_video.js"})
        << "nothing is left beside the copy";
    EXPECT_TRUE(log.entries().empty());
    env.env().set("TZ", std::nullopt);
    tzset();
}

TEST(SignWords, RefreshFailuresKeepTheOldCopy)
{
    const std::string oldTime = "Mon, 02 Jan 2023 12:00:00 GMT";
    const QByteArray oldList = script(R"(["1:gammel"])");
    struct Case
    {
        const char *name;
        Answer answer;
        bool refused;
        std::vector<QString> contexts;
        const char *message; // part of the last logged text
    };
    const Case cases[] = {
        {"404", Answer::NotFound(), false, {"refresh_zor_video_local_copy"}, "HTTP/1.1 404 Not Found"},
        {"truncated", Answer::Truncated(script(R"(["2:ny"])").toStdString(), 20), false,
         {"TryToDownloadFile_IfModifiedSince", "refresh_zor_video_local_copy"}, "transfer closed"},
        {"refused", Answer(), true,
         {"TryToDownloadFile_IfModifiedSince", "refresh_zor_video_local_copy"}, "onnect"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CaseEnv env;
        HttpServer server;
        server.setAnswer("/video/zor_video.js", c.answer);
        const QString base = c.refused
                                 ? QString("http://127.0.0.1:%1").arg(HttpServer::refusedPort())
                                 : QString::fromStdString(server.baseUrl());
        writeBytes(localCopy(), oldList);
        const std::time_t t = 1672660800; // Mon, 02 Jan 2023 12:00:00 GMT
        const timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(localCopy()).constData(), times, 0), 0);
        TFileManager fm(TFileManager::MakePrivateFolder(env.tmp()));
        LogRecorder log;
        TSignWordsManager::RefreshLocalZorVideoFile(base, localCopy(), fm);
        EXPECT_EQ(readBytes(localCopy()), oldList);
        EXPECT_EQ(statOf(localCopy()).mtime, t);
        EXPECT_TRUE(fm.RegisteredPaths().empty());
        EXPECT_TRUE(QDir(fm.TempPath()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
        EXPECT_EQ(log.contexts(), c.contexts);
        ASSERT_FALSE(log.entries().empty());
        EXPECT_NE(log.entries().back().msg.indexOf(c.message), -1) << log.entries().back().msg.toStdString();
        if (!c.refused) {
            ASSERT_EQ(server.requestCount(), 1u);
            EXPECT_EQ(server.requests()[0].header("If-Modified-Since"), oldTime);
        }
        EXPECT_EQ(plain(TSignWordsManager::LoadSignWords(localCopy())), (std::vector<W>{{1, "gammel"}}));
    }
}

TEST(SignWords, FirstStartWithoutConnection)
{
    CaseEnv env;
    auto fm = std::make_shared<TFileManager>(TFileManager::MakePrivateFolder(env.tmp()));
    LogRecorder log;
    TSignWordsManager m(QString("http://127.0.0.1:%1").arg(HttpServer::refusedPort()), fm);
    EXPECT_NO_THROW(m.WaitForTaskCompleted());
    EXPECT_EQ(m.TaskStatus(), platform::TaskStatus::Completed);
    EXPECT_TRUE(m.GetSignWords().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(localCopy()));
    EXPECT_TRUE(fm->RegisteredPaths().empty()) << "the temporary file is deleted again";
    EXPECT_EQ(log.contexts(), (std::vector<QString>{"TryToDownloadFile_IfModifiedSince",
                                                    "refresh_zor_video_local_copy"}));
}

// Without a local copy and a server at start, the list is missing and says why; asked again
// once the server is up, the same task runs again and brings the list. A local copy, or a
// list that has come, is never asked for again.
TEST(SignWords, AMissingListIsFetchedAgainOnRequest)
{
    CaseEnv env;
    auto fm = std::make_shared<TFileManager>(TFileManager::MakePrivateFolder(env.tmp()));
    {
        // While the first task runs (its request held by the server), no second one starts.
        auto stalled = std::make_unique<HttpServer>();
        stalled->setAnswer("/video/zor_video.js", Answer::Stall());
        TSignWordsManager busy(QString::fromStdString(stalled->baseUrl()), fm);
        ASSERT_TRUE(stalled->waitForRequests(1, 10s));
        EXPECT_FALSE(busy.RefreshIfMissing()) << "not while the first task runs";
        stalled.reset(); // the held request fails
        busy.WaitForTaskCompleted();
        EXPECT_TRUE(busy.WordListMissing());
    }

    const std::uint16_t port = HttpServer::refusedPort();
    TSignWordsManager m(QString("http://127.0.0.1:%1").arg(port), fm);
    m.WaitForTaskCompleted();
    EXPECT_TRUE(m.WordListMissing());
    EXPECT_NE(m.LastRefreshError().indexOf("onnect"), -1) << m.LastRefreshError().toStdString();

    // Still down: the retry fails the same way and the list stays missing.
    ASSERT_TRUE(m.RefreshIfMissing());
    m.WaitForTaskCompleted();
    EXPECT_TRUE(m.WordListMissing());

    HttpServer server(port);
    server.setAnswer("/video/zor_video.js", Answer::Ok(script(R"(["7:sol"])").toStdString(),
                                                       "Mon, 02 Jan 2023 12:00:00 GMT"));
    ASSERT_TRUE(m.RefreshIfMissing());
    m.WaitForTaskCompleted();
    EXPECT_FALSE(m.WordListMissing());
    EXPECT_EQ(m.LastRefreshError(), QString());
    EXPECT_EQ(plain(m.GetSignWords()), (std::vector<W>{{7, "sol"}}));
    EXPECT_NE(m.GetSignWordsTrie(), nullptr);
    EXPECT_FALSE(m.RefreshIfMissing());
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_TRUE(fm->RegisteredPaths().empty()) << "the temporary downloads are deleted";

    // A later start finds the copy: the server failing then is no missing list.
    server.setAnswer("/video/zor_video.js", Answer::NotFound());
    TSignWordsManager again(QString::fromStdString(server.baseUrl()), fm);
    again.WaitForTaskCompleted();
    EXPECT_FALSE(again.WordListMissing());
    EXPECT_NE(again.LastRefreshError().indexOf("404"), -1) << again.LastRefreshError().toStdString();
    EXPECT_FALSE(again.RefreshIfMissing());
    EXPECT_EQ(server.requestCount(), 2u);
}

// A server that answers without a word list leaves the list missing, and says so.
TEST(SignWords, AnAnswerWithoutAListIsAMissingList)
{
    CaseEnv env;
    HttpServer server;
    server.setAnswer("/video/zor_video.js", Answer::Ok("<html>maintenance</html>"));
    auto fm = std::make_shared<TFileManager>(TFileManager::MakePrivateFolder(env.tmp()));
    TSignWordsManager m(QString::fromStdString(server.baseUrl()), fm);
    m.WaitForTaskCompleted();
    EXPECT_TRUE(m.WordListMissing());
    EXPECT_NE(m.LastRefreshError().indexOf("holds no word list"), -1) << m.LastRefreshError().toStdString();
}

TEST(SignWords, UnreadableCopyEndsTheTaskWithItsError)
{
    CaseEnv env;
    HttpServer server;
    server.setAnswer("/video/zor_video.js", Answer::Ok(script(R"(["1:a"])").toStdString(),
                                                       "Mon, 02 Jan 2023 12:00:00 GMT"));
    QDir().mkpath(localCopy()); // a folder where the copy should be: replacing and reading fail
    auto fm = std::make_shared<TFileManager>(TFileManager::MakePrivateFolder(env.tmp()));
    LogRecorder log;
    TSignWordsManager m(QString::fromStdString(server.baseUrl()), fm);
    std::string first, second;
    try {
        m.WaitForTaskCompleted();
    } catch (const std::exception &e) {
        first = e.what();
    }
    try {
        m.WaitForTaskCompleted(10);
    } catch (const std::exception &e) {
        second = e.what();
    }
    EXPECT_NE(first.find("zor_video.js"), std::string::npos) << first;
    EXPECT_EQ(first, second) << "every wait raises the task's error";
    EXPECT_EQ(m.TaskStatus(), platform::TaskStatus::Exception);
    EXPECT_TRUE(m.GetSignWords().isEmpty());
    EXPECT_EQ(log.contexts(), std::vector<QString>{"refresh_zor_video_local_copy"});
    EXPECT_TRUE(QFileInfo(localCopy()).isDir()) << "the failed replacement changed nothing";
    EXPECT_TRUE(fm->RegisteredPaths().empty());
}

TEST(SignWords, DestroyedWhileServerStalls)
{
    CaseEnv env;
    HttpServer server;
    server.setAnswer("/video/zor_video.js", Answer::Stall());
    auto fm = std::make_shared<TFileManager>(TFileManager::MakePrivateFolder(env.tmp()));
    std::weak_ptr<TFileManager> watch = fm;
    LogRecorder log;
    for (int round = 1; round <= 3; ++round) {
        auto m = std::make_unique<TSignWordsManager>(QString::fromStdString(server.baseUrl()), fm);
        ASSERT_TRUE(server.waitForRequests(round, 10s));
        const auto start = std::chrono::steady_clock::now();
        m.reset(); // cancels without waiting
        EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
        EXPECT_TRUE(server.waitForAbandonedStalls(round, 5s)) << "the transfer was aborted";
    }
    // The tasks held the file manager while they ran; they let go of it when they ended.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (watch.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(watch.use_count(), 1);
    EXPECT_TRUE(fm->RegisteredPaths().empty());
    EXPECT_FALSE(QFileInfo::exists(localCopy()));
}

// A 200 whose body is no word list (each with a Last-Modified a year ahead) leaves the local
// copy as it was, bytes and time, and the words with it; the failure is logged. Because the
// copy keeps its own time, the next start asks with that time and gets the server's good list.
TEST(SignWords, ABadAnswerNeverReplacesTheLocalCopy)
{
    const QByteArray oldList = script(R"(["1:gammel"])");
    const std::time_t oldTime = 1672660800; // Mon, 02 Jan 2023 12:00:00 GMT
    const std::string goodList = script(R"(["2:ny"])").toStdString();
    const std::string goodTime = "Fri, 01 Mar 2024 09:00:00 GMT";
    for (const BadBody &bad : badBodies()) {
        SCOPED_TRACE(bad.name);
        CaseEnv env;
        HttpServer server;
        std::mutex lock;
        bool good = false;
        const std::string aheadTime = httpDate(nowSeconds() + std::chrono::days(366));
        server.setHandler([&](const testhttp::Request &) {
            std::lock_guard<std::mutex> guard(lock);
            return good ? Answer::Ok(goodList, goodTime) : Answer::Ok(bad.body, aheadTime);
        });
        const QString base = QString::fromStdString(server.baseUrl());
        writeBytes(localCopy(), oldList);
        setTime(localCopy(), oldTime);
        auto fm = std::make_shared<TFileManager>(TFileManager::MakePrivateFolder(env.tmp()));
        LogRecorder log;
        {
            TSignWordsManager m(base, fm);
            m.WaitForTaskCompleted();
            EXPECT_EQ(plain(m.GetSignWords()), (std::vector<W>{{1, "gammel"}})) << "the words stay";
        }
        EXPECT_EQ(readBytes(localCopy()), oldList);
        EXPECT_EQ(statOf(localCopy()).mtime, oldTime);
        ASSERT_FALSE(log.entries().empty());
        EXPECT_EQ(log.entries().back().context, "refresh_zor_video_local_copy");
        EXPECT_NE(log.entries().back().msg.indexOf("no word list"), -1) << log.entries().back().msg.toStdString();
        EXPECT_TRUE(fm->RegisteredPaths().empty());
        EXPECT_TRUE(QDir(fm->TempPath()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
        EXPECT_EQ(QDir(mv::TAppLocal::GetAppLocalFolder()).entryList(QDir::Files | QDir::Hidden),
                  QStringList{"zor_video.js"});

        // The next start, with the server mended.
        {
            std::lock_guard<std::mutex> guard(lock);
            good = true;
        }
        {
            TSignWordsManager m(base, fm);
            m.WaitForTaskCompleted();
            EXPECT_EQ(plain(m.GetSignWords()), (std::vector<W>{{2, "ny"}}));
        }
        ASSERT_EQ(server.requestCount(), 2u);
        EXPECT_EQ(server.requests()[1].header("If-Modified-Since"), "Mon, 02 Jan 2023 12:00:00 GMT");
        EXPECT_EQ(readBytes(localCopy()), QByteArray::fromStdString(goodList));
        EXPECT_EQ(statOf(localCopy()).mtime, 1709283600);
    }
}

// The first download (no local copy yet) with a bad body leaves no copy and no words.
TEST(SignWords, AFirstDownloadWithABadBodyLeavesNoCopy)
{
    for (const BadBody &bad : badBodies()) {
        SCOPED_TRACE(bad.name);
        CaseEnv env;
        HttpServer server;
        server.setAnswer("/video/zor_video.js", Answer::Ok(bad.body, "Mon, 02 Jan 2023 12:00:00 GMT"));
        auto fm = std::make_shared<TFileManager>(TFileManager::MakePrivateFolder(env.tmp()));
        LogRecorder log;
        TSignWordsManager m(QString::fromStdString(server.baseUrl()), fm);
        m.WaitForTaskCompleted();
        EXPECT_EQ(m.TaskStatus(), platform::TaskStatus::Completed);
        EXPECT_TRUE(m.GetSignWords().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(localCopy()));
        EXPECT_EQ(QDir(mv::TAppLocal::GetAppLocalFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList());
        EXPECT_TRUE(fm->RegisteredPaths().empty());
        ASSERT_FALSE(log.entries().empty());
        EXPECT_EQ(log.entries().back().context, "refresh_zor_video_local_copy");
    }
}

// A Last-Modified ahead of the clock is stored as the present time, so the next request's
// If-Modified-Since is never in the future: a server whose clock was a year ahead once and
// was then put right still gets its next list through to a server that answers 304 for any
// file not newer than If-Modified-Since.
TEST(SignWords, ALastModifiedInTheFutureIsStoredAsNow)
{
    CaseEnv env;
    HttpServer server;
    std::mutex lock;
    std::string body = script(R"(["1:en"])").toStdString();
    TUtcTime fileTime = nowSeconds() + std::chrono::days(365);
    server.setHandler([&](const testhttp::Request &r) {
        std::lock_guard<std::mutex> guard(lock);
        if (const auto ims = r.header("If-Modified-Since")) {
            const time_t since = curl_getdate(ims->c_str(), nullptr);
            if (since != -1 && TUtcTime(std::chrono::seconds(since)) >= fileTime)
                return Answer::NotModified();
        }
        return Answer::Ok(body, httpDate(fileTime));
    });
    const QString base = QString::fromStdString(server.baseUrl());
    auto fm = std::make_shared<TFileManager>(TFileManager::MakePrivateFolder(env.tmp()));

    const TUtcTime before = nowSeconds();
    {
        TSignWordsManager m(base, fm);
        m.WaitForTaskCompleted();
        EXPECT_EQ(plain(m.GetSignWords()), (std::vector<W>{{1, "en"}}));
    }
    const TUtcTime after = nowSeconds();
    const std::int64_t stored = statOf(localCopy()).mtime;
    EXPECT_GE(stored, before.time_since_epoch().count());
    EXPECT_LE(stored, after.time_since_epoch().count()) << "not the server's time a year ahead";

    // The server's clock is put right and a new list is made: it is newer than the stored time.
    {
        std::lock_guard<std::mutex> guard(lock);
        body = script(R"(["2:to"])").toStdString();
        fileTime = nowSeconds() + std::chrono::seconds(2);
    }
    {
        TSignWordsManager m(base, fm);
        m.WaitForTaskCompleted();
        EXPECT_EQ(plain(m.GetSignWords()), (std::vector<W>{{2, "to"}}));
    }
    ASSERT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(server.requests()[1].header("If-Modified-Since"), httpDate(TUtcTime(std::chrono::seconds(stored))));
    EXPECT_LE(statOf(localCopy()).mtime, nowSeconds().time_since_epoch().count());
}

TEST(SignWords, TheTaskBuildsTheTrieOfEachListOnceAndEveryCallSharesIt)
{
    CaseEnv env;
    HttpServer server;
    // The first list is held until the early trie has been looked at: until it is stored the
    // manager hands out a trie without words.
    Answer held = Answer::Ok(script(R"(["1:Hej","0:nul","2:god morgen"])").toStdString(),
                             "Mon, 02 Jan 2023 12:00:00 GMT");
    held.held = true;
    server.setAnswer("/video/zor_video.js", held);
    auto fm = std::make_shared<TFileManager>(TFileManager::MakePrivateFolder(env.tmp()));
    const auto found = [](const TSignWordsManager::TSharedTrie &trie, const QString &text) {
        std::vector<int> ids;
        parts::TTrie::FindWholeWords(*trie, text, [&](const QString &, int id, int) { ids.push_back(id); });
        return ids;
    };
    const QString text = QStringLiteral("HEJ nul, God\nMorgen ny");
    const std::uint64_t before = TSignWordsManager::TrieBuildCount();

    TSignWordsManager first(QString::fromStdString(server.baseUrl()), fm);
    const auto early = first.GetSignWordsTrie();
    ASSERT_NE(early, nullptr);
    EXPECT_TRUE(found(early, text).empty());
    server.releaseHeld();
    first.WaitForTaskCompleted();
    const auto trie = first.GetSignWordsTrie();
    EXPECT_EQ(found(trie, text), (std::vector<int>{1, 2})) << "lowered keys, id 0 left out";
    EXPECT_EQ(first.GetSignWordsTrie(), trie) << "every call shares the one trie";
    EXPECT_EQ(first.GetSignWordsTrie(), trie);
    EXPECT_EQ(TSignWordsManager::TrieBuildCount(), before + 1);

    // A new list gives a new trie, built once.
    server.setAnswer("/video/zor_video.js",
                     Answer::Ok(script(R"(["3:ny","4:nul"])").toStdString(), "Tue, 03 Jan 2023 12:00:00 GMT"));
    TSignWordsManager second(QString::fromStdString(server.baseUrl()), fm);
    second.WaitForTaskCompleted();
    const auto newTrie = second.GetSignWordsTrie();
    EXPECT_NE(newTrie, trie);
    EXPECT_EQ(found(newTrie, text), (std::vector<int>{4, 3}));
    EXPECT_EQ(second.GetSignWordsTrie(), newTrie);
    EXPECT_EQ(TSignWordsManager::TrieBuildCount(), before + 2);
    EXPECT_EQ(found(first.GetSignWordsTrie(), text), (std::vector<int>{1, 2})) << "the first list keeps its trie";
}
