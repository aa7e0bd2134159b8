#include "player/AVLog.h"

#include <cfenv>
#include <cstdio>
#include <pthread.h>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace avplayer {

int LogLevelToAVLog(TAVLogLevel level)
{
    switch (level) {
    case TAVLogLevel::llPanic:
        return 0;
    case TAVLogLevel::llFatal:
        return 8;
    case TAVLogLevel::llError:
        return 16;
    case TAVLogLevel::llWarning:
        return 24;
    case TAVLogLevel::llInfo:
        return 32;
    case TAVLogLevel::llVerbose:
        return 40;
    case TAVLogLevel::llDebug:
        break;
    }
    return 48;
}

TThreadId CurrentThreadId()
{
    return static_cast<TThreadId>(pthread_self());
}

void TLoggerMap::Add(TThreadId thread, IAVLogger *logger)
{
    std::unique_lock lock(FLock);
    FMap[thread] = logger;
}

void TLoggerMap::Remove(TThreadId thread)
{
    std::unique_lock lock(FLock);
    FMap.erase(thread);
}

IAVLogger *TLoggerMap::Find(TThreadId thread) const
{
    std::shared_lock lock(FLock);
    const auto it = FMap.find(thread);
    return it == FMap.end() ? nullptr : it->second;
}

bool TLoggerMap::Contains(TThreadId thread) const
{
    std::shared_lock lock(FLock);
    return FMap.count(thread) != 0;
}

TLoggerMap &LoggerMap()
{
    // Never destroyed: library threads may still log while the process exits.
    static TLoggerMap *const map = new TLoggerMap;
    return *map;
}

extern "C" void av_log_callback(void * /*context*/, int level, const char *fmt, va_list vl) noexcept
{
    try {
        IAVLogger *const logger = LoggerMap().Find(CurrentThreadId());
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
// Unit initialisation: mask the exceptions on the thread that loads the library (the main
// thread) and create the logger map before any player exists.
const bool g_initialised = [] {
    MaskFloatingPointExceptions();
    LoggerMap();
    return true;
}();
} // namespace

} // namespace avplayer
