// The video window against a loopback server: fetch, play, close by itself; cache; errors in a
// message box with the URL; Esc in every state; an unplayable file is not cached.
#include <gtest/gtest.h>

#include "FormsTestSupport.h"
#include "HttpTestServer.h"
#include "PlaybackSupport.h"

#include "forms/AniIndicator.h"
#include "forms/FormVideo.h"
#include "kernel/FileManager.h"
#include "kernel/LogFile.h"
#include "platform/Application.h"
#include "player/AVPlayer.h"
#include "player/AVView.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using formstest::ModalWatcher;
using mv::TFormVideo;

namespace {

const std::string &Clip()
{
    static const std::string clip = formstest::MakeClip({"--duration", "1", "--width", "160", "--height", "120"});
    return clip;
}

struct Fixture : testing::Test {
    testhttp::HttpServer server;
    std::shared_ptr<mv::TFileManager> fm;
    QWidget owner;
    // Every message box of the test is read and closed with its OK button.
    QStringList shown;
    std::unique_ptr<ModalWatcher> boxes = ModalWatcher::For<QMessageBox>([this](QMessageBox *box) {
        shown << box->text();
        box->button(QMessageBox::Ok)->click();
    });

    void SetUp() override
    {
        formstest::UseFreshHome("video");
        fm = std::make_shared<mv::TFileManager>(
            mv::TFileManager::MakePrivateFolder(QString::fromStdString(testenv_tmp())));
        owner.resize(600, 500);
        owner.show();
    }
    static std::string testenv_tmp() { return std::getenv("TMPDIR"); }

    QString Url(const std::string &path) const { return QString::fromStdString(server.url(path)); }

    // Waits until the fetch task has ended. The task shares the file manager until then (it
    // lets go of what it holds before it counts as ended); `owners` are the other holders left.
    bool WaitForTheFetchToEnd(long owners) const
    {
        return QTest::qWaitFor([&] { return fm.use_count() == owners; }, 30000);
    }

    // Opens a video window for id modally; `during` runs from a timer once it is the modal
    // window. Returns when the window has closed. `played` tells whether it played.
    void OpenVideo(const QString &id, const QString &url, const std::function<void(TFormVideo *)> &during,
                   bool *played = nullptr)
    {
        auto watcher = ModalWatcher::For<TFormVideo>(during);
        TFormVideo video(&owner);
        if (played) {
            *played = false;
            QObject::connect(&video, &TFormVideo::Playing, [played] { *played = true; });
        }
        video.Init(fm, url, id);
        // A window that never closes fails the test instead of hanging it.
        QTimer::singleShot(30000, &video, [&video] {
            ADD_FAILURE() << "the video window was still open after 30 s";
            video.close();
        });
        video.exec();
        EXPECT_TRUE(video.Closed());
        EXPECT_EQ(watcher->Seen(), 1);
    }
};


std::size_t RequestsFor(const testhttp::HttpServer &server, const std::string &target)
{
    std::size_t n = 0;
    for (const auto &r : server.requests())
        n += r.target == target;
    return n;
}

} // namespace

TEST_F(Fixture, DownloadsPlaysAndClosesByItselfThenPlaysFromTheCache)
{
    server.setAnswer("/video/1001.mp4", testhttp::Answer::Ok(Clip()));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "downloaded" : "cached");
        bool played = false;
        bool pictureShown = false;
        // The window closes by itself when the clip has ended.
        OpenVideo("1001", Url("/video/1001.mp4"), [&](TFormVideo *w) {
            pictureShown = QTest::qWaitFor([&] { return !w->AVView1->Bitmap().isNull(); }, 5000);
        }, &played);
        EXPECT_TRUE(played);
        EXPECT_TRUE(pictureShown);
        QString cached;
        EXPECT_TRUE(fm->TryToGetFromCache("1001", cached));
        EXPECT_TRUE(QFileInfo::exists(cached));
        EXPECT_EQ(RequestsFor(server, "/video/1001.mp4"), 1u) << "the second round plays from the cache";
    }
}

TEST_F(Fixture, TheWindowClosesOnlyAfterTheLastPictureWasDrawn)
{
    // 1.2 s at 25 pictures a second with sound: the last picture is number 29.
    server.setAnswer("/video/1002.mp4",
                     testhttp::Answer::Ok(formstest::MakeClip({"--duration", "1.2", "--width", "160", "--height", "120"})));
    int lastDrawn = -1;
    int drawnAtEnd = -1;
    int ends = 0;
    OpenVideo("1002", Url("/video/1002.mp4"), [&](TFormVideo *w) {
        avplayer::TAVPlayer *player = w->AVPlayer1;
        // Every picture is drawn, however slow the build: the last one must be among them.
        player->SetFrameDrop(false);
        player->OnVideoDisplay = [&](QObject *, AVFrame *frame) { lastDrawn = playback::FrameNumber(frame); };
        // The window's own handler closes it; what was drawn by then is noted first.
        auto closeWindow = player->OnPlaybackFinished;
        player->OnPlaybackFinished = [&, closeWindow](QObject *sender) {
            ++ends;
            drawnAtEnd = lastDrawn;
            closeWindow(sender);
        };
    });
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(drawnAtEnd, 29) << "the picture drawn last before the window closed";
}

TEST_F(Fixture, FailuresShowTheErrorABlankAndTheUrl)
{
    struct Case {
        const char *name;
        std::function<void(testhttp::HttpServer &)> serve;
        std::function<QString(const Fixture &)> url;
        QRegularExpression expectStart; // the error text the message begins with
        bool escBeforeReply;
    };
    const std::uint16_t refused = testhttp::HttpServer::refusedPort();
    const Case cases[] = {
        {"404", [](auto &s) { s.setAnswer("/video/1001.mp4", testhttp::Answer::NotFound()); },
         [](const Fixture &f) { return f.Url("/video/1001.mp4"); }, QRegularExpression("^HTTP/1\\.1 404 Not Found "), false},
        {"refused port", [](auto &) {},
         [refused](const Fixture &) { return QStringLiteral("http://127.0.0.1:%1/video/1001.mp4").arg(refused); },
         formstest::RefusedConnectionCause(refused), false},
        {"slow 404, Esc before the reply",
         [](auto &s) {
             s.setHandler([](const testhttp::Request &) {
                 std::this_thread::sleep_for(1500ms);
                 return testhttp::Answer::NotFound();
             });
         },
         [](const Fixture &f) { return f.Url("/video/1001.mp4"); }, QRegularExpression("^HTTP/1\\.1 404 Not Found "), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.serve(server);
        const QString url = c.url(*this);
        shown.clear();
        bool indicatorStillTurns = false;
        OpenVideo("1001", url, [&](TFormVideo *w) {
            if (c.escBeforeReply) {
                formstest::PressEsc(w);
                return;
            }
            ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.isEmpty(); }, 40000));
            indicatorStillTurns = w->AniIndicator1->isVisible() && w->AniIndicator1->Animating();
            EXPECT_FALSE(w->Closed()) << "the window stays open after the message";
            formstest::PressEsc(w);
        });
        if (c.escBeforeReply) {
            EXPECT_TRUE(shown.isEmpty()) << "the window closed before the reply";
            ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.isEmpty(); }, 40000));
            EXPECT_TRUE(owner.findChildren<TFormVideo *>().isEmpty());
        } else {
            EXPECT_TRUE(indicatorStillTurns);
        }
        ASSERT_EQ(shown.size(), 1);
        EXPECT_TRUE(shown[0].endsWith(QLatin1Char(' ') + url)) << shown[0].toStdString();
        EXPECT_TRUE(c.expectStart.match(shown[0]).hasMatch()) << shown[0].toStdString();
        EXPECT_GT(shown[0].size(), url.size() + 1) << "an error text comes before the URL";
        QString cached;
        EXPECT_FALSE(fm->TryToGetFromCache("1001", cached));
        server.setHandler({});
    }
    // The program goes on: a good video still plays.
    server.setAnswer("/video/1002.mp4", testhttp::Answer::Ok(Clip()));
    bool played = false;
    OpenVideo("1002", Url("/video/1002.mp4"), [](TFormVideo *) {}, &played);
    EXPECT_TRUE(played);
}

TEST_F(Fixture, AFileThatCannotBePlayedIsNotCached)
{
    server.setAnswer("/video/1003.mp4", testhttp::Answer::Ok(std::string(4096, 'x')));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        shown.clear();
        bool indicatorHidden = false;
        OpenVideo("1003", Url("/video/1003.mp4"), [&](TFormVideo *w) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.isEmpty(); }, 20000));
            indicatorHidden = !w->AniIndicator1->isVisible();
            formstest::PressEsc(w);
        });
        ASSERT_EQ(shown.size(), 1);
        EXPECT_TRUE(shown[0].startsWith("Failed to open the file:")) << shown[0].toStdString();
        EXPECT_TRUE(shown[0].endsWith(" " + Url("/video/1003.mp4")));
        EXPECT_TRUE(indicatorHidden);
        QString cached;
        EXPECT_FALSE(fm->TryToGetFromCache("1003", cached));
        // Each try downloads again instead of failing on a cached bad file.
        EXPECT_EQ(RequestsFor(server, "/video/1003.mp4"), std::size_t(round + 1));
    }
    // Once the server has a good file, it plays and is cached.
    server.setAnswer("/video/1003.mp4", testhttp::Answer::Ok(Clip()));
    bool played = false;
    OpenVideo("1003", Url("/video/1003.mp4"), [](TFormVideo *) {}, &played);
    EXPECT_TRUE(played);
    QString cached;
    EXPECT_TRUE(fm->TryToGetFromCache("1003", cached));
}

TEST_F(Fixture, OnlyFilesOfTheMp4FamilyAreOpened)
{
    struct Case {
        const char *name;
        QStringList args;
        bool plays;
    };
    const Case cases[] = {
        {"mp4", {"--format", "mp4"}, true},
        {"mov", {"--format", "mov"}, true},
        {"matroska", {"--format", "matroska"}, false},
    };
    int id = 2000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        shown.clear();
        const std::string target = "/video/" + std::to_string(++id) + ".mp4";
        server.setAnswer(target, testhttp::Answer::Ok(formstest::MakeClip(
                                     QStringList{"--duration", "0.5", "--width", "160", "--height", "120"} + c.args)));
        bool played = false;
        OpenVideo(QString::number(id), Url(target), [&](TFormVideo *w) {
            if (!c.plays) {
                ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.isEmpty(); }, 20000));
                formstest::PressEsc(w);
            }
        }, &played);
        EXPECT_EQ(played, c.plays);
        if (!c.plays) {
            ASSERT_EQ(shown.size(), 1);
            EXPECT_TRUE(shown[0].startsWith("Failed to open the file:")) << shown[0].toStdString();
        }
    }
}

TEST_F(Fixture, AFetchThatEndsAfterTheWindowClosedIsDropped)
{
    server.setHandler([](const testhttp::Request &) {
        std::this_thread::sleep_for(500ms);
        return testhttp::Answer::Ok(Clip());
    });
    // Closed but not yet freed: the hand-over finds the window closed and does nothing.
    TFormVideo video(&owner);
    bool played = false;
    QObject::connect(&video, &TFormVideo::Playing, [&] { played = true; });
    video.Init(fm, Url("/video/1006.mp4"), "1006");
    video.show();
    video.close();
    ASSERT_TRUE(video.Closed());
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    // Held by this test and by the closed window.
    ASSERT_TRUE(WaitForTheFetchToEnd(2)) << "the fetch task did not end";
    EXPECT_FALSE(played);
    EXPECT_TRUE(shown.isEmpty());
    QString cached;
    EXPECT_FALSE(fm->TryToGetFromCache("1006", cached));
}

TEST_F(Fixture, EscWhileDownloadingClosesAtOnceAndNothingPlaysLater)
{
    server.setHandler([](const testhttp::Request &) {
        std::this_thread::sleep_for(800ms);
        return testhttp::Answer::Ok(Clip());
    });
    QElapsedTimer t;
    t.start();
    OpenVideo("1004", Url("/video/1004.mp4"), [&](TFormVideo *w) {
        EXPECT_TRUE(w->AniIndicator1->Animating());
        formstest::PressEsc(w);
    });
    EXPECT_LT(t.elapsed(), 700) << "Esc does not wait for the download";
    // The download ends in the background; nothing plays and no message comes.
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    // The window is gone: only this test holds the file manager once the task has ended.
    ASSERT_TRUE(WaitForTheFetchToEnd(1)) << "the fetch task did not end";
    EXPECT_TRUE(shown.isEmpty());
    QString cached;
    EXPECT_FALSE(fm->TryToGetFromCache("1004", cached));
}

TEST_F(Fixture, EnterDoesNotCloseAndTheWindowHasItsDesignedLayout)
{
    server.setHandler([](const testhttp::Request &) {
        std::this_thread::sleep_for(300ms);
        return testhttp::Answer::NotFound();
    });
    OpenVideo("1005", Url("/video/1005.mp4"), [&](TFormVideo *w) {
        EXPECT_EQ(w->windowTitle(), "Orvalen");
        EXPECT_EQ(w->size(), QSize(490, 379));
        EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_EQ(w->AniIndicator1->pos(), QPoint(208, 136));
        EXPECT_EQ(w->AVView1->geometry(), w->rect());
        EXPECT_EQ(w->btExitByEsc->pos(), QPoint(-400, -400));
        QTest::keyClick(w, Qt::Key_Return);
        QTest::qWait(50);
        EXPECT_FALSE(w->Closed());
        formstest::PressEsc(w);
    });
}
