#pragma once
// Helpers of the player tests that play generated clips for real: running the main thread's
// events for a while, and writing a clip with mediagen (a failed run throws).
#include "TestEnv.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace clipsupport {

// Runs the main thread's events (state timer, hand-overs) for about ms milliseconds.
inline void Pump(int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Writes the clip name into this test's private folder with mediagen's options args; its path.
inline std::string MakeClip(const std::string &name, const std::string &args)
{
    const std::string path = testenv::makeDir("clips") + "/" + name;
    const std::string cmd = std::string(ORVALEN_MEDIAGEN) + " --out " + path + " " + args;
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("mediagen failed: " + cmd);
    return path;
}

} // namespace clipsupport
