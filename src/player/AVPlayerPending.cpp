// Player routines whose units are still being written. Each stub leaves this file in the same
// step as its real definition arrives; the file goes when it is empty.
#include "player/AVPlayer.h"
#include "platform/PlayerThread.h"

#include <cmath>
#include <stdexcept>

namespace avplayer {

namespace {
[[noreturn]] void notBuilt(const char *what)
{
    throw std::runtime_error(std::string(what) + ": not built yet");
}
} // namespace

// ---- Log routing and stream description ----

// ---- Stream lists ----

// ---- Clocks and the refresh pass ----

// ---- Video decoding and the video filter graph ----

} // namespace avplayer
