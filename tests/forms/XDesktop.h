#pragma once
// A desktop on a real X server for tests of what the user sees: Xvfb, a small window manager,
// and the user's hands through the XTEST extension.
//
// The window manager behaves as the common ones do where it matters here: it keeps windows that
// ask to stay on top (_NET_WM_STATE_ABOVE / _STAYS_ON_TOP), and the dialogs that belong to them
// (WM_TRANSIENT_FOR), above all others; it activates a window (gives it the keyboard focus) a
// moment after the window was mapped or asked for it (_NET_ACTIVE_WINDOW), as a real one does
// after its own round trips; and when the focused window goes, it gives the focus to the window
// the gone one belonged to. It does not reparent, so a window's position on the screen is its
// position in the root window.
//
//   xdesk::Desktop &d = xdesk::Desktop::Get();      // started by the program's qtPlatform()
//   d.Click({120, 80});                             // moves the pointer there and clicks
//   d.Key(xdesk::kReturn);
//   d.SendClose(window);                            // WM_DELETE_WINDOW, as a title bar's close
//   d.InFront(window);                              // mapped and covered by nothing
#include <xcb/xcb.h>

#include <QPoint>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace xdesk {

inline constexpr std::uint32_t kReturn = 0xff0d;
inline constexpr std::uint32_t kEscape = 0xff1b;

class Desktop {
public:
    // The one desktop of the test program (empty until Start).
    static Desktop &Get();

    // Starts Xvfb and the window manager; false with the reason in why. `activationDelay` is how
    // long the window manager takes to activate a window.
    bool Start(std::chrono::milliseconds activationDelay, std::string &why);
    bool Started() const { return FConn != nullptr; }
    const std::string &Display() const { return FDisplay; }

    // Input as from a mouse and a keyboard (XTEST): the X server routes it as it routes a user's.
    void Click(QPoint rootPos);
    void Key(std::uint32_t keysym);
    // The window manager's request to close a window (a WM_DELETE_WINDOW client message).
    void SendClose(xcb_window_t window);

    // The window with the keyboard focus.
    xcb_window_t InputFocus();
    // True when `window` is viewable and no viewable window above it overlaps it.
    bool InFront(xcb_window_t window);

    ~Desktop();

private:
    Desktop() = default;
    struct Wm;
    void FakeInput(std::uint8_t type, std::uint8_t detail, QPoint rootPos);
    std::uint8_t KeyCode(std::uint32_t keysym);

    std::string FDisplay;
    struct Server;
    std::unique_ptr<Server> FServer;
    std::unique_ptr<Wm> FWm;
    std::mutex FLock; // the test's own connection, used from any thread
    xcb_connection_t *FConn = nullptr;
    xcb_window_t FRoot = 0;
};

} // namespace xdesk
