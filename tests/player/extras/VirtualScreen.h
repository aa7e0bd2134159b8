#pragma once
// A virtual X screen for the screen capture tests and benchmark: an Xvfb server started on a
// display number it picks itself, and plain windows of solid colours painted on it with XCB.
#include <xcb/xcb.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace capture {

class VirtualScreen {
public:
    VirtualScreen() = default;
    VirtualScreen(const VirtualScreen &) = delete;
    VirtualScreen &operator=(const VirtualScreen &) = delete;
    ~VirtualScreen() { Stop(); }

    // Starts "Xvfb -screen 0 WxHxDepth" plus the extra arguments and connects to it; false with
    // the reason in why when no server can be had.
    bool Start(int width, int height, int depth, std::string &why,
               const std::vector<std::string> &extra = {})
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            why = "no pipe";
            return false;
        }
        // The write end, without close-on-exec, for the server to name its display.
        const int writeFd = fcntl(fds[1], F_DUPFD, 10);
        close(fds[1]);
        std::vector<std::string> words{"Xvfb",
                                       "-displayfd",
                                       std::to_string(writeFd),
                                       "-screen",
                                       "0",
                                       std::to_string(width) + "x" + std::to_string(height) +
                                           "x" + std::to_string(depth),
                                       "-nolisten",
                                       "tcp",
                                       "-noreset"};
        words.insert(words.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&FPid, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(writeFd);
        if (rc != 0) {
            close(fds[0]);
            FPid = 0;
            why = std::string("Xvfb cannot be started: ") + std::strerror(rc);
            return false;
        }
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (poll(&p, 1, 10000) > 0) {
            char c;
            const ssize_t n = read(fds[0], &c, 1);
            if (n <= 0 || c == '\n')
                break;
            number += c;
        }
        close(fds[0]);
        if (number.empty()) {
            why = "Xvfb did not start a display";
            Stop();
            return false;
        }
        FDisplay = ":" + number;
        FConn = xcb_connect(FDisplay.c_str(), nullptr);
        if (xcb_connection_has_error(FConn)) {
            why = "cannot connect to Xvfb on " + FDisplay;
            Stop();
            return false;
        }
        FScreen = xcb_setup_roots_iterator(xcb_get_setup(FConn)).data;
        return true;
    }

    // A started screen, or nullptr with the reason in why.
    static std::unique_ptr<VirtualScreen> StartOrNull(int width, int height, int depth,
                                                      std::string &why)
    {
        auto screen = std::make_unique<VirtualScreen>();
        if (!screen->Start(width, height, depth, why))
            return nullptr;
        return screen;
    }

    void Stop()
    {
        if (FConn) {
            xcb_disconnect(FConn);
            FConn = nullptr;
        }
        if (FPid > 0) {
            kill(FPid, SIGTERM);
            int status = 0;
            waitpid(FPid, &status, 0);
            FPid = 0;
        }
    }

    const std::string &Display() const { return FDisplay; }
    pid_t Pid() const { return FPid; }
    int Depth() const { return FScreen->root_depth; }

    // A mapped window of one colour (r, g, b) at (x, y), above the windows made before it.
    void Window(int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b)
    {
        const xcb_window_t win = xcb_generate_id(FConn);
        const uint32_t values[] = {PixelOf(r, g, b), 1};
        xcb_create_window(FConn, XCB_COPY_FROM_PARENT, win, FScreen->root, int16_t(x), int16_t(y),
                          uint16_t(w), uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          FScreen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                          values);
        xcb_map_window(FConn, win);
        Sync();
    }

    // Waits until the server has handled every request so far (the windows are painted).
    void Sync()
    {
        free(xcb_get_input_focus_reply(FConn, xcb_get_input_focus(FConn), nullptr));
    }

private:
    // The screen's pixel value for a colour: 8 bits per channel at depth 24, 5-6-5 at depth 16.
    uint32_t PixelOf(uint8_t r, uint8_t g, uint8_t b) const
    {
        if (FScreen->root_depth == 16)
            return uint32_t(r >> 3) << 11 | uint32_t(g >> 2) << 5 | uint32_t(b >> 3);
        return uint32_t(r) << 16 | uint32_t(g) << 8 | b;
    }

    pid_t FPid = 0;
    std::string FDisplay;
    xcb_connection_t *FConn = nullptr;
    xcb_screen_t *FScreen = nullptr;
};

// Sets an environment variable for a scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : FName(name)
    {
        if (const char *old = std::getenv(name)) {
            FHad = true;
            FOld = old;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (FHad)
            setenv(FName.c_str(), FOld.c_str(), 1);
        else
            unsetenv(FName.c_str());
    }

private:
    std::string FName, FOld;
    bool FHad = false;
};

} // namespace capture
