// Routing of library log lines to the logger of the logging thread.
#include <gtest/gtest.h>

#include "player/AVLog.h"

#include <atomic>
#include <cfenv>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace avplayer;

namespace {

// Calls the callback the way the library does: a format and its arguments.
void libraryLog(int level, const char *fmt, ...)
{
    va_list vl;
    va_start(vl, fmt);
    av_log_callback(nullptr, level, fmt, vl);
    va_end(vl);
}

struct RecordingLogger final : IAVLogger {
    explicit RecordingLogger(int maxLevel = 48) : maxLevel(maxLevel) {}
    void Log(int level, const std::string &text) override
    {
        std::lock_guard guard(lock);
        lines.emplace_back(level, text);
        if (throwOnLog)
            throw std::runtime_error("handler failed");
    }
    int GetLogLevel() override { return maxLevel; }
    std::vector<std::pair<int, std::string>> Lines()
    {
        std::lock_guard guard(lock);
        return lines;
    }

    int maxLevel;
    bool throwOnLog = false;
    std::mutex lock;
    std::vector<std::pair<int, std::string>> lines;
};

// Enters the calling thread for a logger while in scope.
struct Registration {
    explicit Registration(IAVLogger *logger) { LoggerMap()->Add(std::this_thread::get_id(), logger); }
    ~Registration() { LoggerMap()->Remove(std::this_thread::get_id()); }
};

} // namespace

TEST(LogRouting, LevelTableMapsToLibraryLevels)
{
    const struct {
        TAVLogLevel level;
        int expected;
    } cases[] = {
        {TAVLogLevel::llPanic, 0},   {TAVLogLevel::llFatal, 8},    {TAVLogLevel::llError, 16},
        {TAVLogLevel::llWarning, 24}, {TAVLogLevel::llInfo, 32},    {TAVLogLevel::llVerbose, 40},
        {TAVLogLevel::llDebug, 48},   {static_cast<TAVLogLevel>(99), 48},
    };
    for (const auto &c : cases)
        EXPECT_EQ(LogLevelToAVLog(c.level), c.expected) << static_cast<int>(c.level);
}

TEST(LogRouting, OnlyLevelsUpToTheLoggersLevelArrive)
{
    const struct {
        int loggerLevel;
        int messageLevel;
        bool arrives;
    } cases[] = {
        {24, 0, true}, {24, 16, true}, {24, 24, true}, {24, 32, false}, {24, 48, false},
        {16, 24, false}, {48, 48, true}, {48, 56, false}, {0, 0, true}, {0, 8, false},
    };
    for (const auto &c : cases) {
        RecordingLogger logger(c.loggerLevel);
        Registration reg(&logger);
        libraryLog(c.messageLevel, "line at %d\n", c.messageLevel);
        const auto lines = logger.Lines();
        if (c.arrives) {
            ASSERT_EQ(lines.size(), 1u) << c.loggerLevel << "/" << c.messageLevel;
            EXPECT_EQ(lines[0].first, c.messageLevel);
            EXPECT_EQ(lines[0].second, "line at " + std::to_string(c.messageLevel) + "\n");
        } else {
            EXPECT_TRUE(lines.empty()) << c.loggerLevel << "/" << c.messageLevel;
        }
    }
}

TEST(LogRouting, UnregisteredThreadLogsToNoLogger)
{
    RecordingLogger logger;
    {
        Registration reg(&logger);
        libraryLog(16, "registered\n");
    }
    libraryLog(16, "after removal\n");
    std::thread other([] { libraryLog(0, "from a thread nobody entered\n"); });
    other.join();
    const auto lines = logger.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, "registered\n");
}

TEST(LogRouting, LongAndPercentLinesStayInside)
{
    RecordingLogger logger;
    Registration reg(&logger);
    const std::string big(3000, 'x');
    libraryLog(16, "%s", big.c_str());
    // The text carries format characters; they must arrive as they are, not be interpreted.
    libraryLog(16, "%s", "100% done %s %n %x");
    libraryLog(16, "%d%%\n", 50);
    const auto lines = logger.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].second, std::string(LogLineBufferSize - 1, 'x'));
    EXPECT_EQ(lines[1].second, "100% done %s %n %x");
    EXPECT_EQ(lines[2].second, "50%\n");
}

TEST(LogRouting, HandlerErrorDoesNotEscape)
{
    RecordingLogger logger;
    logger.throwOnLog = true;
    Registration reg(&logger);
    EXPECT_NO_THROW(libraryLog(16, "boom %d\n", 1));
    EXPECT_EQ(logger.Lines().size(), 1u);
}

TEST(LogRouting, TwoThreadsReachOnlyTheirOwnLoggers)
{
    RecordingLogger first, second;
    std::atomic<bool> go{false};
    auto body = [&go](IAVLogger *logger, const char *name) {
        Registration reg(logger);
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < 200; ++i)
            libraryLog(24, "%s %d\n", name, i);
    };
    std::thread a(body, &first, "first");
    std::thread b(body, &second, "second");
    // Registration and removal on a third thread at the same time must not disturb the map.
    std::thread churn([&go] {
        RecordingLogger idle;
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
            LoggerMap()->Add(std::this_thread::get_id(), &idle);
            LoggerMap()->Remove(std::this_thread::get_id());
        }
    });
    go = true;
    a.join();
    b.join();
    churn.join();
    const auto linesA = first.Lines();
    const auto linesB = second.Lines();
    ASSERT_EQ(linesA.size(), 200u);
    ASSERT_EQ(linesB.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(linesA[i].second, "first " + std::to_string(i) + "\n");
        EXPECT_EQ(linesB[i].second, "second " + std::to_string(i) + "\n");
    }
}

TEST(LogRouting, FloatingPointTrapsAreMasked)
{
    feenableexcept(FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW);
    ASSERT_NE(fegetexcept(), 0);
    MaskFloatingPointExceptions();
    EXPECT_EQ(fegetexcept(), 0);
    volatile double zero = 0.0;
    EXPECT_TRUE(std::isinf(1.0 / zero)); // would trap with the exceptions unmasked
}
