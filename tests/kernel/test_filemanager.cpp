// Temporary files and the video cache: names, ids, the three-minute rule on an injected
// clock, vanished files, deletion at destruction, the private folder, concurrent use.
#include "KernelTestSupport.h"

#include "kernel/FileManager.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <vector>

using kerneltest::CaseEnv;
using kerneltest::LogRecorder;
using kerneltest::writeBytes;
using mv::TFileManager;

namespace {

// A clock the test moves by hand.
struct ManualClock
{
    // The counter sits in a shared_ptr so the lambda from fn() shares it with the test, and
    // advance() still moves a manager's clock after construction. Starting at 1000000 ms keeps the
    // negative steps the tests use above zero, for example 1000000 - 180000 = 820000.
    std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1000000);
    TFileManager::TClock fn() const
    {
        return [n = now] { return n->load(); };
    }
    void advance(std::int64_t ms) { *now += ms; }
};

// RegisterNewPath only hands out a path; writing the file here gives the cache and deletion checks
// something on disk.
QString makeFile(TFileManager &fm, const QString &id)
{
    const QString path = fm.RegisterNewPath(id);
    writeBytes(path, "video bytes");
    return path;
}

} // namespace

TEST(FileManager, NewPathNamesCarryIdAndUpperCaseBracedGuid)
{
    CaseEnv env;
    struct Case
    {
        QString folder;
        QString id;
        QString expectedPrefix;
    };
    const QString dir = env.tmp() + "/x";
    // A folder with or without a trailing slash gives the same prefix, and an empty id becomes
    // 'mv'. A negative id and a ten-digit id are kept as written.
    const Case cases[] = {
        {dir + "/", "12", dir + "/12-"},
        {dir, "12", dir + "/12-"},
        {dir + "/", "", dir + "/mv-"},
        {dir + "/", "-7", dir + "/-7-"},
        {dir + "/", "1234567890", dir + "/1234567890-"},
    };
    const QRegularExpression guid(
        "\\A\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}\\.mp4\\z");
    for (const Case &c : cases) {
        TFileManager fm(c.folder);
        const QString path = fm.GetNewTempPath(c.id);
        ASSERT_TRUE(path.startsWith(c.expectedPrefix)) << path.toStdString();
        const QString rest = path.mid(c.expectedPrefix.size());
        // 38 characters for the braced GUID (32 hex digits, 4 hyphens, 2 braces) plus 4 for
        // '.mp4'.
        EXPECT_EQ(rest.size(), 38 + 4);
        EXPECT_TRUE(guid.match(rest).hasMatch()) << rest.toStdString();
        EXPECT_FALSE(QFileInfo::exists(path)) << "no file is created";
        EXPECT_FALSE(fm.IsRegistered(path)) << "and nothing is registered";
    }
}

TEST(FileManager, OnlyDecimalIdsBecomeNames)
{
    CaseEnv env;
    TFileManager fm(env.tmp() + "/fm/");
    // Path pieces, blanks, a plus sign, fractions, hex, letters, an 11-digit id, a lone '-', an
    // embedded newline and digits other than plain 0-9 are all refused by both methods. Leading
    // zeros, as in '007', are accepted.
    const char *refused[] = {"../x", "12/../../etc", "abc", "1.5", " 12", "12 ", "+1", "-",
                             "12345678901", "mv", "$C", "0x1F", "1\n2", "１２"};
    for (const char *id : refused) {
        EXPECT_THROW(fm.GetNewTempPath(QString::fromUtf8(id)), std::runtime_error) << id;
        EXPECT_THROW(fm.RegisterNewPath(QString::fromUtf8(id)), std::runtime_error) << id;
    }
    EXPECT_NO_THROW(fm.GetNewTempPath("0"));
    EXPECT_NO_THROW(fm.GetNewTempPath("007"));
}

TEST(FileManager, RegisteredPathsAreDistinctAndDeletedOnRequest)
{
    CaseEnv env;
    LogRecorder log;
    TFileManager fm(env.tmp() + "/fm/");
    // The same id twice still gives two distinct GUID names.
    const QString a = fm.RegisterNewPath("12");
    const QString b = fm.RegisterNewPath("12");
    EXPECT_NE(a, b);
    EXPECT_TRUE(fm.IsRegistered(a));
    EXPECT_TRUE(fm.IsRegistered(b));
    writeBytes(a, "a");
    fm.DeleteFile(a);
    EXPECT_FALSE(QFileInfo::exists(a));
    EXPECT_FALSE(fm.IsRegistered(a));

    // A path never registered is ignored even though its file exists.
    const QString stranger = env.tmp() + "/fm/stranger.mp4";
    writeBytes(stranger, "keep me");
    fm.DeleteFile(stranger);
    EXPECT_TRUE(QFileInfo::exists(stranger));

    // A registered path without a file: logged with the path, stays registered.
    fm.DeleteFile(b);
    EXPECT_TRUE(fm.IsRegistered(b));
    // Exactly one entry, with the path as context, means the successful deletion of a and the
    // ignored stranger logged nothing.
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].context, b);
}

TEST(FileManager, ThreeMinuteRuleOnInjectedClock)
{
    struct Case
    {
        std::int64_t age; // ms between the entry's last use and the next addition
        bool kept;
    };
    // The boundary is exclusive: 179999 ms idle stays and exactly 180000 ms goes. Only the
    // distance counts, so -180000 removes the entry as well.
    const Case cases[] = {
        {0, true}, {179999, true}, {180000, false}, {180001, false}, {3600000, false},
        {-179999, true}, {-180000, false}, // a last use "in the future" counts the same way
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.age);
        CaseEnv env;
        ManualClock clock;
        TFileManager fm(env.tmp() + "/fm/", clock.fn());
        const QString old = makeFile(fm, "1");
        fm.AddToCache("1", old);
        // Pruning runs inside the AddToCache for '2', not on lookup, so the age is measured from
        // the first entry's last use to that addition.
        clock.advance(c.age);
        const QString fresh = makeFile(fm, "2");
        fm.AddToCache("2", fresh);
        QString path;
        // A pruned entry loses its cache slot, its file and its registration together, and a miss
        // leaves path empty.
        EXPECT_EQ(fm.TryToGetFromCache("1", path), c.kept);
        EXPECT_EQ(QFileInfo::exists(old), c.kept);
        EXPECT_EQ(fm.IsRegistered(old), c.kept);
        EXPECT_EQ(path, c.kept ? old : QString());
        EXPECT_TRUE(fm.TryToGetFromCache("2", path));
        EXPECT_EQ(path, fresh);
    }
}

TEST(FileManager, CacheHitRenewsLastUse)
{
    CaseEnv env;
    ManualClock clock;
    TFileManager fm(env.tmp() + "/fm/", clock.fn());
    const QString a = makeFile(fm, "1");
    fm.AddToCache("1", a);
    QString path;
    // Each pass moves the clock two minutes, renews '1' with a hit and adds a new id, which
    // prunes. Since '1' is never idle for 180000 ms, it survives all five passes.
    for (int i = 0; i < 5; ++i) { // used every two minutes for ten minutes
        clock.advance(120000);
        ASSERT_TRUE(fm.TryToGetFromCache("1", path));
        fm.AddToCache(QString::number(100 + i), makeFile(fm, QString::number(100 + i)));
    }
    EXPECT_TRUE(fm.TryToGetFromCache("1", path));
    EXPECT_EQ(path, a);
    EXPECT_TRUE(QFileInfo::exists(a));
    // Idle entries stay until the next addition, and go then.
    clock.advance(180000);
    // '104' was added when '1' was last hit, so both are now exactly 180000 ms idle. Only this hit
    // saves '104' from the addition that follows.
    EXPECT_TRUE(fm.TryToGetFromCache("104", path)); // renewed, so it stays
    fm.AddToCache("200", makeFile(fm, "200"));
    EXPECT_FALSE(fm.TryToGetFromCache("1", path));
    EXPECT_FALSE(QFileInfo::exists(a));
    EXPECT_TRUE(fm.TryToGetFromCache("104", path));
}

TEST(FileManager, VanishedFilesAndRepeatedIds)
{
    CaseEnv env;
    ManualClock clock;
    LogRecorder log;
    auto fm = std::make_unique<TFileManager>(env.tmp() + "/fm/", clock.fn());

    // Someone else deleted the cached file: the entry goes at the next addition; its deletion
    // fails on the missing file, is logged, and the path stays registered.
    const QString gone = makeFile(*fm, "1");
    fm->AddToCache("1", gone);
    QFile::remove(gone);
    fm->AddToCache("2", makeFile(*fm, "2"));
    QString path;
    EXPECT_FALSE(fm->TryToGetFromCache("1", path));
    EXPECT_TRUE(fm->IsRegistered(gone));
    // Holding only gone, the log shows the failed deletion was logged once, with its path as the
    // context.
    EXPECT_EQ(log.contexts(), std::vector<QString>{gone});

    // The cached file vanished and a fresh download is added for the same id: it replaces
    // the entry, so the next click finds the new file.
    const QString first = makeFile(*fm, "3");
    fm->AddToCache("3", first);
    QFile::remove(first);
    const QString second = makeFile(*fm, "3");
    // Because first no longer exists, this addition replaces the entry for '3' instead of keeping
    // the stale one.
    fm->AddToCache("3", second);
    EXPECT_TRUE(fm->TryToGetFromCache("3", path));
    EXPECT_EQ(path, second);
    EXPECT_TRUE(QFileInfo::exists(second));

    // An id cached with a file that still exists keeps its entry; the other file stays
    // registered until destruction.
    const QString other = makeFile(*fm, "3");
    fm->AddToCache("3", other);
    EXPECT_TRUE(fm->TryToGetFromCache("3", path));
    EXPECT_EQ(path, second);
    EXPECT_TRUE(fm->IsRegistered(other));
    EXPECT_TRUE(QFileInfo::exists(other));

    const QString folder = fm->TempPath();
    // Resetting runs the destructor, which deletes every registered file and then the folder.
    fm.reset();
    EXPECT_FALSE(QFileInfo::exists(other));
    EXPECT_FALSE(QFileInfo::exists(folder));
}

TEST(FileManager, DestructionDeletesRegisteredFilesThenTheFolder)
{
    CaseEnv env;
    LogRecorder log;
    const QString folder = env.tmp() + "/fm/";
    QString moved;
    {
        TFileManager fm(folder);
        EXPECT_TRUE(QFileInfo(folder).isDir()) << "created when missing";
        makeFile(fm, "1");
        // An empty id also registers a path, named with 'mv', so it is deleted at destruction like
        // the numbered one.
        makeFile(fm, "");
        moved = makeFile(fm, "");
        QFile::rename(moved, env.tmp() + "/moved-away"); // as the word list's copy is
        writeBytes(folder + "unregistered.txt", "goes with the folder");
        QDir().mkpath(folder + "sub/deeper");
    }
    // The whole folder goes, including the unregistered file and the nested subfolders. The moved
    // file survives outside it, and its missing registered path gives the only log entry.
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(QFileInfo::exists(env.tmp() + "/moved-away"));
    ASSERT_EQ(log.entries().size(), 1u) << "one logged failure for the moved file, nothing else";
    EXPECT_EQ(log.entries()[0].context, moved);
}

TEST(FileManager, PrivateFolderPerRun)
{
    CaseEnv env;
    // With and without a trailing slash, each call makes a separate folder: '.mirvo-' plus six
    // letters or digits, ending in '/', with mode 0700.
    const QString a = TFileManager::MakePrivateFolder(env.tmp());
    const QString b = TFileManager::MakePrivateFolder(env.tmp() + "/");
    EXPECT_NE(a, b);
    for (const QString &f : {a, b}) {
        EXPECT_TRUE(f.endsWith('/'));
        EXPECT_TRUE(QRegularExpression("\\A" + QRegularExpression::escape(env.tmp()) +
                                       "/\\.mirvo-[A-Za-z0-9]{6}/\\z")
                        .match(f)
                        .hasMatch())
            << f.toStdString();
        struct stat st{};
        ASSERT_EQ(::stat(QFile::encodeName(f).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    // One manager's exit leaves another's folder alone.
    { TFileManager fa(a); }
    EXPECT_FALSE(QFileInfo::exists(a));
    EXPECT_TRUE(QFileInfo(b).isDir());
    // A temporary path that cannot hold folders raises.
    writeBytes(env.tmp() + "/plain-file", "x");
    // A file where the base folder should be makes folder creation fail, reported as
    // runtime_error.
    EXPECT_THROW(TFileManager::MakePrivateFolder(env.tmp() + "/plain-file"), std::runtime_error);
}

TEST(FileManager, WithoutFolderEveryNewPathIsRefused)
{
    // With an empty folder the manager cannot form paths, so requests throw even for valid ids.
    TFileManager fm(QString{});
    EXPECT_THROW(fm.RegisterNewPath("1"), std::runtime_error);
    EXPECT_THROW(fm.GetNewTempPath(""), std::runtime_error);
}

TEST(FileManager, ConcurrentUseFromSeveralThreads)
{
    CaseEnv env;
    TFileManager fm(env.tmp() + "/fm/");
    // Each thread uses its own 20 ids, t*1000 + i%20, so no two threads share an id. The first 20
    // iterations miss and add, and later ones hit, giving 4 × 20 = 80 unique paths. Every seventh
    // iteration also creates and deletes a scratch file alongside the cache traffic.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 150;
    std::vector<std::vector<QString>> paths(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const QString id = QString::number(t * 1000 + i % 20);
                QString cached;
                if (!fm.TryToGetFromCache(id, cached)) {
                    const QString p = fm.RegisterNewPath(id);
                    writeBytes(p, "v");
                    fm.AddToCache(id, p);
                    paths[t].push_back(p);
                }
                if (i % 7 == 0) {
                    const QString scratch = fm.RegisterNewPath("");
                    writeBytes(scratch, "w");
                    fm.DeleteFile(scratch);
                    EXPECT_FALSE(fm.IsRegistered(scratch));
                }
            }
        });
    }
    for (auto &th : threads)
        th.join();
    std::set<QString> all;
    for (const auto &v : paths)
        for (const QString &p : v)
            EXPECT_TRUE(all.insert(p).second) << "paths are unique";
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * 20));
    QString p;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < 20; ++i)
            EXPECT_TRUE(fm.TryToGetFromCache(QString::number(t * 1000 + i), p));
}
