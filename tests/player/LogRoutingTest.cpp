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
    // Packs the variadic arguments into a va_list so av_log_callback receives a format and
    // arguments the same way the library passes them, here with a null context.
    va_list vl;
    va_start(vl, fmt);
    av_log_callback(nullptr, level, fmt, vl);
    va_end(vl);
}

// Records every line it is given under a mutex, since Log is called from several threads in the
// tests below; the default maxLevel of 48 is the value the level table gives llDebug, and
// throwOnLog makes Log throw after recording.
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
    // Returns a copy taken under the lock, so a test can inspect the lines while other threads may
    // still append.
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
    // Binds the logger to the current thread's id for the life of the object; the destructor
    // removes the entry, so later lines from this thread reach no logger.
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
    // The last case casts 99, a value outside the enum, and expects 48, the same library level as
    // llDebug.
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
    // A line arrives when its level is at most the logger's level: with logger 24, levels 0, 16
    // and 24 arrive while 32 and 48 do not, and logger 0 lets only level 0 through. Each case gets
    // a fresh logger and registration, so no line carries over.
    for (const auto &c : cases) {
        RecordingLogger logger(c.loggerLevel);
        Registration reg(&logger);
        libraryLog(c.messageLevel, "line at %d\n", c.messageLevel);
        const auto lines = logger.Lines();
        if (c.arrives) {
            ASSERT_EQ(lines.size(), 1u) << c.loggerLevel << "/" << c.messageLevel;
            EXPECT_EQ(lines[0].first, c.messageLevel);
            // The text arrives fully formatted, with its trailing newline kept.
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
        // The inner scope ends the registration, so the next line from the same thread and the
        // line from a thread that never registered must both be dropped.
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
    // 3000 characters exceed the line buffer, so the line arrives cut to LogLineBufferSize - 1
    // characters.
    const std::string big(3000, 'x');
    libraryLog(16, "%s", big.c_str());
    // The text carries format characters; they must arrive as they are, not be interpreted.
    libraryLog(16, "%s", "100% done %s %n %x");
    // Here "%%" is part of a real format and collapses to one percent sign, whereas the text
    // passed through "%s" above keeps all its percent signs.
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
    // The logger records the line and then throws; the callback must catch that exception so it
    // does not reach the caller of av_log_callback.
    EXPECT_NO_THROW(libraryLog(16, "boom %d\n", 1));
    EXPECT_EQ(logger.Lines().size(), 1u);
}

TEST(LogRouting, TwoThreadsReachOnlyTheirOwnLoggers)
{
    RecordingLogger first, second;
    // go holds both workers and the churn thread until all three exist, so their logging and their
    // map changes overlap.
    std::atomic<bool> go{false};
    auto body = [&go](IAVLogger *logger, const char *name) {
        // Each worker registers before waiting on go, so its entry is in the map before its first
        // line is logged.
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
            // Adds and removes this thread's own entry 200 times while the workers log; idle never
            // receives a line, since this thread logs nothing.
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
    // Each logger must hold exactly its own thread's 200 lines in order; a line routed to the
    // wrong logger would change a count or a text.
    ASSERT_EQ(linesA.size(), 200u);
    ASSERT_EQ(linesB.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(linesA[i].second, "first " + std::to_string(i) + "\n");
        EXPECT_EQ(linesB[i].second, "second " + std::to_string(i) + "\n");
    }
}

TEST(LogRouting, FloatingPointTrapsAreMasked)
{
    // feenableexcept and fegetexcept are GNU extensions; enabling three traps first gives
    // MaskFloatingPointExceptions something to clear.
    feenableexcept(FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW);
    ASSERT_NE(fegetexcept(), 0);
    MaskFloatingPointExceptions();
    EXPECT_EQ(fegetexcept(), 0);
    volatile double zero = 0.0;
    // volatile keeps the division from being evaluated ahead of time, so it really runs and must
    // yield infinity instead of raising SIGFPE.
    EXPECT_TRUE(std::isinf(1.0 / zero)); // would trap with the exceptions unmasked
}

// ---- Through the library's own log function into a player ----

#include "player/AVPlayer.h"

#include <QString>

namespace {

// A player whose OnLog handler records each level and text under a mutex and checks that the
// sender is the player itself; throwFromHandler makes the handler throw after recording.
class LoggingPlayer : public TAVPlayer {
public:
    LoggingPlayer()
    {
        OnLog = [this](QObject *sender, int level, const QString &text) {
            std::lock_guard guard(lock);
            EXPECT_EQ(sender, this);
            received.emplace_back(level, text);
            if (throwFromHandler)
                throw std::runtime_error("handler failed");
        };
    }
    std::vector<std::pair<int, QString>> Received()
    {
        std::lock_guard guard(lock);
        return received;
    }
    std::mutex lock;
    std::vector<std::pair<int, QString>> received;
    bool throwFromHandler = false;
};

} // namespace

TEST(PlayerLog, LevelTableDecidesWhatReachesOnLogAndTheLastError)
{
    const TAVLogLevel levels[] = {TAVLogLevel::llPanic, TAVLogLevel::llError, TAVLogLevel::llWarning,
                                  TAVLogLevel::llInfo, TAVLogLevel::llDebug};
    const int messageLevels[] = {AV_LOG_PANIC, AV_LOG_FATAL, AV_LOG_ERROR, AV_LOG_WARNING,
                                 AV_LOG_INFO, AV_LOG_VERBOSE, AV_LOG_DEBUG};
    for (const TAVLogLevel logLevel : levels) {
        for (const int messageLevel : messageLevels) {
            LoggingPlayer player;
            player.SetLogLevel(logLevel);
            // The player itself is registered as this thread's logger, so av_log lines go to its
            // OnLog and its last error.
            Registration reg(&player);
            AV.av_log(nullptr, messageLevel, "message %d\n", messageLevel);
            // A message arrives when its level is at most the library level of the player's
            // setting, and only arrivals at AV_LOG_ERROR or more severe are kept as the last
            // error: with llWarning, AV_LOG_ERROR arrives and is kept, AV_LOG_WARNING arrives but
            // leaves the last error empty, and AV_LOG_INFO is dropped.
            const bool arrives = messageLevel <= LogLevelToAVLog(logLevel);
            const bool kept = arrives && messageLevel <= AV_LOG_ERROR;
            const auto got = player.Received();
            const QString text = QStringLiteral("message %1\n").arg(messageLevel);
            SCOPED_TRACE(std::to_string(int(logLevel)) + " / " + std::to_string(messageLevel));
            if (arrives) {
                ASSERT_EQ(got.size(), 1u);
                EXPECT_EQ(got[0].first, messageLevel);
                EXPECT_EQ(got[0].second, text);
            } else {
                EXPECT_TRUE(got.empty());
            }
            EXPECT_EQ(player.LastErrorMessage(), kept ? text : QString());
        }
    }
}

TEST(PlayerLog, LastErrorKeepsTheLatestErrorOnly)
{
    LoggingPlayer player;
    Registration reg(&player);
    // The warning between the two errors reaches OnLog but does not replace the kept error, while
    // AV_LOG_FATAL counts as an error and does.
    AV.av_log(nullptr, AV_LOG_ERROR, "first failure\n");
    AV.av_log(nullptr, AV_LOG_WARNING, "just a warning\n");
    EXPECT_EQ(player.LastErrorMessage(), QStringLiteral("first failure\n"));
    AV.av_log(nullptr, AV_LOG_FATAL, "second failure\n");
    EXPECT_EQ(player.LastErrorMessage(), QStringLiteral("second failure\n"));
    EXPECT_EQ(player.Received().size(), 3u);
}

TEST(PlayerLog, UnregisteredThreadReachesNoPlayer)
{
    LoggingPlayer player;
    // The player exists but no thread was registered for it, so neither the main thread's error
    // nor the worker's panic may reach it.
    AV.av_log(nullptr, AV_LOG_ERROR, "main thread, not entered\n");
    std::thread worker([] { AV.av_log(nullptr, AV_LOG_PANIC, "a thread of its own\n"); });
    worker.join();
    EXPECT_TRUE(player.Received().empty());
    EXPECT_TRUE(player.LastErrorMessage().isEmpty());
}

TEST(PlayerLog, TwoPlayersOnTwoThreadsGetOnlyTheirOwnMessages)
{
    LoggingPlayer first, second;
    std::atomic<int> ready{0};
    auto body = [&ready](TAVPlayer *player, const char *name) {
        Registration reg(player);
        // ready counts registered workers; each waits until both have registered, so both log
        // while both entries are in the map.
        ++ready;
        while (ready.load() < 2)
            std::this_thread::yield();
        // Odd i logs at AV_LOG_ERROR and even i at AV_LOG_WARNING, so the final line, i = 99, is
        // an error and must be each player's last error message.
        for (int i = 0; i < 100; ++i)
            AV.av_log(nullptr, i % 2 ? AV_LOG_ERROR : AV_LOG_WARNING, "%s %d\n", name, i);
    };
    std::thread a(body, &first, "first");
    std::thread b(body, &second, "second");
    a.join();
    b.join();
    for (auto *p : {&first, &second}) {
        const char *name = p == &first ? "first" : "second";
        const auto got = p->Received();
        ASSERT_EQ(got.size(), 100u);
        for (int i = 0; i < 100; ++i)
            EXPECT_EQ(got[size_t(i)].second, QStringLiteral("%1 %2\n").arg(QLatin1String(name)).arg(i));
        EXPECT_EQ(p->LastErrorMessage(), QStringLiteral("%1 99\n").arg(QLatin1String(name)));
    }
}

TEST(PlayerLog, LongPercentAndFailingHandlerStayInside)
{
    LoggingPlayer player;
    Registration reg(&player);
    const std::string big(3000, 'y');
    AV.av_log(nullptr, AV_LOG_ERROR, "%s", big.c_str());
    AV.av_log(nullptr, AV_LOG_ERROR, "%s", "50% of %s and %n");
    player.throwFromHandler = true;
    // The handler throws after recording; av_log must still return normally, and the line still
    // counts among the three received.
    EXPECT_NO_THROW(AV.av_log(nullptr, AV_LOG_ERROR, "handler throws\n"));
    const auto got = player.Received();
    ASSERT_EQ(got.size(), 3u);
    // As in the routing test, the 3000-character line is cut to LogLineBufferSize - 1 characters.
    EXPECT_EQ(got[0].second, QString(int(LogLineBufferSize - 1), QLatin1Char('y')));
    EXPECT_EQ(got[1].second, QStringLiteral("50% of %s and %n"));
    // The error text is kept before the handler runs, so a failing handler loses nothing.
    EXPECT_EQ(player.LastErrorMessage(), QStringLiteral("handler throws\n"));
}
