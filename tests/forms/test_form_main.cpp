// The program end to end in the headless web engine against a loopback server: the main tool
// window, the text window it opens, link clicks that play videos, failures in message boxes,
// the word list fetched with 200 and then 304, and the end of the program.
#include <gtest/gtest.h>

#include "FormsTestSupport.h"
#include "HttpTestServer.h"

#include "forms/FormMain.h"
#include "forms/FormVideo.h"
#include "forms/FormView.h"
#include "forms/Program.h"
#include "forms/WebBrowserEx.h"
#include "player/AVView.h"

#include <QClipboard>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

using namespace std::chrono_literals;
using formstest::ModalWatcher;
using mv::TFormMain;
using mv::TFormVideo;
using mv::TFormView;

namespace {

const QString kText = QStringLiteral("Hej! God morgen, jeg drikker kaffe.");
const char *kLastModified = "Tue, 01 Dec 2026 10:00:00 GMT";

struct Fixture : testing::Test {
    testhttp::HttpServer server;
    QStringList shown;
    // Runs with each message box before it is answered.
    std::function<void(QMessageBox *)> onBox;
    std::unique_ptr<ModalWatcher> boxes = ModalWatcher::For<QMessageBox>([this](QMessageBox *box) {
        if (onBox)
            onBox(box);
        shown << box->text();
        box->button(QMessageBox::Ok)->click();
    });

    // Earlier cases may have run the program to its end in this process: every main window
    // begins a run of its own.
    void SetUp() override { formstest::UseFreshHome("main"); }

    QString Base() const { return QString::fromStdString(server.baseUrl()); }

    std::vector<testhttp::Request> RequestsFor(const std::string &target) const
    {
        std::vector<testhttp::Request> out;
        for (const auto &r : server.requests())
            if (r.target == target)
                out.push_back(r);
        return out;
    }

    // Presses "Indsæt tekst" of main; `inView` runs with the text window while it is shown
    // modally and must close it. Returns when the click has ended.
    void PressInsertText(TFormMain &main, const std::function<void(TFormView *)> &inView)
    {
        auto views = ModalWatcher::For<TFormView>([&](TFormView *v) {
            inView(v);
            if (v->isVisible())
                v->close();
        });
        QTimer::singleShot(60000, &main, [] {
            if (auto *v = qobject_cast<TFormView *>(QApplication::activeModalWidget())) {
                ADD_FAILURE() << "the text window was still open after 60 s";
                v->close();
            }
        });
        main.btInsertText->click();
    }

    // Clicks a word link and lets its video window run until it closes; `inVideo` runs in it.
    static void ClickWord(TFormView *view, const QString &id, const std::function<void(TFormVideo *)> &inVideo)
    {
        auto videos = ModalWatcher::For<TFormVideo>([&](TFormVideo *w) { inVideo(w); });
        ASSERT_TRUE(formstest::ClickLink(view->WebBrowser(), "file:///" + id));
        ASSERT_TRUE(QTest::qWaitFor([&] { return videos->Seen() == 1; }, 10000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->VideoPending(); }, 30000));
    }
};

} // namespace

TEST_F(Fixture, HappyPathFromTheMainWindowAndTheWordListRefreshedWith304)
{
    const std::string clip = formstest::MakeClip({"--duration", "1", "--width", "160", "--height", "120"});
    server.setAnswer("/video/1003.mp4", testhttp::Answer::Ok(clip));
    // The word list comes slowly: the press waits for it.
    const std::string words = formstest::WordListScript(formstest::SampleWords());
    server.setHandler([&](const testhttp::Request &r) {
        if (r.target == "/video/zor_video.js") {
            std::this_thread::sleep_for(600ms);
            return r.header("If-Modified-Since") ? testhttp::Answer::NotModified()
                                                 : testhttp::Answer::Ok(words, kLastModified);
        }
        if (r.target == "/video/1003.mp4")
            return testhttp::Answer::Ok(clip);
        return testhttp::Answer::NotFound();
    });
    QGuiApplication::clipboard()->setText(kText);

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first start: 200" : "second start: 304");
        const std::uint64_t trieBuilds = mv::TSignWordsManager::TrieBuildCount();
        auto main = std::make_unique<TFormMain>(Base());
        main->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(main.get()));
        EXPECT_EQ(main->windowTitle(), "Orvalen");
        EXPECT_EQ(main->size(), QSize(210, 70));
        EXPECT_EQ(main->btInsertText->text(), QStringLiteral("Indsæt tekst"));
        EXPECT_TRUE(main->windowFlags() & Qt::WindowStaysOnTopHint);
        const QString tempFolder = main->Kernel()->GetConfig().TempFilePath;
        ASSERT_TRUE(QFileInfo(tempFolder).isDir());

        bool mainHidden = false, played[2] = {false, false};
        PressInsertText(*main, [&](TFormView *view) {
            mainHidden = !main->isVisible();
            ASSERT_TRUE(formstest::WaitForBody(view->WebBrowser(), [](const QString &b) { return b.contains("kaffe"); }));
            EXPECT_EQ(formstest::LinkHrefs(view->WebBrowser()),
                      QStringList({"file:///1001", "file:///1003", "file:///1009", "file:///1025"}));
            for (bool &p : played)
                ClickWord(view, "1003", [&](TFormVideo *w) {
                    EXPECT_TRUE(w->isModal());
                    p = QTest::qWaitFor([&] { return !w->AVView1->Bitmap().isNull(); }, 10000);
                });
        });
        EXPECT_TRUE(mainHidden);
        // The press waited for the list and its trie, built once by the word-list task.
        EXPECT_EQ(mv::TSignWordsManager::TrieBuildCount(), trieBuilds + 1);
        EXPECT_TRUE(played[0]);
        EXPECT_TRUE(played[1]);
        EXPECT_TRUE(main->isVisible()) << "closing the text window shows the main window again";
        EXPECT_TRUE(main->findChildren<TFormView *>().isEmpty());
        EXPECT_TRUE(shown.isEmpty()) << shown.join('|').toStdString();
        // One download per start: the second click played from the cache.
        EXPECT_EQ(RequestsFor("/video/1003.mp4").size(), std::size_t(run + 1));

        main.reset();
        EXPECT_FALSE(QFileInfo::exists(tempFolder)) << "the temporary folder goes with the main window";
    }
    const auto lists = RequestsFor("/video/zor_video.js");
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_FALSE(lists[0].header("If-Modified-Since"));
    EXPECT_EQ(lists[1].header("If-Modified-Since").value_or(""), kLastModified);
}

// While the press waits for a slow word list the program shows that it is busy: the wait
// cursor is on during the wait and gone once the text window opens.
TEST_F(Fixture, ThePressShowsABusyCursorWhileItWaitsForTheWordList)
{
    std::atomic<bool> pressed{false};
    std::atomic<int> cursorDuringWait{-1};
    const std::string words = formstest::WordListScript(formstest::SampleWords());
    server.setHandler([&](const testhttp::Request &r) {
        if (r.target != "/video/zor_video.js")
            return testhttp::Answer::NotFound();
        // The answer is held until the press waits for it; meanwhile the cursor is looked at.
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!pressed && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(100ms); // the press sets the cursor, then waits
        deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (const QCursor *c = QGuiApplication::overrideCursor()) {
                cursorDuringWait = int(c->shape());
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        return testhttp::Answer::Ok(words, kLastModified);
    });
    QGuiApplication::clipboard()->setText(kText);
    TFormMain main(Base());
    main.show();
    ASSERT_TRUE(server.waitForRequests(1, 10s));
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    bool linked = false;
    pressed = true;
    PressInsertText(main, [&](TFormView *view) {
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "the text window has the normal cursor";
        linked = formstest::WaitForBody(view->WebBrowser(), [](const QString &b) { return b.contains("kaffe"); })
            && !formstest::LinkHrefs(view->WebBrowser()).isEmpty();
    });
    EXPECT_EQ(cursorDuringWait.load(), int(Qt::WaitCursor));
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(linked);
}

TEST_F(Fixture, AnEmptyClipboardGivesAnEmptyPage)
{
    server.setAnswer("/video/zor_video.js",
                     testhttp::Answer::Ok(formstest::WordListScript(formstest::SampleWords()), kLastModified));
    TFormMain main(Base());
    main.show();
    QGuiApplication::clipboard()->clear();
    bool empty = false;
    PressInsertText(main, [&](TFormView *view) {
        empty = formstest::WaitForBody(view->WebBrowser(), [](const QString &b) { return b.trimmed().isEmpty(); });
        EXPECT_TRUE(formstest::LinkHrefs(view->WebBrowser()).isEmpty());
    });
    EXPECT_TRUE(empty);
    EXPECT_TRUE(main.isVisible());
}

TEST_F(Fixture, TheProgramRunsOnAfterFailuresAndEndsWithCodeZeroWhenTheMainWindowCloses)
{
    const std::string clip = formstest::MakeClip({"--duration", "0.5", "--width", "160", "--height", "120"});
    server.setAnswer("/video/zor_video.js",
                     testhttp::Answer::Ok(formstest::WordListScript(formstest::SampleWords()), kLastModified));
    server.setAnswer("/video/1001.mp4", testhttp::Answer::NotFound());
    server.setAnswer("/video/1009.mp4", testhttp::Answer::Ok(clip));
    QGuiApplication::clipboard()->setText(kText);

    QString tempFolder;
    bool played = false, mainShownAgain = false;
    QTimer driver;
    driver.setSingleShot(true);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        TFormMain *main = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *m = qobject_cast<TFormMain *>(w))
                main = m;
        ASSERT_NE(main, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
        tempFolder = main->Kernel()->GetConfig().TempFilePath;
        PressInsertText(*main, [&](TFormView *view) {
            ASSERT_TRUE(formstest::WaitForBody(view->WebBrowser(), [](const QString &b) { return b.contains("kaffe"); }));
            // A failing video: its message box closes while the main window is hidden.
            ClickWord(view, "1001", [&](TFormVideo *w) {
                ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.isEmpty(); }, 20000));
                formstest::PressEsc(w);
            });
            ClickWord(view, "1009", [&](TFormVideo *w) {
                played = QTest::qWaitFor([&] { return !w->AVView1->Bitmap().isNull(); }, 10000);
            });
        });
        mainShownAgain = main->isVisible();
        main->close();
    });
    driver.start(0);
    // A program that does not end when its main window closes fails here instead of hanging.
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] {
        ADD_FAILURE() << "the program was still running after 120 s";
        QCoreApplication::exit(3);
    });
    limit.start(120000);
    const int code = mv::RunProgram(Base());
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(played);
    EXPECT_TRUE(mainShownAgain);
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0], "HTTP/1.1 404 Not Found " + QString::fromStdString(server.url("/video/1001.mp4")));
    ASSERT_FALSE(tempFolder.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(tempFolder));
    for (QWidget *w : QApplication::topLevelWidgets())
        EXPECT_EQ(qobject_cast<TFormMain *>(w), nullptr) << "the main window is gone";
}

// A main window made after a run of the program has ended in the same process works as the
// first did: its press opens the text window and a click plays the video. The ended run's
// stalled word-list download still ends at once, so its temporary folder goes.
TEST_F(Fixture, AMainWindowMadeAfterTheProgramEndedWorksAsTheFirst)
{
    const std::string clip = formstest::MakeClip({"--duration", "0.5", "--width", "160", "--height", "120"});
    const std::string words = formstest::WordListScript(formstest::SampleWords());
    std::atomic<int> listRequests{0};
    server.setHandler([&](const testhttp::Request &r) {
        if (r.target == "/video/zor_video.js")
            return ++listRequests == 1 ? testhttp::Answer::Stall() : testhttp::Answer::Ok(words, kLastModified);
        if (r.target == "/video/1003.mp4")
            return testhttp::Answer::Ok(clip);
        return testhttp::Answer::NotFound();
    });
    QGuiApplication::clipboard()->setText(kText);

    // The first run ends while its word list is still on its way.
    QString firstFolder;
    QTimer::singleShot(0, [&] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *m = qobject_cast<TFormMain *>(w)) {
                firstFolder = m->Kernel()->GetConfig().TempFilePath;
                EXPECT_TRUE(server.waitForRequests(1, 10s));
                m->close();
            }
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(3); });
    limit.start(60000);
    ASSERT_EQ(mv::RunProgram(Base()), 0);
    limit.stop();
    ASSERT_FALSE(firstFolder.isEmpty());

    TFormMain main(Base());
    main.show();
    // Default transfer limits: only the first run's end can abort the stalled download this soon.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(firstFolder); }, 5000))
        << "the ended run's stalled download still holds its temporary folder";
    bool opened = false, played = false;
    PressInsertText(main, [&](TFormView *view) {
        opened = true;
        ASSERT_TRUE(formstest::WaitForBody(view->WebBrowser(), [](const QString &b) { return b.contains("kaffe"); }));
        ClickWord(view, "1003", [&](TFormVideo *w) {
            played = QTest::qWaitFor([&] { return !w->AVView1->Bitmap().isNull(); }, 10000);
        });
    });
    EXPECT_TRUE(opened) << "the press opened no text window";
    EXPECT_TRUE(played);
    EXPECT_TRUE(shown.isEmpty()) << shown.join('|').toStdString();
    EXPECT_EQ(RequestsFor("/video/1003.mp4").size(), 1u);
}

TEST_F(Fixture, TerminationSignalsEndTheProgramAndStillRemoveTheTemporaryFolder)
{
    server.setAnswer("/video/zor_video.js",
                     testhttp::Answer::Ok(formstest::WordListScript(formstest::SampleWords()), kLastModified));
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        QString tempFolder;
        QTimer::singleShot(0, [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *m = qobject_cast<TFormMain *>(w))
                    tempFolder = m->Kernel()->GetConfig().TempFilePath;
            ::raise(sig);
        });
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(3); });
        limit.start(60000);
        EXPECT_EQ(mv::RunProgram(Base()), 128 + sig);
        ASSERT_FALSE(tempFolder.isEmpty());
        // A word-list fetch still under way keeps the folder until it ends.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(tempFolder); }, 20000));
    }
}

namespace {

const QString kMissingListPrefix = QStringLiteral("Ordlisten kunne ikke hentes fra serveren: ");

QString LocalCopyPath()
{
    return QDir::homePath() + QStringLiteral("/.Mirvo/zor_video.js");
}

} // namespace

// No local copy and no server at start (it comes up just after the program): the press asks
// again, waits for the answer with the busy cursor as the first press does, and links at once.
TEST_F(Fixture, APressFetchesAMissingWordListFromAServerThatCameUpLater)
{
    const std::uint16_t port = testhttp::HttpServer::refusedPort();
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    QGuiApplication::clipboard()->setText(kText);
    TFormMain main(base);
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    // The start's fetch has failed (connection refused) before the server listens.
    ASSERT_TRUE(main.Kernel()->GetSignWordsManager()->WaitForTaskCompleted(20000));
    ASSERT_TRUE(main.Kernel()->GetSignWordsManager()->GetSignWords().isEmpty());
    ASSERT_FALSE(QFileInfo::exists(LocalCopyPath()));

    std::atomic<bool> pressed{false};
    std::atomic<int> cursorDuringWait{-1};
    const std::string words = formstest::WordListScript(formstest::SampleWords());
    testhttp::HttpServer late(port);
    late.setHandler([&](const testhttp::Request &r) {
        if (r.target != "/video/zor_video.js")
            return testhttp::Answer::NotFound();
        // Held until the press waits for it; meanwhile the cursor is looked at.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!pressed && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        for (int i = 0; i < 300 && cursorDuringWait < 0; ++i) {
            if (const QCursor *c = QGuiApplication::overrideCursor())
                cursorDuringWait = int(c->shape());
            std::this_thread::sleep_for(10ms);
        }
        return testhttp::Answer::Ok(words, kLastModified);
    });
    QStringList hrefs;
    pressed = true;
    PressInsertText(main, [&](TFormView *view) {
        EXPECT_TRUE(formstest::WaitForBody(view->WebBrowser(), [](const QString &b) { return b.contains("kaffe"); }));
        hrefs = formstest::LinkHrefs(view->WebBrowser());
    });
    EXPECT_EQ(hrefs, QStringList({"file:///1001", "file:///1003", "file:///1009", "file:///1025"}));
    EXPECT_TRUE(shown.isEmpty()) << shown.join('|').toStdString();
    EXPECT_EQ(late.requestCount(), 1u);
    EXPECT_EQ(cursorDuringWait.load(), int(Qt::WaitCursor)) << "the press waited with the busy cursor";
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(QFileInfo::exists(LocalCopyPath()));
}

// The server stays down. Without a local copy each press tries again and says why it has no
// words in a box before the text shows; with a local copy the copy is used and nothing is said.
TEST_F(Fixture, AServerThatStaysDownIsReportedOnlyWhenThereIsNoLocalCopy)
{
    const std::string copy = formstest::WordListScript({{"1025", "kaffe"}});
    const struct {
        const char *name;
        bool localCopy;
    } cases[] = {{"no local copy", false}, {"a local copy", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        formstest::UseFreshHome("down");
        shown.clear();
        if (c.localCopy) {
            QDir().mkpath(QFileInfo(LocalCopyPath()).path());
            QFile f(LocalCopyPath());
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(copy.data(), qint64(copy.size()));
        }
        QGuiApplication::clipboard()->setText(kText);
        TFormMain main(QStringLiteral("http://127.0.0.1:%1").arg(testhttp::HttpServer::refusedPort()));
        main.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
        for (int press = 1; press <= 2; ++press) {
            SCOPED_TRACE(press);
            const qsizetype before = shown.size();
            bool textWindowBeforeBox = false;
            onBox = [&](QMessageBox *) {
                for (QWidget *w : QApplication::topLevelWidgets())
                    textWindowBeforeBox = textWindowBeforeBox || qobject_cast<TFormView *>(w);
            };
            QStringList hrefs;
            bool textShown = false;
            PressInsertText(main, [&](TFormView *view) {
                textShown = formstest::WaitForBody(view->WebBrowser(), [](const QString &b) { return b.contains("kaffe"); });
                hrefs = formstest::LinkHrefs(view->WebBrowser());
            });
            EXPECT_TRUE(textShown) << "the text window follows";
            if (c.localCopy) {
                EXPECT_EQ(shown.size(), before) << shown.join('|').toStdString();
                EXPECT_EQ(hrefs, QStringList({"file:///1025"})) << "the copy's words";
            } else {
                ASSERT_EQ(shown.size(), before + 1) << "each press tries again and says why it failed";
                EXPECT_TRUE(shown.back().startsWith(kMissingListPrefix)) << shown.back().toStdString();
                // The reason is the transfer's own: the connection was refused.
                EXPECT_TRUE(shown.back().contains("onnect")) << shown.back().toStdString();
                EXPECT_FALSE(textWindowBeforeBox) << "the box comes before the text window";
                EXPECT_TRUE(hrefs.isEmpty());
            }
            EXPECT_TRUE(main.isVisible());
            onBox = nullptr;
        }
    }
}
