// The real program binary on a virtual X display (Xvfb), closed the way a window manager closes a
// window (a WM_DELETE_WINDOW client message): with a settings file that cannot be read it starts,
// shows its main window, says why on stderr, and ends with exit code 0.
#include "TestEnv.h"
#include "VirtualScreen.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t countOf(const std::string &text, const std::string &part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// A client of the virtual display that looks at the program's windows as a window manager does.
class XClient
{
public:
    explicit XClient(const std::string &display) : FConn(xcb_connect(display.c_str(), nullptr))
    {
        if (!xcb_connection_has_error(FConn))
            FRoot = xcb_setup_roots_iterator(xcb_get_setup(FConn)).data->root;
    }
    ~XClient() { xcb_disconnect(FConn); }
    XClient(const XClient &) = delete;
    XClient &operator=(const XClient &) = delete;

    bool Connected() const { return FRoot != 0; }

    // A viewable top-level window whose title is `title`.
    std::optional<xcb_window_t> FindViewable(const std::string &title)
    {
        std::optional<xcb_window_t> found;
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(FConn, xcb_query_tree(FConn, FRoot), nullptr);
        if (!tree)
            return found;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            xcb_get_window_attributes_reply_t *attrs =
                xcb_get_window_attributes_reply(FConn, xcb_get_window_attributes(FConn, children[i]), nullptr);
            const bool viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
            free(attrs);
            if (viewable && Title(children[i]) == title)
                found = children[i];
        }
        free(tree);
        return found;
    }

    // What a window manager sends when the user closes a window.
    void SendDeleteWindow(xcb_window_t window)
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = Atom("WM_PROTOCOLS");
        event.data.data32[0] = Atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(FConn, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
        xcb_flush(FConn);
    }

private:
    xcb_atom_t Atom(const char *name)
    {
        xcb_intern_atom_reply_t *reply =
            xcb_intern_atom_reply(FConn, xcb_intern_atom(FConn, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return atom;
    }

    std::string Title(xcb_window_t window)
    {
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            FConn, xcb_get_property(FConn, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
        std::string title;
        if (reply)
            title.assign(static_cast<const char *>(xcb_get_property_value(reply)),
                         std::size_t(xcb_get_property_value_length(reply)));
        free(reply);
        return title;
    }

    xcb_connection_t *FConn;
    xcb_window_t FRoot = 0;
};

// The program, started with an environment of its own and its stderr in a file.
class Program
{
public:
    Program(const std::vector<std::string> &env, const std::string &stderrPath)
    {
        std::string path = ORVALEN_TEST_PROGRAM;
        std::vector<char *> argv{path.data(), nullptr};
        std::vector<std::string> envCopy = env;
        std::vector<char *> envp;
        for (std::string &e : envCopy)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&FPid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            FPid = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program()
    {
        if (FPid > 0 && !FStatus) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    bool Started() const { return FPid > 0; }
    // The wait status once it has ended, checked without blocking.
    std::optional<int> Status()
    {
        int status = 0;
        if (!FStatus && FPid > 0 && waitpid(FPid, &status, WNOHANG) == FPid)
            FStatus = status;
        return FStatus;
    }

private:
    pid_t FPid = 0;
    std::optional<int> FStatus;
};

} // namespace

TEST(Program, SettingsFileThatIsAFolderStartsWithDefaultsAndEndsWithExitCodeZero)
{
    capture::VirtualScreen screen;
    std::string why;
    ASSERT_TRUE(screen.Start(1024, 768, 24, why)) << why;
    XClient x(screen.Display());
    ASSERT_TRUE(x.Connected());

    const std::string home = testenv::makeDir("program-home");
    const std::string ini = home + "/.mirvo/mirvo.ini";
    std::filesystem::create_directories(ini);
    const std::string errPath = testenv::makeDir("program") + "/stderr.txt";

    // The test's headless environment, but on the virtual display instead of the offscreen one.
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0)
            // The web engine library deletes one of its own objects through a base of another
            // size when a page goes; that one check is off in the program as in the form tests.
            env.push_back(entry + ":new_delete_type_mismatch=0");
        else if (entry.rfind("QT_QPA_PLATFORM=", 0) != 0 && entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("HOME=", 0) != 0)
            env.push_back(entry);
    }
    env.push_back("QT_QPA_PLATFORM=xcb");
    env.push_back("DISPLAY=" + screen.Display());
    env.push_back("HOME=" + home);

    Program program(env, errPath);
    ASSERT_TRUE(program.Started()) << "cannot start " << ORVALEN_TEST_PROGRAM;
    std::optional<xcb_window_t> mainWindow;
    const bool shown = testenv::WaitFor([&] { return program.Status() || (mainWindow = x.FindViewable("Orvalen")); }, 60s);
    ASSERT_TRUE(shown && mainWindow) << "the main window did not show; stderr:\n" << readFile(errPath);
    // Let it settle (the web engine starts once the window is shown), then close it.
    std::this_thread::sleep_for(1s);
    ASSERT_FALSE(program.Status()) << "the program ended by itself; stderr:\n" << readFile(errPath);
    x.SendDeleteWindow(*mainWindow);

    ASSERT_TRUE(testenv::WaitFor([&] { return program.Status().has_value(); }, 60s)) << "the program did not end";
    const int status = *program.Status();
    const std::string err = readFile(errPath);
    std::printf("the program's stderr:\n%s", err.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "; stderr:\n" << err;
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    EXPECT_EQ(countOf(err, "settings were not read"), 1u) << err;
    EXPECT_EQ(countOf(err, ini), 1u) << err;
    EXPECT_NE(err.find("directory"), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::is_directory(ini)) << "the folder is left as it was";
}
