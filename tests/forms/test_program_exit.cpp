// The end of the program as its user meets it on a real X display (Xvfb): a word's video is
// still coming from a server that has stalled when the windows are closed the way a window
// manager closes them, or when a termination signal comes; the process must be gone at once,
// and its temporary folder with it.
//
// The program runs in a child process (this test program again, on the X11 platform), so that
// its whole end counts, up to the last background thread joined before the process exits.
#include <gtest/gtest.h>

#include "FormsTestSupport.h"
#include "HttpTestServer.h"
#include "TestEnv.h"
#include "VirtualScreen.h"

#include "forms/FormMain.h"
#include "forms/FormVideo.h"
#include "forms/FormView.h"
#include "forms/Program.h"
#include "forms/WebBrowserEx.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using formstest::ModalWatcher;

namespace {

const char *kChildFilter = "ProgramExit.DISABLED_Child";
const char *kLinePrefix = "@child ";

// ---- the child: the program, driven as a user drives it ------------------------------------

void Say(const std::string &line)
{
    std::printf("%s%s\n", kLinePrefix, line.c_str());
    std::fflush(stdout);
}

// What the child is doing, for the report of a failure.
void Note(const char *what)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::fprintf(stderr, "child %lld: %s\n", static_cast<long long>(ms), what);
}

// Sends WM_DELETE_WINDOW to the window through the X server, as a window manager does when the
// window's close button is pressed.
void SendDeleteWindow(WId window)
{
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    const auto atom = [c](const char *name) {
        xcb_intern_atom_reply_t *r =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_NONE);
        std::free(r);
        return a;
    };
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = xcb_window_t(window);
    ev.type = atom("WM_PROTOCOLS");
    ev.data.data32[0] = atom("WM_DELETE_WINDOW");
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, ev.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&ev));
    // A round trip before hanging up: the server may drop requests it has not read yet when
    // the connection closes.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

// Closes the window as a window manager does and waits until it has gone from the screen.
bool CloseLikeAWindowManager(QWidget *window)
{
    const QPointer<QWidget> w(window);
    SendDeleteWindow(w->winId());
    if (QTest::qWaitFor([&] { return !w || !w->isVisible(); }, 10000))
        return true;
    Say(std::string("failed: the window manager's close did not close ") + window->metaObject()->className());
    return false;
}

// True once the video of wordId has begun to arrive in the temporary folder.
bool DownloadUnderWay(const QString &tempFolder, const QString &wordId)
{
    for (const QFileInfo &f : QDir(tempFolder).entryInfoList({wordId + "-*.mp4"}, QDir::Files))
        if (f.size() > 0)
            return true;
    return false;
}

// Modes: "close" closes the video, text and main windows in turn; "term" waits with the video
// window open for a termination signal; "term-press" presses the button (which fetches the
// missing word list again and waits for it) and waits for the signal there.
void DriveProgram(const std::string &mode)
{
    mv::TFormMain *main = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *m = qobject_cast<mv::TFormMain *>(w))
            main = m;
    if (!main || !QTest::qWaitForWindowExposed(main, 20000)) {
        Say("failed: the main window did not show");
        QCoreApplication::exit(90);
        return;
    }
    const QString temp = main->Kernel()->GetConfig().TempFilePath;
    Say("temp " + temp.toStdString());
    if (mode == "term-press") {
        Say("ready");
        main->btInsertText->click();
        Note("the press has ended");
        return;
    }
    auto views = ModalWatcher::For<mv::TFormView>([&](mv::TFormView *view) {
        if (!formstest::WaitForBody(view->WebBrowser(), [](const QString &b) { return b.contains("kaffe"); })) {
            Say("failed: the text window shows no text");
            return;
        }
        Note("the text window shows the text");
        auto videos = ModalWatcher::For<mv::TFormVideo>([&](mv::TFormVideo *video) {
            Note("the video window is open");
            if (!QTest::qWaitForWindowExposed(video, 20000) ||
                !QTest::qWaitFor([&] { return DownloadUnderWay(temp, "1003"); }, 20000)) {
                Say("failed: no download under way");
                return;
            }
            if (mode == "term") {
                Say("ready");
                return;
            }
            Note("closing the video window");
            CloseLikeAWindowManager(video);
        });
        if (!formstest::ClickLink(view->WebBrowser(), "file:///1003")) {
            Say("failed: no link to click");
            return;
        }
        // With "term" the signal ends the video window's modal loop and every one below it.
        if (!QTest::qWaitFor([&] { return videos->Seen() == 1 && !view->VideoPending(); }, 60000))
            Say("failed: the video window did not close");
        if (mode == "close") {
            Note("closing the text window");
            CloseLikeAWindowManager(view);
        }
    });
    // Returns once the text window has closed.
    main->btInsertText->click();
    Note("the press has ended");
    if (mode == "close") {
        if (!QTest::qWaitForWindowExposed(main, 20000))
            Say("failed: the main window did not come back");
        if (CloseLikeAWindowManager(main))
            Say("closed");
    }
}

// Runs only as the child that the test below starts.
TEST(ProgramExit, DISABLED_Child)
{
    const char *mode = std::getenv("ORVALEN_EXIT_MODE");
    const char *server = std::getenv("ORVALEN_EXIT_SERVER");
    const char *tmp = std::getenv("ORVALEN_EXIT_TMP");
    ASSERT_TRUE(mode && server && tmp);
    setenv("TMP", tmp, 1); // the program makes its temporary folder below this one
    QGuiApplication::clipboard()->setText(QStringLiteral("Hej! God morgen, jeg drikker kaffe."));
    QTimer::singleShot(0, [m = std::string(mode)] { DriveProgram(m); });

    const int code = mv::RunProgram(QString::fromUtf8(server));
    Note("the program's event loop has ended");
    Say("code " + std::to_string(code));
}

// ---- the parent: starts the child and watches it end ---------------------------------------

class ChildProgram {
public:
    ChildProgram(const std::string &display, const std::string &mode, const std::string &server,
                 const std::string &tmp, const std::string &errFile)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe");
        FOut = fds[0];
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e)
            env.emplace_back(*e);
        env.push_back("DISPLAY=" + display);
        env.push_back("ORVALEN_EXIT_MODE=" + mode);
        env.push_back("ORVALEN_EXIT_SERVER=" + server);
        env.push_back("ORVALEN_EXIT_TMP=" + tmp);
        std::vector<std::string> args{"/proc/self/exe", "-platform", "xcb", "--gtest_also_run_disabled_tests",
                                      std::string("--gtest_filter=") + kChildFilter};
        std::vector<char *> argv, envp;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int rc = posix_spawn(&FPid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0)
            throw std::runtime_error(std::string("cannot start the child: ") + std::strerror(rc));
    }
    ~ChildProgram()
    {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
        ::close(FOut);
    }

    pid_t Pid() const { return FPid; }

    // The child's next line of ours (without the prefix), or "" at its end or after timeout.
    std::string NextLine(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (std::size_t nl; (nl = FBuffer.find('\n')) != std::string::npos;) {
                const std::string line = FBuffer.substr(0, nl);
                FBuffer.erase(0, nl + 1);
                if (line.rfind(kLinePrefix, 0) == 0)
                    return line.substr(std::strlen(kLinePrefix));
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms)
                return {};
            pollfd p{FOut, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0)
                return {};
            char buf[4096];
            const ssize_t n = ::read(FOut, buf, sizeof buf);
            if (n <= 0)
                return {};
            FBuffer.append(buf, std::size_t(n));
        }
    }

    // Waits up to `limit` for the process to end; its wait status, or nullopt while it runs.
    std::optional<int> WaitForEnd(std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            int status = 0;
            if (::waitpid(FPid, &status, WNOHANG) == FPid) {
                FPid = 0;
                return status;
            }
            std::this_thread::sleep_for(2ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }

private:
    pid_t FPid = 0;
    int FOut = -1;
    std::string FBuffer;
};

std::string ReadFile(const std::string &path)
{
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

} // namespace

// A stalled download (the server sent the headers and a little of the video, then nothing, or
// nothing at all for the word list) must not keep the program alive once the user has closed
// it: closing the last window or SIGTERM ends the process within 2 s (the transfer's own
// time-out is 30 s), and the temporary folder with the partial video is gone.
TEST(ProgramExit, AStalledDownloadDoesNotHoldUpTheEnd)
{
    capture::VirtualScreen screen;
    std::string why;
    ASSERT_TRUE(screen.Start(1280, 800, 24, why)) << why;

    const struct {
        const char *name;
        const char *mode;
        // The first word-list request gets 404 and the second, which only the press makes (the
        // list is missing), stalls; else the list comes and the video stalls.
        bool listStalls;
        int expectedCode; // of the program's event loop
    } cases[] = {
        {"windows closed by the window manager while the video downloads", "close", false, 0},
        {"SIGTERM while the video downloads", "term", false, 128 + SIGTERM},
        {"SIGTERM while the press waits for the word list", "term-press", true, 128 + SIGTERM},
    };
    int serial = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testhttp::HttpServer server;
        const std::string list = formstest::WordListScript(formstest::SampleWords());
        testhttp::Answer video = testhttp::Answer::Ok(std::string(200000, 'v'));
        video.stallAfter = 2000;
        if (c.listStalls) {
            auto listRequests = std::make_shared<std::atomic<int>>(0);
            server.setHandler([listRequests](const testhttp::Request &r) {
                if (r.target != "/video/zor_video.js")
                    return testhttp::Answer::NotFound();
                return listRequests->fetch_add(1) == 0 ? testhttp::Answer::NotFound() : testhttp::Answer::Stall();
            });
        } else {
            server.setAnswer("/video/zor_video.js", testhttp::Answer::Ok(list, "Tue, 01 Dec 2026 10:00:00 GMT"));
            server.setAnswer("/video/1003.mp4", video);
        }
        const std::string tmp = testenv::makeDir("exit-tmp-" + std::to_string(++serial));
        const std::string errFile = testenv::makeDir("exit-logs") + "/child-" + std::to_string(serial) + ".txt";

        ChildProgram child(screen.Display(), c.mode, server.baseUrl(), tmp, errFile);
        std::string temp, line;
        while ((line = child.NextLine(120s)).rfind("temp ", 0) == 0 && temp.empty())
            temp = line.substr(5);
        ASSERT_FALSE(temp.empty()) << ReadFile(errFile);
        const std::string awaited = std::string(c.mode) == "close" ? "closed" : "ready";
        ASSERT_EQ(line, awaited) << ReadFile(errFile);
        if (awaited == "ready") {
            // The stalled request has arrived: the video's download is under way, or the press has
            // asked for the word list again and waits for it.
            const std::string stalled = c.listStalls ? "/video/zor_video.js" : "/video/1003.mp4";
            ASSERT_TRUE(server.waitForRequests(2, 20s)) << ReadFile(errFile);
            const std::vector<testhttp::Request> requests = server.requests();
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_EQ(requests[0].target, "/video/zor_video.js");
            EXPECT_EQ(requests[1].target, stalled);
            ::kill(child.Pid(), SIGTERM);
        }
        const auto start = std::chrono::steady_clock::now();
        const std::optional<int> status = child.WaitForEnd(45s);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(status.has_value()) << "the program still runs 45 s after its end began\n" << ReadFile(errFile);
        std::printf("%s: the process ended %lld ms after its end began\n", c.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n"
                                                                      << ReadFile(errFile);
        EXPECT_EQ(child.NextLine(2s), "code " + std::to_string(c.expectedCode));
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(temp))) << "the temporary folder is removed";
        EXPECT_TRUE(QDir(QString::fromStdString(tmp)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
        EXPECT_TRUE(server.waitForAbandonedStalls(1, 5s)) << "the stalled transfer was cut";
    }
}
