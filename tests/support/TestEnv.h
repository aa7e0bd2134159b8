#pragma once
// The private folder of the running test program (made by the shared test main).
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace testenv {

// Root of this test program's private folder; HOME, TMPDIR and XDG_RUNTIME_DIR lie below it.
const std::string &root();

// Creates (if needed) and returns a folder below root().
std::string makeDir(const std::string &name);

// The Qt platform the test program runs on, asked once before the application object is made:
// "offscreen" unless the program defines this function itself (e.g. to start an X server and
// answer "xcb"). HOME, TMPDIR and XDG_RUNTIME_DIR are already private when it is called.
std::string qtPlatform();

// Asks done() every 20 ms, without running any event loop, until it holds or timeout has passed;
// done()'s last value. For what another process or thread brings about.
inline bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace testenv
