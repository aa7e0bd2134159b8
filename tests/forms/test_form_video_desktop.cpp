// Failed downloads on a real X display with a window manager, driven as a user drives them:
// every click on a word whose video cannot be fetched brings its message box in front of the
// video window, however the box and the video window were closed the time before.
#include <gtest/gtest.h>

#include "FormsTestSupport.h"
#include "HttpTestServer.h"
#include "TestEnv.h"
#include "XDesktop.h"

#include "forms/FormVideo.h"
#include "forms/FormView.h"
#include "forms/WebBrowserEx.h"
#include "platform/MainThread.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// How long the window manager takes to activate a window. A real one takes a few round trips;
// a long delay makes the order "window shown, download failed, window activated" certain.
constexpr auto kActivationDelay = 800ms;

std::string g_noDesktop;

} // namespace

// The program's windows go to a virtual desktop of their own.
std::string testenv::qtPlatform()
{
    std::string why;
    if (!xdesk::Desktop::Get().Start(kActivationDelay, why)) {
        g_noDesktop = why;
        return "offscreen";
    }
    setenv("DISPLAY", xdesk::Desktop::Get().Display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    return "xcb";
}

namespace {

// Runs fn on the main thread, from whatever event loop it is in (a modal window's, too).
template <class F>
void OnMain(F fn)
{
    if (platform::IsMainThread())
        fn();
    else
        QMetaObject::invokeMethod(qApp, fn, Qt::BlockingQueuedConnection);
}

using testenv::WaitFor;

// The program's windows as they stand (looked up on the main thread).
struct Windows {
    xcb_window_t video = 0;
    xcb_window_t box = 0;
    QString boxText;
    QPoint okButton; // centre of the box's button, on the screen
    bool videoPending = false;
};

Windows Look(mv::TFormView *view)
{
    Windows w;
    OnMain([&] {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (!top->isVisible())
                continue;
            if (qobject_cast<mv::TFormVideo *>(top))
                w.video = xcb_window_t(top->winId());
            if (auto *box = qobject_cast<QMessageBox *>(top)) {
                w.box = xcb_window_t(box->winId());
                w.boxText = box->text();
                QAbstractButton *ok = box->button(QMessageBox::Ok);
                w.okButton = ok->mapToGlobal(ok->rect().center());
            }
        }
        w.videoPending = view->VideoPending();
    });
    return w;
}

// Closes whatever a failed round left open, so that the test ends instead of hanging.
void CloseEverything()
{
    OnMain([] {
        for (QWidget *top : QApplication::topLevelWidgets())
            if (top->isVisible() && (qobject_cast<QMessageBox *>(top) || qobject_cast<mv::TFormVideo *>(top)))
                top->close();
    });
}

// Standard error of the whole process (the web engine's helpers included) into a file.
class StderrCapture {
public:
    StderrCapture() : FPath(testenv::makeDir("stderr") + "/capture.txt")
    {
        std::fflush(stderr);
        FSaved = dup(2);
        const int fd = open(FPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    // Restores standard error and returns what was written meanwhile.
    std::string Finish()
    {
        std::fflush(stderr);
        dup2(FSaved, 2);
        close(FSaved);
        std::ifstream in(FPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string FPath;
    int FSaved = -1;
};

enum class Dismiss { Return, Button };
enum class Close { WindowManager, Esc };

struct Fixture : testing::Test {
    testhttp::HttpServer server;
    std::shared_ptr<mv::IKernel> kernel;

    void SetUp() override
    {
        if (!g_noDesktop.empty())
            GTEST_FAIL() << "no X desktop: " << g_noDesktop;
        formstest::UseFreshHome("desktop");
        server.setAnswer("/video/zor_video.js",
                         testhttp::Answer::Ok(formstest::WordListScript(formstest::SampleWords()),
                                              "Tue, 01 Dec 2026 10:00:00 GMT"));
        server.setAnswer("/video/1001.mp4", testhttp::Answer::NotFound());
        kernel = mv::TKernel::Create(QString::fromStdString(server.baseUrl()));
        ASSERT_TRUE(kernel->GetSignWordsManager()->WaitForTaskCompleted(30000));
    }
};

} // namespace

// Three clicks on the same word, each failing: the box comes in front of the video window every
// time, the keyboard reaches it, and the link answers again once both are closed. Return or the
// box's button closes the box; the window manager's close or Esc closes the video window.
TEST_F(Fixture, EveryFailedDownloadShowsItsBoxInFrontHoweverTheWindowsWereClosed)
{
    struct Case {
        const char *name;
        Dismiss dismiss;
        Close close;
        bool serverStopped; // the video server refuses connections instead of answering 404
    };
    const Case cases[] = {
        {"404; Return; the window manager's close", Dismiss::Return, Close::WindowManager, false},
        {"404; Return; Esc", Dismiss::Return, Close::Esc, false},
        {"404; the box's button; the window manager's close", Dismiss::Button, Close::WindowManager, false},
        {"server stopped; the box's button; Esc", Dismiss::Button, Close::Esc, true},
    };
    xdesk::Desktop &desk = xdesk::Desktop::Get();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint16_t refused = testhttp::HttpServer::refusedPort();
        const std::string base = c.serverStopped ? "http://127.0.0.1:" + std::to_string(refused) : server.baseUrl();
        const QString url = QString::fromStdString(base + "/video/1001.mp4");
        // The cause the box begins with: the server's answer, or libcurl's text for the refusal.
        const QRegularExpression cause = c.serverStopped ? formstest::RefusedConnectionCause(refused)
                                                         : QRegularExpression(QStringLiteral("^HTTP/1\\.1 404 Not Found "));

        mv::TFormView view(nullptr);
        view.SetServerUrl(QString::fromStdString(base));
        view.Init(QStringLiteral("Hej og god morgen."), kernel);
        view.move(100, 60);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        ASSERT_TRUE(formstest::WaitForBody(view.WebBrowser(), [](const QString &b) { return b.contains("Hej"); }));
        const QVariantList xy =
            formstest::RunJs(view.WebBrowser(),
                             "(() => { const r = document.querySelector('a[href=\"file:///1001\"]')"
                             ".getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()")
                .toList();
        ASSERT_EQ(xy.size(), 2);
        QWidget *page = view.WebBrowser()->focusProxy() ? view.WebBrowser()->focusProxy() : view.WebBrowser();
        const QPoint link = page->mapToGlobal(QPoint(int(xy[0].toDouble()), int(xy[1].toDouble())));
        const xcb_window_t textWindow = xcb_window_t(view.winId());
        const std::size_t requestsBefore = server.requestCount();

        StderrCapture errors;
        std::atomic<bool> finished{false};
        std::thread user([&] {
            for (int round = 1; round <= 3; ++round) {
                SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
                // The user looks at the text window (the window manager has activated it).
                if (!WaitFor([&] { return desk.InputFocus() == textWindow; }, 10s)) {
                    ADD_FAILURE() << "the text window did not get the focus back";
                    break;
                }
                desk.Click(link);
                Windows w;
                if (!WaitFor([&] { w = Look(&view); return w.video && w.box && desk.InFront(w.box); }, 15s)) {
                    ADD_FAILURE() << "no message box in front within 15 s (video window "
                                  << (w.video ? "open" : "not open") << ", box "
                                  << (w.box ? (desk.InFront(w.box) ? "in front" : "covered") : "not shown") << ")";
                    CloseEverything();
                    break;
                }
                EXPECT_TRUE(w.boxText.endsWith(QLatin1Char(' ') + url)) << w.boxText.toStdString();
                EXPECT_TRUE(cause.match(w.boxText).hasMatch()) << w.boxText.toStdString();

                if (c.dismiss == Dismiss::Return) {
                    if (!WaitFor([&] { return desk.InputFocus() == w.box; }, 10s))
                        ADD_FAILURE() << "the box never got the keyboard";
                    desk.Key(xdesk::kReturn);
                } else {
                    desk.Click(w.okButton);
                }
                if (!WaitFor([&] { return Look(&view).box == 0; }, 10s)) {
                    ADD_FAILURE() << "the box did not close";
                    CloseEverything();
                    break;
                }

                if (c.close == Close::WindowManager) {
                    desk.SendClose(w.video);
                } else {
                    if (!WaitFor([&] { return desk.InputFocus() == w.video; }, 10s))
                        ADD_FAILURE() << "the video window did not get the keyboard back";
                    desk.Key(xdesk::kEscape);
                }
                if (!WaitFor([&] { const Windows now = Look(&view); return !now.video && !now.videoPending; }, 10s)) {
                    ADD_FAILURE() << "the video window did not close";
                    CloseEverything();
                    break;
                }
                if (!c.serverStopped) {
                    EXPECT_EQ(server.requestCount(), requestsBefore + std::size_t(round)) << "one download a click";
                }
            }
            finished = true;
        });
        const bool ended = QTest::qWaitFor([&] { return finished.load(); }, 120000);
        if (!ended)
            CloseEverything();
        user.join();
        const std::string written = errors.Finish();
        EXPECT_TRUE(ended);
        // A message that could not be shown would have gone to standard error.
        EXPECT_EQ(written.find(url.toStdString()), std::string::npos) << written;
        EXPECT_EQ(platform::PendingSynchronizeCount(), 0u);
        view.close();
    }
}
