#pragma once
// Routing of the media libraries' log lines to the player that owns the logging thread.
// The libraries log through one process-wide callback from whatever thread is working; each
// player thread is entered in LoggerMap while it works for its player, and the callback hands
// the formatted line to that player's logger only. A thread that is not entered logs nowhere.
// IAVLogger, TAVLogLevel, TLoggerMap, LoggerMap(), LogLevelToAVLog and av_log_callback are
// declared with the library table; this is the map behind them.
#include "player/AVLib.h"

#include <mutex>
#include <unordered_map>

namespace avplayer {

// The process-wide map: every access is guarded, so registrations from one thread and look-ups
// from the logging threads never meet a half-updated entry. Entries do not keep a player alive:
// the owner removes a thread's entry before the player goes away.
class TGuardedLoggerMap final : public TLoggerMap {
public:
    // Adds or replaces the entry of a thread.
    void Add(std::thread::id thread, IAVLogger *logger) override;
    void Remove(std::thread::id thread) override;
    // The logger of a thread, nullptr when the thread is not entered.
    IAVLogger *Find(std::thread::id thread) override;
    bool Contains(std::thread::id thread) const;

private:
    mutable std::mutex FLock;
    std::unordered_map<std::thread::id, IAVLogger *> FMap;
};

// Size of the buffer a log line is formatted into; a longer line is cut to one byte less.
inline constexpr std::size_t LogLineBufferSize = 2048;

// Masks all floating-point exceptions for the calling thread (the libraries compute with NaN
// and infinities and must never trap). Run once when the player library is loaded.
void MaskFloatingPointExceptions() noexcept;

// A rotation in degrees brought into [-0.9, 359.1) (-90 gives 270, 360 gives 0); NaN or an
// infinity (a degenerate display matrix) gives 0.
double NormalizeRotation(double theta);

} // namespace avplayer
