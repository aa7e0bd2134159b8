// Decisions of the opener and the read thread: interrupt verdict, real-time inputs,
// play range and seek windows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "player/AVOpenRules.h"

using namespace avplayer;

namespace {

// AV_NOPTS_VALUE marks a time that is not known; kMin, the lowest int64_t, is the open lower bound
// of a backward seek.
constexpr int64_t kNone = AV_NOPTS_VALUE;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// readTime and now are microseconds and timeout is seconds: readTime 1'000'000 with now 31'000'001
// is 30.000001 s, one past a 30 s limit. readTime 0 means no call is under way, so any now passes;
// verdict 1 breaks the call off.
struct InterruptCase {
    const char *what;
    bool abort;
    int64_t readTime;
    int64_t now;
    int timeout;
    int verdict;
    bool timedOut;
};

TEST(InterruptVerdict, Table)
{
    // Reaching the limit exactly is not a timeout: an elapsed 30'000'000 µs gives 0, and one more
    // gives 1 with timedOut set. An abort gives 1 but leaves timedOut false.
    const InterruptCase cases[] = {
        {"idle", false, 0, 5'000'000'000, 30, 0, false},
        {"idle but closing", true, 0, 5'000'000'000, 30, 1, false},
        {"call under way, within the limit", false, 1'000'000, 30'999'999, 30, 0, false},
        {"exactly at the limit", false, 1'000'000, 31'000'000, 30, 0, false},
        {"just past the limit", false, 1'000'000, 31'000'001, 30, 1, true},
        {"closing while a call runs", true, 1'000'000, 2'000'000, 30, 1, false},
        // 3000 s: a 32-bit product of seconds and 1e6 would wrap negative and time out at once.
        {"large Timeout does not wrap", false, 1'000'000, 1'000'000 + 2'999'000'000LL, 3000, 0,
         false},
        {"large Timeout still expires", false, 1'000'000, 1'000'000 + 3'000'000'001LL, 3000, 1,
         true},
        {"Timeout 1", false, 10, 10 + 1'000'001, 1, 1, true},
    };
    for (const auto &c : cases) {
        bool timedOut = false;
        EXPECT_EQ(InterruptVerdict(c.abort, c.readTime, c.now, c.timeout, timedOut), c.verdict)
            << c.what;
        EXPECT_EQ(timedOut, c.timedOut) << c.what;
    }
}

// The verdict only sets timedOut, never clears it, so a flag raised by an earlier call survives a
// later 0.
TEST(InterruptVerdict, LeavesAnEarlierTimeoutSet)
{
    bool timedOut = true;
    EXPECT_EQ(InterruptVerdict(false, 0, 100, 30, timedOut), 0);
    EXPECT_TRUE(timedOut);
}

TEST(TimeoutMicroseconds, SixtyFourBit)
{
    // 2148 s is the smallest whole count whose microseconds, 2'148'000'000, exceed the 32-bit
    // maximum of 2'147'483'647; the INT_MAX case shows the product is formed in 64 bits.
    EXPECT_EQ(TimeoutMicroseconds(30), 30'000'000);
    EXPECT_EQ(TimeoutMicroseconds(2148), 2'148'000'000LL);
    EXPECT_EQ(TimeoutMicroseconds(std::numeric_limits<int>::max()),
              int64_t(std::numeric_limits<int>::max()) * 1'000'000);
}

struct RealTimeCase {
    const char *format;
    bool hasIO;
    const char *url;
    bool realTime;
};

TEST(IsRealTime, Table)
{
    const RealTimeCase cases[] = {
        {"rtsp", false, "rtsp://host/x", true},
        {"RTP", false, "", true},
        {"sdp", true, "/tmp/a.sdp", true},
        {"mpegts", true, "udp://239.0.0.1:1234", true},
        {"mpegts", true, "UDP://239.0.0.1:1234", true},
        {"mpegts", true, "rtp://239.0.0.1:1234", true},
        {"mpegts", false, "udp://239.0.0.1:1234", false}, // no I/O context: only the name counts
        {"mov,mp4,m4a,3gp,3g2,mj2", true, "/tmp/a.mp4", false},
        {"mpegts", true, "ud", false},
        {"rtsps", true, "http://x", false},
        {nullptr, true, nullptr, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(IsRealTimeInput(c.format, c.hasIO, c.url), c.realTime)
            << (c.format ? c.format : "(none)") << " " << (c.url ? c.url : "(none)");
}

// is_realtime takes the name from iformat and the url from url, and treats a null pb as no I/O
// context; a null context and a context without iformat both give false.
TEST(IsRealTime, ReadsTheFormatContext)
{
    AVInputFormat rtsp{};
    rtsp.name = "rtsp";
    AVFormatContext ctx{};
    EXPECT_FALSE(is_realtime(&ctx));
    ctx.iformat = &rtsp;
    EXPECT_TRUE(is_realtime(&ctx));
    AVInputFormat ts{};
    ts.name = "mpegts";
    ctx.iformat = &ts;
    char url[] = "udp://1.2.3.4:5";
    ctx.url = url;
    EXPECT_FALSE(is_realtime(&ctx)); // no I/O context
    AVIOContext io{};
    ctx.pb = &io;
    EXPECT_TRUE(is_realtime(&ctx));
    EXPECT_FALSE(is_realtime(nullptr));
}

TEST(HoldsReadingWhilePaused, NetworkInputsOnly)
{
    EXPECT_TRUE(HoldsReadingWhilePaused("rtsp", false, "rtsp://h/x"));
    EXPECT_FALSE(HoldsReadingWhilePaused("RTSP", false, "rtsp://h/x")); // exact name
    EXPECT_TRUE(HoldsReadingWhilePaused("asf", true, "mmsh://h/x"));
    EXPECT_FALSE(HoldsReadingWhilePaused("asf", false, "mmsh://h/x"));
    EXPECT_FALSE(HoldsReadingWhilePaused("asf", true, "MMSH://h/x"));
    EXPECT_FALSE(HoldsReadingWhilePaused("mov,mp4,m4a,3gp,3g2,mj2", true, "/tmp/a.mp4"));
}

// start, end and input are microseconds, kNone when unknown; seconds is the expected length of the
// play range.
struct DurationCase {
    const char *what;
    int64_t start, end, input;
    double seconds;
};

TEST(PlayRangeDuration, Table)
{
    // An end wins over the input length, so end 20 s with a 1 s input gives 20.0; an end is
    // measured from the start (5 - 2 = 3); without an end the input length less the start is used
    // (12.5 - 2 = 10.5).
    const DurationCase cases[] = {
        {"whole input", kNone, kNone, 12'500'000, 12.5},
        {"end set", kNone, 4'000'000, 12'500'000, 4.0},
        {"end set, input shorter", kNone, 20'000'000, 1'000'000, 20.0},
        {"start and end", 2'000'000, 5'000'000, 12'500'000, 3.0},
        {"start only", 2'000'000, kNone, 12'500'000, 10.5},
        {"end without known length", 1'000'000, 3'000'000, kNone, 2.0},
    };
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(PlayRangeDuration(c.start, c.end, c.input), c.seconds) << c.what;
}

TEST(PlayRangeDuration, UnknownLengthIsNegative)
{
    // Neither an end nor a known duration: negative, also with a start time (which would
    // overflow if the missing value were used as a number).
    EXPECT_LT(PlayRangeDuration(kNone, kNone, kNone), 0.0);
    EXPECT_LT(PlayRangeDuration(5'000'000, kNone, kNone), 0.0);
    EXPECT_LT(PlayRangeDuration(std::numeric_limits<int64_t>::max(), kNone, kNone), 0.0);
}

// end and start are microseconds; ts and streamStart are in tb units.
struct RangeCase {
    const char *what;
    int64_t end, start;
    int64_t ts, streamStart;
    AVRational tb;
    bool inRange;
};

TEST(PacketInPlayRange, Table)
{
    const AVRational ms{1, 1000};
    const AVRational k90{1, 90000};
    const RangeCase cases[] = {
        {"no end time: always", kNone, kNone, 99'999'999, 0, ms, true},
        {"before the end", 2'000'000, kNone, 1'500, 0, ms, true},
        {"exactly at the end", 2'000'000, kNone, 2'000, 0, ms, true},
        {"past the end", 2'000'000, kNone, 2'001, 0, ms, false},
        {"stream start subtracted", 2'000'000, kNone, 92'000 + 90'000, 92'000, k90, true},
        {"stream start unknown counts as 0", 2'000'000, kNone, 2'500, kNone, ms, false},
        {"start time shifts the range", 3'000'000, 1'000'000, 2'900, 0, ms, true},
        {"start time, past", 3'000'000, 1'000'000, 3'100, 0, ms, false},
        {"no time stamp counts as in range", 2'000'000, kNone, kNone, 0, ms, true},
        {"no time stamp with unknown stream start", 2'000'000, 1'000'000, kNone, kNone, k90,
         true},
        {"huge time stamp does not wrap", 2'000'000, kNone, std::numeric_limits<int64_t>::max(),
         -1000, ms, false},
    };
    for (const auto &c : cases) {
        // The input length is unknown here, so the duration is end minus start, end alone when
        // start is kNone, and negative when there is no end.
        const double duration = PlayRangeDuration(c.start, c.end, kNone);
        EXPECT_EQ(PacketInPlayRange(c.end, c.start, duration, c.ts, c.streamStart, c.tb),
                  c.inRange)
            << c.what;
    }
}

// pos and rel are microseconds; mode 1 asks for any frame, positionMode 1 is a forward and 2 a
// backward request.
struct SeekCase {
    const char *what;
    int64_t pos, rel, duration;
    int mode, positionMode;
    SeekWindow expected;
};

TEST(ComputeSeekWindow, Table)
{
    // With rel > 0 the lower bound is pos - rel + 2 (5'000'000 - 2'000'000 + 2 = 3'000'002) and
    // the upper is the duration; with rel < 0 the upper is pos - rel - 2 (2'000'000 + 3'000'000 -
    // 2 = 4'999'998) and the lower is kMin. positionMode 1 lifts the lower bound to pos and 2
    // drops the upper bound to pos; an unknown duration passes through as the upper bound.
    const SeekCase cases[] = {
        {"forward, default", 5'000'000, 2'000'000, 10'000'000, 0, 0,
         {3'000'002, 5'000'000, 10'000'000, 0}},
        {"backward, default", 2'000'000, -3'000'000, 10'000'000, 0, 0,
         {kMin, 2'000'000, 4'999'998, 0}},
        {"no move", 2'000'000, 0, 10'000'000, 0, 0, {kMin, 2'000'000, 10'000'000, 0}},
        {"any frame", 2'000'000, 0, 10'000'000, 1, 0,
         {kMin, 2'000'000, 10'000'000, AVSEEK_FLAG_ANY}},
        {"forward request: target is the smallest", 5'000'000, 2'000'000, 10'000'000, 0, 1,
         {5'000'000, 5'000'000, 10'000'000, 0}},
        {"backward request: target is the largest", 5'000'000, 2'000'000, 10'000'000, 0, 2,
         {3'000'002, 5'000'000, 5'000'000, 0}},
        {"unknown duration, forward", 5'000'000, 1'000'000, kNone, 0, 0,
         {4'000'002, 5'000'000, kNone, 0}},
    };
    for (const auto &c : cases) {
        const SeekWindow w = ComputeSeekWindow(c.pos, c.rel, c.duration, c.mode, c.positionMode);
        EXPECT_EQ(w.minTs, c.expected.minTs) << c.what;
        EXPECT_EQ(w.ts, c.expected.ts) << c.what;
        EXPECT_EQ(w.maxTs, c.expected.maxTs) << c.what;
        EXPECT_EQ(w.flags, c.expected.flags) << c.what;
    }
}

} // namespace
