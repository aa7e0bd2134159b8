// The kernel: folders, settings through the interface, the word list and a video download
// through the objects it owns, private temporary folders, shutdown while the server stalls.
#include "KernelTestSupport.h"

#include "HttpTestServer.h"
#include "kernel/Kernel.h"
#include "kernel/RequestsToServer.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <chrono>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

using namespace std::chrono_literals;
using kerneltest::CaseEnv;
using kerneltest::LogRecorder;
using kerneltest::readBytes;
using kerneltest::StderrCapture;
using kerneltest::writeBytes;
using mv::IKernel;
using mv::TKernel;
using testhttp::Answer;
using testhttp::HttpServer;

namespace {

// A word list in the form the server sends it: two "number:word" entries in a JavaScript array.
// The second word has a non-ASCII letter and a space, and the life-cycle test reads it back
// unchanged.
const char *kList = "var SignWordArray=[\"1:hus\",\"2:åben dialog\"];CallBackFromWordsFile();\n";

QStringList privateFolders(const QString &tmp)
{
    // The kernel's private temporary folders start with a dot, so QDir::Hidden is needed or
    // entryList would skip them. An empty result after every kernel is gone shows that none was
    // left behind.
    return QDir(tmp).entryList({".mirvo*"}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
}

// Polls because the folder can vanish after the kernel handle is released, once a background task
// lets go of the file manager. Returns true at once if the path never existed, and false when the
// deadline passes with the path still there.
bool waitUntilGone(const QString &path, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Checks every 5 ms until the path is gone or the deadline passes.
    while (QFileInfo::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

} // namespace

TEST(Kernel, LifeFromCreationToDestruction)
{
    CaseEnv env;
    HttpServer server;
    server.setAnswer("/video/zor_video.js", Answer::Ok(kList, "Mon, 02 Jan 2023 12:00:00 GMT"));
    std::string video(5000, '\0');
    for (std::size_t i = 0; i < video.size(); ++i)
        video[i] = static_cast<char>(i * 31);
    server.setAnswer("/video/2.mp4", Answer::Ok(video));
    LogRecorder log;

    std::shared_ptr<IKernel> kernel = TKernel::Create(QString::fromStdString(server.baseUrl()));
    const mv::TAppConfig config = kernel->GetConfig();
    EXPECT_EQ(config.SettingsPath, env.home() + "/.mirvo/");
    EXPECT_TRUE(QFileInfo(config.SettingsPath).isDir());
    // The whole string must be the temp root, "/.mirvo-", six letters or digits, and a final
    // slash. \A and \z anchor both ends, so an extra path segment fails.
    EXPECT_TRUE(QRegularExpression("\\A" + QRegularExpression::escape(env.tmp()) + "/\\.mirvo-[A-Za-z0-9]{6}/\\z")
                    .match(config.TempFilePath)
                    .hasMatch())
        << config.TempFilePath.toStdString();
    struct stat st{};
    ASSERT_EQ(::stat(QFile::encodeName(config.TempFilePath).constData(), &st), 0);
    // Masking with 07777 drops the file-type bits and keeps the permission and special bits, so
    // only owner-only 0700 passes.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(config.FontSizePercents, 100.0);
    EXPECT_FALSE(QFileInfo::exists(config.SettingsPath + "mirvo.ini")) << "no file before the first change";

    mv::TSignWordsManager *words = kernel->GetSignWordsManager();
    words->WaitForTaskCompleted();
    ASSERT_EQ(words->GetSignWords().size(), 2);
    EXPECT_EQ(words->GetSignWords()[1].WordText, QStringLiteral("åben dialog"));
    EXPECT_TRUE(QFileInfo::exists(env.home() + "/.Mirvo/zor_video.js"));

    // A video as the video window fetches it.
    auto fm = kernel->GetFileManager();
    EXPECT_EQ(fm->TempPath(), config.TempFilePath);
    // The path is registered under key "2", filled by a plain download, then cached under the same
    // key, which TryToGetFromCache finds.
    const QString path = fm->RegisterNewPath("2");
    parts::TRequestsToServer::DownloadFile(QString::fromStdString(server.url("/video/2.mp4")), path);
    fm->AddToCache("2", path);
    QString cached;
    ASSERT_TRUE(fm->TryToGetFromCache("2", cached));
    EXPECT_EQ(readBytes(cached), QByteArray::fromStdString(video));
    fm.reset();

    // Settings through the interface: stored, written at once, and read back by a copy.
    mv::TAppConfig changed = kernel->GetConfig();
    changed.FontSizePercents = 125;
    changed.FormViewSize = {718, 522};
    kernel->SetConfig(changed);
    EXPECT_EQ(readBytes(config.SettingsPath + "mirvo.ini"),
              QByteArray("[SETTINGS]\nFontSizePercents=125\nFormViewWidth=718\nFormViewHeight=522\n"));
    EXPECT_EQ(kernel->GetConfig().FormViewSize.cx, 718);
    changed.FormViewSize.cy = 400;
    kernel->SetConfig(changed);
    EXPECT_EQ(readBytes(config.SettingsPath + "mirvo.ini"),
              QByteArray("[SETTINGS]\nFontSizePercents=125\nFormViewWidth=718\nFormViewHeight=400\n"));

    kernel.reset();
    EXPECT_FALSE(QFileInfo::exists(config.TempFilePath)) << "the temporary folder goes at exit";
    EXPECT_TRUE(QFileInfo::exists(config.SettingsPath + "mirvo.ini"));
    EXPECT_TRUE(QFileInfo::exists(env.home() + "/.Mirvo/zor_video.js"));
    // A full life cycle with a working server must log nothing.
    EXPECT_TRUE(log.entries().empty());

    // The next start reads what was stored.
    kernel = TKernel::Create(QString::fromStdString(server.baseUrl()));
    EXPECT_EQ(kernel->GetConfig().FontSizePercents, 125.0);
    EXPECT_EQ(kernel->GetConfig().FormViewSize.cy, 400);
    kernel->GetSignWordsManager()->WaitForTaskCompleted();
    // The second kernel sends back the Last-Modified value the server gave the first one, so the
    // list's time carries over to the next start.
    EXPECT_EQ(server.requests().back().header("If-Modified-Since"), "Mon, 02 Jan 2023 12:00:00 GMT");
}

TEST(Kernel, TwoRunningCopiesKeepTheirOwnFiles)
{
    CaseEnv env;
    const QString noServer = QString("http://127.0.0.1:%1").arg(HttpServer::refusedPort());
    auto a = TKernel::Create(noServer);
    auto b = TKernel::Create(noServer);
    // Both kernels use key "1". The paths differ because each kernel has its own folder, and the
    // distinct bytes show that neither write replaced the other.
    const QString fileA = a->GetFileManager()->RegisterNewPath("1");
    const QString fileB = b->GetFileManager()->RegisterNewPath("1");
    writeBytes(fileA, "a");
    writeBytes(fileB, "b");
    EXPECT_NE(a->GetConfig().TempFilePath, b->GetConfig().TempFilePath);
    // The word-list task holds the file manager until it ends. Without these waits, resetting a
    // might not remove fileA at once.
    a->GetSignWordsManager()->WaitForTaskCompleted();
    b->GetSignWordsManager()->WaitForTaskCompleted();
    a.reset();
    EXPECT_FALSE(QFileInfo::exists(fileA));
    EXPECT_EQ(readBytes(fileB), QByteArray("b")) << "one copy's exit leaves the other's videos";
    b.reset();
    EXPECT_TRUE(privateFolders(env.tmp()).isEmpty());
}

TEST(Kernel, ShutdownWhileServerStallsIsBoundedAndClean)
{
    CaseEnv env;
    HttpServer server;
    server.setAnswer("/video/zor_video.js", Answer::Stall());
    const QString base = QString::fromStdString(server.baseUrl());
    // The server counts abandoned stalls across rounds, so round n expects n+1 in total.
    std::size_t abandoned = 0;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto kernel = TKernel::Create(base);
        const QString temp = kernel->GetConfig().TempFilePath;
        // Requests also add up across rounds (round 0 needs 1, round 4 needs 5). This makes sure
        // the list fetch is stalled in flight before the kernel is destroyed.
        ASSERT_TRUE(server.waitForRequests(round + 1, 10s));
        const auto start = std::chrono::steady_clock::now();
        kernel.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms) << "destruction does not wait";
        // The task lets go of the file manager once its transfer is aborted, and the
        // temporary folder goes with it.
        EXPECT_TRUE(waitUntilGone(temp, 5s));
        EXPECT_TRUE(server.waitForAbandonedStalls(++abandoned, 5s));
    }
    // Destroyed at once, before the request may even have gone out.
    for (int round = 0; round < 20; ++round) {
        auto kernel = TKernel::Create(base);
        const QString temp = kernel->GetConfig().TempFilePath;
        kernel.reset();
        EXPECT_TRUE(waitUntilGone(temp, 5s));
    }
    EXPECT_TRUE(privateFolders(env.tmp()).isEmpty());
    // Every fetch here stalled or was aborted, so no local copy of the list may have been stored.
    EXPECT_FALSE(QFileInfo::exists(env.home() + "/.Mirvo/zor_video.js"));
}

TEST(Kernel, WithoutTemporaryFolderDownloadsFailClearly)
{
    CaseEnv env;
    writeBytes(env.root() + "/not-a-folder", "x");
    // TMPDIR names a regular file, so no private folder can be made. TempFilePath stays empty and
    // RegisterNewPath throws.
    env.env().set("TMPDIR", (env.root() + "/not-a-folder").toStdString());
    HttpServer server;
    server.setAnswer("/video/zor_video.js", Answer::Ok(kList));
    LogRecorder log;
    auto kernel = TKernel::Create(QString::fromStdString(server.baseUrl()));
    EXPECT_TRUE(kernel->GetConfig().TempFilePath.isEmpty());
    EXPECT_THROW(kernel->GetFileManager()->RegisterNewPath("1"), std::runtime_error);
    kernel->GetSignWordsManager()->WaitForTaskCompleted();
    EXPECT_TRUE(kernel->GetSignWordsManager()->GetSignWords().isEmpty());
    EXPECT_EQ(log.contexts(), (std::vector<QString>{"TKernel", "refresh_zor_video_local_copy"}));
    EXPECT_EQ(server.requestCount(), 0u);
}

// A settings file that cannot be read or written never stops the program: it starts with the
// defaults, keeps the settings of this run, and stderr says why, once for the start and once per
// run of failed saves.
TEST(Kernel, UnreadableSettingsFileGivesDefaultsAndStderrSaysWhy)
{
    CaseEnv env;
    const QString ini = env.home() + "/.mirvo/mirvo.ini";
    // A directory at the ini path makes both reading and writing the file fail.
    ASSERT_TRUE(QDir().mkpath(ini)); // a folder where the file should be
    StderrCapture err;
    std::shared_ptr<IKernel> kernel;
    ASSERT_NO_THROW(kernel = TKernel::Create(QString("http://127.0.0.1:%1").arg(HttpServer::refusedPort())));
    const mv::TAppConfig config = kernel->GetConfig();
    EXPECT_EQ(config.SettingsPath, env.home() + "/.mirvo/");
    EXPECT_EQ(config.FontSizePercents, 100.0);
    EXPECT_EQ(config.FormViewSize.cx, 0);
    EXPECT_EQ(config.FormViewSize.cy, 0);
    EXPECT_TRUE(QFileInfo(config.TempFilePath).isDir()) << "the program runs on with its temporary folder";
    const QString started = err.Text();
    // The failed read at start gives exactly one stderr line.
    EXPECT_EQ(started.count('\n'), 1) << started.toStdString();
    EXPECT_TRUE(started.contains("settings were not read") && started.contains(ini) && started.contains("directory"))
        << started.toStdString();

    // Saves fail: no error reaches the caller, the settings hold for this run, one line says so.
    mv::TAppConfig changed = config;
    changed.FontSizePercents = 150;
    // Three failed saves in a row still give one stderr line, because the message is given once
    // per run of failures.
    for (int size : {600, 610, 620}) {
        changed.FormViewSize = {size, 400};
        EXPECT_NO_THROW(kernel->SetConfig(changed));
    }
    EXPECT_EQ(kernel->GetConfig().FormViewSize.cx, 620);
    EXPECT_EQ(kernel->GetConfig().FontSizePercents, 150.0);
    // Keeps only the stderr text written after the start-up line.
    const QString saved = err.Text().mid(started.size());
    EXPECT_EQ(saved.count('\n'), 1) << saved.toStdString();
    EXPECT_TRUE(saved.contains("settings were not saved") && saved.contains(ini)) << saved.toStdString();
    EXPECT_TRUE(QFileInfo(ini).isDir());

    // Once the file can be written it holds the last settings; a later failure is told again.
    ASSERT_TRUE(QDir(ini).removeRecursively());
    kernel->SetConfig(changed);
    EXPECT_EQ(readBytes(ini), QByteArray("[SETTINGS]\nFontSizePercents=150\nFormViewWidth=620\nFormViewHeight=400\n"));
    ASSERT_TRUE(QFile::remove(ini));
    ASSERT_TRUE(QDir().mkpath(ini));
    EXPECT_NO_THROW(kernel->SetConfig(changed));
    EXPECT_EQ(err.Text().count("settings were not saved"), 2) << err.Text().toStdString();

    // The word-list task holds the file manager until it ends (here: at the refused port).
    kernel->GetSignWordsManager()->WaitForTaskCompleted();
    kernel.reset();
    EXPECT_FALSE(QFileInfo::exists(config.TempFilePath)) << "the temporary folder still goes at exit";
}
