#pragma once
// Routing of the media libraries' log lines to the player that owns the logging thread.
// The libraries log through one process-wide callback from whatever thread is working; each
// player thread is entered in LoggerMap while it works for its player, and the callback hands
// the formatted line to that player's logger only. A thread that is not entered logs nowhere.
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace avplayer {

// Receiver of formatted log lines.
class IAVLogger {
public:
    // One formatted message with its library level (0 panic .. 48 debug).
    virtual void Log(int level, const std::string &text) = 0;
    // The highest level this logger wants to receive.
    virtual int GetLogLevel() = 0;

protected:
    ~IAVLogger() = default;
};

// Log levels offered to the application and the library level each stands for.
enum class TAVLogLevel { llPanic, llFatal, llError, llWarning, llInfo, llVerbose, llDebug };

int LogLevelToAVLog(TAVLogLevel level);

// Identity of a thread as the map keys it: the native thread handle.
using TThreadId = std::uintptr_t;
TThreadId CurrentThreadId();

// Process-wide map from a thread to the logger of the player that owns it. Every access is
// guarded; entries do not keep a player alive (the owner removes them before it goes away).
class TLoggerMap {
public:
    // Adds or replaces the entry of a thread.
    void Add(TThreadId thread, IAVLogger *logger);
    void Remove(TThreadId thread);
    // The logger of a thread, nullptr when the thread is not entered.
    IAVLogger *Find(TThreadId thread) const;
    bool Contains(TThreadId thread) const;

private:
    mutable std::shared_mutex FLock;
    std::unordered_map<TThreadId, IAVLogger *> FMap;
};

// The one map of the process; it lives until the process ends.
TLoggerMap &LoggerMap();

// Size of the buffer a log line is formatted into; a longer line is cut to one byte less.
inline constexpr std::size_t LogLineBufferSize = 2048;

// The library's log callback: formats the line with the library's own format and arguments
// and hands it to the logger of the calling thread. Nothing ever leaves it.
extern "C" void av_log_callback(void *context, int level, const char *fmt, va_list vl) noexcept;

// Masks all floating-point exceptions for the calling thread (the libraries compute with NaN
// and infinities and must never trap). Run once when the player library is loaded.
void MaskFloatingPointExceptions() noexcept;

} // namespace avplayer
