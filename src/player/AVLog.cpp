#include "player/AVLog.h"

#include <cfenv>
#include <cstdio>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace avplayer {

int LogLevelToAVLog(TAVLogLevel level)
{
    switch (level) {
    case TAVLogLevel::llPanic:
        return AV_LOG_PANIC;
    case TAVLogLevel::llFatal:
        return AV_LOG_FATAL;
    case TAVLogLevel::llError:
        return AV_LOG_ERROR;
    case TAVLogLevel::llWarning:
        return AV_LOG_WARNING;
    case TAVLogLevel::llInfo:
        return AV_LOG_INFO;
    case TAVLogLevel::llVerbose:
        return AV_LOG_VERBOSE;
    case TAVLogLevel::llDebug:
        break;
    }
    return AV_LOG_DEBUG;
}

void TGuardedLoggerMap::Add(std::thread::id thread, IAVLogger *logger)
{
    std::lock_guard lock(FLock);
    FMap[thread] = logger;
}

void TGuardedLoggerMap::Remove(std::thread::id thread)
{
    std::lock_guard lock(FLock);
    FMap.erase(thread);
}

IAVLogger *TGuardedLoggerMap::Find(std::thread::id thread)
{
    std::lock_guard lock(FLock);
    const auto it = FMap.find(thread);
    return it == FMap.end() ? nullptr : it->second;
}

bool TGuardedLoggerMap::Contains(std::thread::id thread) const
{
    std::lock_guard lock(FLock);
    return FMap.count(thread) != 0;
}

TLoggerMap *LoggerMap()
{
    // Never destroyed: library threads may still log while the process exits.
    static TGuardedLoggerMap *const map = new TGuardedLoggerMap;
    return map;
}

// Looks the calling thread up, filters by level, then formats the line with the library's own
// format and arguments (the text itself is never used as a format) and hands it on. Nothing
// leaves this function: the library cannot take an exception.
void av_log_callback(void * /*avcl*/, int level, const char *fmt, va_list vl) noexcept
{
    try {
        IAVLogger *const logger = LoggerMap()->Find(std::this_thread::get_id());
        if (!logger || !fmt)
            return;
        if (level > logger->GetLogLevel())
            return;
        char buffer[LogLineBufferSize] = {};
        va_list args;
        va_copy(args, vl);
        const int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
        va_end(args);
        if (n < 0)
            return;
        logger->Log(level, std::string(buffer));
    } catch (...) {
        // A log line is never worth an exception through the library.
    }
}

void MaskFloatingPointExceptions() noexcept
{
    fedisableexcept(FE_ALL_EXCEPT);
#if defined(__x86_64__) || defined(__i386__)
    // The SSE unit also has a denormal-operand exception outside FE_ALL_EXCEPT.
    _mm_setcsr(_mm_getcsr() | 0x1F80u);
#endif
}

namespace {
// Initialisation of the player library: mask the exceptions on the thread that loads it (the
// main thread) and create the logger map before any player exists.
const bool g_initialised = [] {
    MaskFloatingPointExceptions();
    LoggerMap();
    return true;
}();
} // namespace

} // namespace avplayer
