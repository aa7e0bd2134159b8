/*
 * Runs a small X desktop for window tests. It has a virtual screen, a minimal window manager on
 * its own connection and thread, and a second connection that injects pointer and key input
 * through XTEST and inspects focus and stacking. Start must run first and in its order: the window
 * manager claims the root and announces its features before any client connects, and the check for
 * XTEST comes last. The window manager keeps managed windows in a bottom-to-top list and lifts
 * windows marked above or stays-on-top, with their transients, over the rest. It gives the focus
 * to a mapped or activated window only after the configured delay. The public input and query
 * calls share FLock, so several test threads may call them.
 */
#include "XDesktop.h"

#include "VirtualScreen.h"

#include <xcb/xcbext.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

namespace xdesk {

namespace {

xcb_atom_t Atom(xcb_connection_t *c, const char *name)
{
    // The server is asked for the atom of name and creates it if it does not exist yet
    // (only_if_exists is 0); a failed reply gives XCB_ATOM_NONE.
    xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(r);
    return atom;
}

std::vector<std::uint32_t> Property32(xcb_connection_t *c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type)
{
    std::vector<std::uint32_t> values;
    // Up to 64 items of 32 bits are read. A missing property, another type or another item format
    // gives an empty list.
    xcb_get_property_reply_t *r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, 64), nullptr);
    if (r && r->format == 32) {
        const auto *v = static_cast<const std::uint32_t *>(xcb_get_property_value(r));
        values.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    free(r);
    return values;
}

} // namespace

struct Desktop::Server {
    capture::VirtualScreen screen;
};

// The window manager: its own connection and thread.
struct Desktop::Wm {
    xcb_connection_t *c = nullptr;
    xcb_window_t root = 0;
    // How long a window waits, after it is mapped or asks for activation, before it gets the
    // focus.
    std::chrono::milliseconds delay{0};
    // An eventfd that Stop writes to wake the thread's poll and end Run.
    int stopFd = -1;
    std::thread thread;

    xcb_atom_t wmState = 0, netWmState = 0, above = 0, staysOnTop = 0, activeWindow = 0;

    std::vector<xcb_window_t> stack; // managed, mapped windows, bottom to top
    // The _NET_WM_STATE atoms of each window, read at map and changed by client messages.
    std::map<xcb_window_t, std::set<xcb_atom_t>> states;
    // WM_TRANSIENT_FOR of each window that had it set at map; it lifts a window's dialogs into its
    // owner's layer.
    std::map<xcb_window_t, xcb_window_t> transientFor;
    std::map<xcb_window_t, std::chrono::steady_clock::time_point> activations; // due times
    // The window last given the focus, 0 for none.
    xcb_window_t focused = 0;

    // Run and Handle use c and the atoms without locking, so these are set only here, before the
    // thread starts.
    bool Start(const std::string &display, std::string &why)
    {
        c = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c)) {
            why = "the window manager cannot connect to " + display;
            return false;
        }
        root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        // Only one client can select substructure redirect on the root, so an error here means
        // another window manager holds it.
        if (xcb_generic_error_t *e = xcb_request_check(
                c, xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &mask))) {
            free(e);
            why = "another window manager runs on " + display;
            return false;
        }
        wmState = Atom(c, "WM_STATE");
        netWmState = Atom(c, "_NET_WM_STATE");
        above = Atom(c, "_NET_WM_STATE_ABOVE");
        staysOnTop = Atom(c, "_NET_WM_STATE_STAYS_ON_TOP");
        activeWindow = Atom(c, "_NET_ACTIVE_WINDOW");
        // What it supports, announced before any client looks (Qt reads it at its start).
        const xcb_window_t check = xcb_generate_id(c);
        // An off-screen 1x1 input-only window serves as the check window. Its id goes on both the
        // root and itself, with a name, as the EWMH check requires.
        xcb_create_window(c, XCB_COPY_FROM_PARENT, check, root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        const xcb_atom_t checkAtom = Atom(c, "_NET_SUPPORTING_WM_CHECK");
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, checkAtom, XCB_ATOM_WINDOW, 32, 1, &check);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, check, checkAtom, XCB_ATOM_WINDOW, 32, 1, &check);
        const char name[] = "test-wm";
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, check, Atom(c, "_NET_WM_NAME"), Atom(c, "UTF8_STRING"), 8,
                            sizeof name - 1, name);
        const xcb_atom_t supported[] = {activeWindow, netWmState, above, staysOnTop, checkAtom};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, Atom(c, "_NET_SUPPORTED"), XCB_ATOM_ATOM, 32,
                            sizeof supported / sizeof supported[0], supported);
        xcb_flush(c);
        // The eventfd exists before the thread starts, so Stop can always wake it.
        stopFd = eventfd(0, EFD_CLOEXEC);
        thread = std::thread([this] { Run(); });
        return true;
    }

    void Stop()
    {
        // Writing 1 makes the thread's poll return with the stop fd readable, and Run returns. The
        // join waits for that before the connection closes under the thread.
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            (void)!write(stopFd, &one, sizeof one);
            thread.join();
        }
        if (stopFd >= 0)
            close(stopFd);
        if (c)
            xcb_disconnect(c);
        c = nullptr;
    }

    bool Managed(xcb_window_t w) const { return std::find(stack.begin(), stack.end(), w) != stack.end(); }

    // Windows that stay on top, and the windows that belong to one of them.
    bool OnTop(xcb_window_t w, int depth = 0) const
    {
        // The depth bound ends the walk along transient links, so a cycle of windows transient for
        // each other counts as not on top.
        if (depth > 8)
            return false;
        if (auto s = states.find(w); s != states.end() && (s->second.count(above) || s->second.count(staysOnTop)))
            return true;
        auto t = transientFor.find(w);
        // A transient counts only while its owner is managed, so a dialog of a gone window drops
        // back to the normal layer.
        return t != transientFor.end() && Managed(t->second) && OnTop(t->second, depth + 1);
    }

    void Restack()
    {
        // The stable partition moves on-top windows after the others and keeps each layer's order;
        // stack [t, a, b] with t on top becomes [a, b, t]. Then each window is placed directly
        // above the one before it, the first above all siblings, so the server's order ends equal
        // to stack.
        std::stable_partition(stack.begin(), stack.end(), [this](xcb_window_t w) { return !OnTop(w); });
        for (std::size_t i = 0; i < stack.size(); ++i) {
            if (i == 0) {
                const std::uint32_t v[] = {XCB_STACK_MODE_ABOVE};
                xcb_configure_window(c, stack[i], XCB_CONFIG_WINDOW_STACK_MODE, v);
            } else {
                const std::uint32_t v[] = {stack[i - 1], XCB_STACK_MODE_ABOVE};
                xcb_configure_window(c, stack[i], XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, v);
            }
        }
    }

    void Focus(xcb_window_t w)
    {
        focused = w;
        // With no window the focus goes to PointerRoot. _NET_ACTIVE_WINDOW on the root is set to
        // the same window, 0 for none.
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w ? w : xcb_window_t(XCB_INPUT_FOCUS_POINTER_ROOT),
                            XCB_CURRENT_TIME);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, activeWindow, XCB_ATOM_WINDOW, 32, 1, &w);
    }

    void Forget(xcb_window_t w)
    {
        if (!Managed(w))
            return;
        // Every record of the window goes, including a pending activation, so a window unmapped
        // before its delay passed never gets the focus.
        stack.erase(std::find(stack.begin(), stack.end(), w));
        activations.erase(w);
        // The owner is read before transientFor is erased, since the focus step below needs it.
        const xcb_window_t owner = transientFor.count(w) ? transientFor[w] : 0;
        states.erase(w);
        transientFor.erase(w);
        if (focused == w) // the focus goes back to the window the gone one belonged to
            Focus(Managed(owner) ? owner : (stack.empty() ? 0 : stack.back()));
        Restack();
    }

    void Handle(xcb_generic_event_t *ev)
    {
        const auto now = std::chrono::steady_clock::now();
        // The high bit marks events sent with SendEvent; masking it handles them like real ones.
        switch (ev->response_type & 0x7f) {
        case XCB_MAP_REQUEST: {
            const xcb_window_t w = reinterpret_cast<xcb_map_request_event_t *>(ev)->window;
            // State and owner are read from the window's properties once, when it asks to be
            // mapped. After that, only state changes sent as client messages are followed.
            const auto st = Property32(c, w, netWmState, XCB_ATOM_ATOM);
            states[w] = std::set<xcb_atom_t>(st.begin(), st.end());
            const auto t = Property32(c, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
            if (!t.empty())
                transientFor[w] = t[0];
            // A window already managed keeps its place in the stack.
            if (!Managed(w))
                stack.push_back(w);
            // Stacked before it is mapped: it never shows anywhere but where it belongs.
            Restack();
            // WM_STATE is set to NormalState (1) with no icon window.
            const std::uint32_t normal[] = {1, XCB_NONE};
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, wmState, wmState, 32, 2, normal);
            xcb_map_window(c, w);
            // The focus comes later, in Run, once the delay has passed; a new map replaces a
            // pending due time.
            activations[w] = now + delay;
            break;
        }
        case XCB_CONFIGURE_REQUEST: {
            const auto *e = reinterpret_cast<xcb_configure_request_event_t *>(ev);
            std::vector<std::uint32_t> values;
            std::uint16_t mask = 0;
            // Only the geometry fields the client asked for are passed on. The values are pushed
            // in ascending mask-bit order, the order X expects them in.
            const auto add = [&](std::uint16_t bit, std::uint32_t v) {
                if (e->value_mask & bit) {
                    mask |= bit;
                    values.push_back(v);
                }
            };
            // Coordinates are signed 16-bit; widening through int32 keeps a negative x as its
            // 32-bit two's complement.
            add(XCB_CONFIG_WINDOW_X, std::uint32_t(std::int32_t(e->x)));
            add(XCB_CONFIG_WINDOW_Y, std::uint32_t(std::int32_t(e->y)));
            add(XCB_CONFIG_WINDOW_WIDTH, e->width);
            add(XCB_CONFIG_WINDOW_HEIGHT, e->height);
            add(XCB_CONFIG_WINDOW_BORDER_WIDTH, e->border_width);
            if (mask)
                xcb_configure_window(c, e->window, mask, values.data());
            // Any stack-mode request is taken as a raise to the top of the window's layer; the
            // sibling and mode asked for are not used.
            if ((e->value_mask & XCB_CONFIG_WINDOW_STACK_MODE) && Managed(e->window)) {
                // A raise, within the window's own layer.
                stack.erase(std::find(stack.begin(), stack.end(), e->window));
                stack.push_back(e->window);
                Restack();
            }
            break;
        }
        case XCB_UNMAP_NOTIFY:
            Forget(reinterpret_cast<xcb_unmap_notify_event_t *>(ev)->window);
            break;
        case XCB_DESTROY_NOTIFY:
            Forget(reinterpret_cast<xcb_destroy_notify_event_t *>(ev)->window);
            break;
        case XCB_CLIENT_MESSAGE: {
            const auto *e = reinterpret_cast<xcb_client_message_event_t *>(ev);
            // An activation request only schedules the focus when none is pending, so repeated
            // requests do not push the due time further out.
            if (e->type == activeWindow && Managed(e->window)) {
                if (!activations.count(e->window))
                    activations[e->window] = now + delay;
            } else if (e->type == netWmState && Managed(e->window)) {
                auto &s = states[e->window];
                // data32[1] and data32[2] name up to two states; data32[0] is the action, where 1
                // adds, 2 toggles and anything else removes.
                for (int i = 1; i <= 2; ++i) {
                    const xcb_atom_t a = e->data.data32[i];
                    if (!a)
                        continue;
                    const std::uint32_t action = e->data.data32[0];
                    if (action == 1 || (action == 2 && !s.count(a)))
                        s.insert(a);
                    else
                        s.erase(a);
                }
                Restack();
            }
            break;
        }
        default:
            break;
        }
    }

    void Run()
    {
        const int fd = xcb_get_file_descriptor(c);
        for (;;) {
            // Run wakes at least every 100 ms; a due time closer than that shortens the wait.
            int timeoutMs = 100;
            const auto now = std::chrono::steady_clock::now();
            for (auto it = activations.begin(); it != activations.end();) {
                // A due activation gives the focus if the window is still managed, and is dropped
                // either way.
                if (it->second <= now) {
                    if (Managed(it->first))
                        Focus(it->first);
                    it = activations.erase(it);
                } else {
                    // One millisecond is added so the wait does not end just before the due time:
                    // a due time 2.4 ms away truncates to 2 and waits 3.
                    timeoutMs = std::min<int>(
                        timeoutMs,
                        int(std::chrono::duration_cast<std::chrono::milliseconds>(it->second - now).count()) + 1);
                    ++it;
                }
            }
            // Requests made by Focus and Handle go out before the thread sleeps.
            xcb_flush(c);
            pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            // A failed poll, such as one broken by a signal, just starts the loop again.
            if (poll(fds, 2, timeoutMs) < 0)
                continue;
            // A stop request ends the thread even when X events are waiting.
            if (fds[1].revents)
                return;
            while (xcb_generic_event_t *ev = xcb_poll_for_event(c)) {
                Handle(ev);
                free(ev);
            }
            // A broken connection ends the thread, since no more events can arrive on it.
            if (xcb_connection_has_error(c))
                return;
        }
    }
};

Desktop &Desktop::Get()
{
    // One desktop per process, made on first use and destroyed at exit, when its destructor stops
    // the window manager.
    static Desktop desktop;
    return desktop;
}

bool Desktop::Start(std::chrono::milliseconds activationDelay, std::string &why)
{
    FServer = std::make_unique<Server>();
    // The screen is 1280x800 at depth 24; on failure, why holds the screen's reason.
    if (!FServer->screen.Start(1280, 800, 24, why))
        return false;
    FDisplay = FServer->screen.Display();
    // The window manager must be in place before this connection or any application window exists.
    FWm = std::make_unique<Wm>();
    FWm->delay = activationDelay;
    if (!FWm->Start(FDisplay, why))
        return false;
    // A connection of its own for input and queries, separate from the one the window manager's
    // thread uses alone.
    FConn = xcb_connect(FDisplay.c_str(), nullptr);
    if (xcb_connection_has_error(FConn)) {
        why = "cannot connect to " + FDisplay;
        FConn = nullptr;
        return false;
    }
    FRoot = xcb_setup_roots_iterator(xcb_get_setup(FConn)).data->root;
    static xcb_extension_t xtest = {"XTEST", 0};
    const xcb_query_extension_reply_t *ext = xcb_get_extension_data(FConn, &xtest);
    // Only whether the server has XTEST is checked, not its version.
    if (!ext || !ext->present) {
        why = "the X server has no XTEST extension";
        return false;
    }
    return true;
}

Desktop::~Desktop()
{
    // The window manager stops first, joining its thread, and then the input connection closes.
    if (FWm)
        FWm->Stop();
    if (FConn)
        xcb_disconnect(FConn);
}

// Sends one XTEST FakeInput event. type is the core event code and detail the button or keycode;
// rootPos matters for motion. A time of 0 means the current time.
void Desktop::FakeInput(std::uint8_t type, std::uint8_t detail, QPoint rootPos)
{
    // The XTEST FakeInput request, sent through the extension's opcode; XCB fills in the major
    // opcode and the length.
    struct [[gnu::packed]] Request {
        std::uint8_t major, minor;
        std::uint16_t length;
        std::uint8_t type, detail;
        std::uint16_t pad0;
        std::uint32_t time;
        xcb_window_t root;
        std::uint8_t pad1[8];
        std::int16_t rootX, rootY;
        std::uint8_t pad2[7];
        std::uint8_t deviceId;
    } request{};
    // The request is 36 bytes, nine 32-bit units; packing keeps each field at its protocol offset.
    static_assert(sizeof(Request) == 36);
    request.type = type;
    request.detail = detail;
    request.root = FRoot;
    request.rootX = std::int16_t(rootPos.x());
    request.rootY = std::int16_t(rootPos.y());
    static xcb_extension_t xtest = {"XTEST", 0};
    // The fields are one iovec, the extension, minor opcode 2, and a flag that the request has no
    // reply.
    xcb_protocol_request_t protocol{1, &xtest, 2 /* FakeInput */, 1};
    // XCB uses the two entries before the one it is given for its own header data, so the request
    // goes in parts[2] and parts[0] and parts[1] stay free for it.
    iovec parts[3];
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    xcb_send_request(FConn, 0, &parts[2], &protocol);
    // A round trip after the request makes the server handle the fake event before this returns,
    // so a test's next step sees its effect in the server's state.
    free(xcb_get_input_focus_reply(FConn, xcb_get_input_focus(FConn), nullptr)); // handled
}

std::uint8_t Desktop::KeyCode(std::uint32_t keysym)
{
    const xcb_setup_t *setup = xcb_get_setup(FConn);
    // The mapping of every keycode is fetched at once, for example 248 codes when the range is 8
    // to 255.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t *r = xcb_get_keyboard_mapping_reply(
        FConn, xcb_get_keyboard_mapping(FConn, setup->min_keycode, std::uint8_t(count)), nullptr);
    std::uint8_t code = 0;
    if (r) {
        const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(r);
        // Only the first keysym of each keycode is compared. The lowest matching keycode wins, and
        // 0 means none matched.
        for (int i = 0; i < count && !code; ++i)
            if (syms[i * r->keysyms_per_keycode] == keysym)
                code = std::uint8_t(setup->min_keycode + i);
        free(r);
    }
    return code;
}

void Desktop::Click(QPoint rootPos)
{
    // FLock serialises the input calls, so the motion, press and release of one click never
    // interleave with another thread's input.
    std::lock_guard lock(FLock);
    FakeInput(XCB_MOTION_NOTIFY, 0, rootPos);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The button events carry no position; they act where the preceding motion event left the
    // pointer.
    FakeInput(XCB_BUTTON_PRESS, 1, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    FakeInput(XCB_BUTTON_RELEASE, 1, {});
}

void Desktop::Key(std::uint32_t keysym)
{
    std::lock_guard lock(FLock);
    // An unknown keysym gives code 0, which is sent as it is.
    const std::uint8_t code = KeyCode(keysym);
    FakeInput(XCB_KEY_PRESS, code, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    FakeInput(XCB_KEY_RELEASE, code, {});
}

void Desktop::SendClose(xcb_window_t window)
{
    std::lock_guard lock(FLock);
    // A WM_PROTOCOLS message carrying WM_DELETE_WINDOW; with no event mask it goes to the client
    // that created the window.
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = window;
    e.type = Atom(FConn, "WM_PROTOCOLS");
    e.data.data32[0] = Atom(FConn, "WM_DELETE_WINDOW");
    e.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(FConn, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&e));
    // The round trip makes sure the server has processed the send before this returns.
    free(xcb_get_input_focus_reply(FConn, xcb_get_input_focus(FConn), nullptr));
}

xcb_window_t Desktop::InputFocus()
{
    std::lock_guard lock(FLock);
    xcb_get_input_focus_reply_t *r = xcb_get_input_focus_reply(FConn, xcb_get_input_focus(FConn), nullptr);
    const xcb_window_t w = r ? r->focus : 0;
    free(r);
    return w;
}

bool Desktop::InFront(xcb_window_t window)
{
    std::lock_guard lock(FLock);
    // A window counts only when it is viewable and input-output, so unmapped and input-only
    // windows cover nothing. Its box includes the border on both sides.
    const auto viewableRect = [this](xcb_window_t w, int &x, int &y, int &wd, int &ht) {
        xcb_get_window_attributes_reply_t *a =
            xcb_get_window_attributes_reply(FConn, xcb_get_window_attributes(FConn, w), nullptr);
        const bool shown = a && a->map_state == XCB_MAP_STATE_VIEWABLE && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
        free(a);
        if (!shown)
            return false;
        xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(FConn, xcb_get_geometry(FConn, w), nullptr);
        if (!g)
            return false;
        x = g->x;
        y = g->y;
        wd = g->width + 2 * g->border_width;
        ht = g->height + 2 * g->border_width;
        free(g);
        return true;
    };
    int x, y, w, h;
    if (!viewableRect(window, x, y, w, h))
        return false;
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(FConn, xcb_query_tree(FConn, FRoot), nullptr);
    if (!tree)
        return false;
    const xcb_window_t *children = xcb_query_tree_children(tree); // bottom to top
    const int n = xcb_query_tree_children_length(tree);
    bool seen = false, covered = false;
    // Only root children stacked above window are tested. A 100x100 window at 0,0 is covered by
    // one above it at 90,90 sized 20x20, since 90 < 100 and 0 < 110 on both axes. A window that is
    // not a direct child of the root is never seen, which gives false.
    for (int i = 0; i < n && !covered; ++i) {
        if (children[i] == window) {
            seen = true;
            continue;
        }
        int ox, oy, ow, oh;
        if (seen && viewableRect(children[i], ox, oy, ow, oh))
            covered = ox < x + w && x < ox + ow && oy < y + h && y < oy + oh;
    }
    free(tree);
    return seen && !covered;
}

} // namespace xdesk
