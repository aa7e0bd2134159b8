// Playback clocks and the timing rules, with explicit times instead of real time.
#include <gtest/gtest.h>

#include "player/AVClock.h"

#include <atomic>
#include <cmath>
#include <thread>

using namespace avplayer;

namespace {
// NaN stands for an unknown clock value, both as input and as the expected result.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// NaN never equals NaN, so two NaNs count as the same value; other values must agree to within
// 1e-9.
bool sameValue(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || std::fabs(a - b) < 1e-9;
}
} // namespace

// A valid clock reads pts + (readAt − setAt) × speed, e.g. the slow clock: 5 + (110 − 100) × 0.9 =
// 14, and the fast one: 5 + 100 × 1.01 = 106; a paused clock stays at pts.
TEST(Clock, GetClockTable)
{
    const struct {
        const char *name;
        double pts;
        int serial;
        int queueSerial;
        bool hasQueue;
        bool paused;
        double speed;
        double setAt, readAt;
        double expected;
    } cases[] = {
        {"runs at speed 1", 5.0, 1, 1, true, false, 1.0, 100.0, 102.5, 7.5},
        {"same instant", 5.0, 1, 1, true, false, 1.0, 100.0, 100.0, 5.0},
        {"paused stands still", 5.0, 1, 1, true, true, 1.0, 100.0, 160.0, 5.0},
        {"stale serial is unknown", 5.0, 1, 2, true, false, 1.0, 100.0, 101.0, NaN},
        {"no queue serial is unknown", 5.0, 1, 1, false, false, 1.0, 100.0, 101.0, NaN},
        {"unset value stays unknown", NaN, 1, 1, true, false, 1.0, 100.0, 101.0, NaN},
        {"slow clock", 5.0, 1, 1, true, false, 0.9, 100.0, 110.0, 14.0},
        {"fast clock", 5.0, 1, 1, true, false, 1.01, 100.0, 200.0, 106.0},
    };
    for (const auto &c : cases) {
        std::atomic<int> queueSerial{c.queueSerial};
        TClock clock;
        // Without a queue serial the clock is passed a null pointer, and the table expects it to
        // read as unknown.
        init_clock(clock, c.hasQueue ? &queueSerial : nullptr, 0.0);
        set_clock_at(clock, c.pts, c.serial, c.setAt);
        clock.SetPaused(c.paused);
        if (c.speed != 1.0) {
            // The speed is changed at the moment of setting, so the value does not jump.
            set_clock_speed(clock, c.speed, c.setAt);
        }
        EXPECT_PRED2(sameValue, get_clock(clock, c.readAt), c.expected) << c.name;
    }
}

// Setting a value and pausing first shows that init_clock resets every field: pts NaN, serial −1,
// speed 1, not paused, last_updated the given time.
TEST(Clock, InitLeavesClockUnknownWithSerialMinusOne)
{
    std::atomic<int> queueSerial{-1};
    TClock clock;
    set_clock_at(clock, 3.0, 7, 1.0);
    clock.SetPaused(true);
    init_clock(clock, &queueSerial, 50.0);
    const auto v = clock.Value();
    EXPECT_TRUE(std::isnan(v.pts));
    EXPECT_EQ(v.serial, -1);
    EXPECT_EQ(v.speed, 1.0);
    EXPECT_FALSE(v.paused);
    EXPECT_EQ(v.last_updated, 50.0);
    // Serial -1 matches the queue's -1, but the value is NaN: still unknown.
    EXPECT_TRUE(std::isnan(get_clock(clock, 51.0)));
}

// At time 4 the clock reads 10 + 4 = 14, which becomes the new pts; at time 8 it reads 14 + (8 −
// 4) × 0.5 = 16, so the value does not jump when the speed changes.
TEST(Clock, SetSpeedReanchorsAtCurrentValue)
{
    std::atomic<int> serial{1};
    TClock clock;
    init_clock(clock, &serial, 0.0);
    set_clock_at(clock, 10.0, 1, 0.0);
    set_clock_speed(clock, 0.5, 4.0);
    const auto v = clock.Value();
    EXPECT_DOUBLE_EQ(v.pts, 14.0);
    EXPECT_DOUBLE_EQ(v.last_updated, 4.0);
    EXPECT_EQ(v.speed, 0.5);
    EXPECT_DOUBLE_EQ(get_clock(clock, 8.0), 16.0);
}

TEST(Clock, ExternalClockFollowsItsOwnSerial)
{
    TClock ext;
    // The clock's queue serial points at its own serial, so whatever serial set_clock_at stores
    // always matches; after setting 4 with serial 9 at 20 it reads 4.5 at 20.5.
    init_clock(ext, &ext.serial, 0.0);
    set_clock_at(ext, 2.0, 0, 10.0);
    EXPECT_DOUBLE_EQ(get_clock(ext, 11.0), 3.0);
    set_clock_at(ext, 4.0, 9, 20.0);
    EXPECT_DOUBLE_EQ(get_clock(ext, 20.5), 4.5);
}

// The external clock takes the slave's value and serial when it is unknown itself or more than 10
// s apart from a valid slave; exactly 10 s apart it stays.
TEST(Clock, SyncClockToSlaveTable)
{
    const struct {
        const char *name;
        double clockPts;
        double slavePts;
        bool slaveValid;
        bool takesOver;
    } cases[] = {
        {"unknown clock takes the slave's value", NaN, 3.0, true, true},
        {"more than 10 s apart", 1.0, 11.5, true, true},
        {"more than 10 s apart, other side", 30.0, 19.0, true, true},
        {"exactly 10 s apart stays", 1.0, 11.0, true, false},
        {"close values stay", 5.0, 5.3, true, false},
        {"unknown slave changes nothing", 5.0, 50.0, false, false},
        {"both unknown", NaN, NaN, true, false},
    };
    for (const auto &c : cases) {
        TClock ext, slave;
        // Queue serial 4 matches the serial set on the slave below and makes its value valid; 5
        // makes the slave read as unknown.
        std::atomic<int> slaveQueue{c.slaveValid ? 4 : 5};
        init_clock(ext, &ext.serial, 0.0);
        init_clock(slave, &slaveQueue, 0.0);
        set_clock_at(ext, c.clockPts, 0, 100.0);
        set_clock_at(slave, c.slavePts, 4, 100.0);
        sync_clock_to_slave(ext, slave, 100.0);
        const auto v = ext.Value();
        if (c.takesOver) {
            EXPECT_PRED2(sameValue, v.pts, c.slavePts) << c.name;
            EXPECT_EQ(v.serial, 4) << c.name;
        } else {
            EXPECT_PRED2(sameValue, v.pts, c.clockPts) << c.name;
            EXPECT_EQ(v.serial, 0) << c.name;
        }
    }
}

// A selected queue with few packets slows the clock by 0.001 down to 0.900, even when another
// queue is full; a selected queue with more than 10 packets speeds it up by 0.001 up to 1.010;
// otherwise the speed steps 0.001 back towards 1, e.g. 0.9005 − 0.001 is clamped to 0.900.
TEST(Clock, ExternalClockSpeedTable)
{
    const struct {
        const char *name;
        double speed;
        bool video;
        int videoPackets;
        bool audio;
        int audioPackets;
        double expected;
    } cases[] = {
        {"video queue low slows", 1.0, true, 2, false, 0, 0.999},
        {"audio queue low slows", 1.0, false, 0, true, 1, 0.999},
        {"slowing stops at 0.900", 0.9005, true, 0, true, 50, 0.900},
        {"low wins over high", 1.0, true, 50, true, 2, 0.999},
        {"video queue full speeds up", 1.0, true, 11, false, 0, 1.001},
        {"either full queue speeds up", 1.0, true, 5, true, 11, 1.001},
        {"speeding stops at 1.010", 1.0095, true, 11, false, 0, 1.010},
        {"exactly 10 is not full", 1.0, true, 10, false, 0, 1.0},
        {"in between, back up towards 1", 0.95, true, 5, true, 5, 0.951},
        {"in between, back down towards 1", 1.005, true, 5, false, 0, 1.004},
        {"unselected queue is ignored", 1.0, false, 0, true, 5, 1.0},
        {"no streams: only back towards 1", 0.97, false, 0, false, 0, 0.971},
        {"no streams at 1 stays", 1.0, false, 0, false, 0, 1.0},
    };
    // Steps of 0.001 are not exact in binary, hence the small tolerance rather than exact
    // equality.
    for (const auto &c : cases)
        EXPECT_NEAR(external_clock_speed_step(c.speed, c.video, c.videoPackets, c.audio, c.audioPackets),
                    c.expected, 1e-12)
            << c.name;
}

// With a maximum of 10: the threshold is the delay clamped to 0.04..0.1; behind by at least the
// threshold gives max(0, delay + diff), e.g. 0.5 − 0.3 = 0.2; ahead gives delay + diff for
// pictures longer than the duplication threshold, else twice the delay, e.g. 0.09 → 0.18;
// differences of 10 s or more are left alone.
TEST(Clock, ComputeTargetDelayTable)
{
    const struct {
        const char *name;
        double delay;
        double diff;
        double expected;
    } cases[] = {
        {"on time", 0.04, 0.0, 0.04},
        {"unknown difference", 0.04, NaN, 0.04},
        {"25 fps, ahead by the threshold: doubled", 0.04, 0.04, 0.08},
        {"25 fps, ahead below the threshold", 0.04, 0.039, 0.04},
        {"25 fps, behind by 0.5 s: due at once", 0.04, -0.5, 0.0},
        {"25 fps, behind by 0.02 s: within threshold", 0.04, -0.02, 0.04},
        {"10 fps, threshold is 0.1", 0.1, 0.099, 0.1},
        {"exactly 0.1 s picture ahead by 0.2: lengthened, not doubled", 0.1, 0.2, 0.1 + 0.2},
        {"0.09 s picture ahead: doubled", 0.09, 0.2, 0.18},
        {"0.5 s picture ahead by 0.2: lasts 0.7", 0.5, 0.2, 0.7},
        {"0.5 s picture behind by 0.3", 0.5, -0.3, 0.2},
        {"10 s or more apart is not corrected", 0.04, 10.0, 0.04},
        {"behind by 10 s is not corrected", 0.04, -10.0, 0.04},
        {"just under 10 s is corrected", 0.04, 9.99, 0.08},
        {"zero duration picture behind", 0.0, -0.05, 0.0},
        {"zero duration picture ahead", 0.0, 0.05, 0.0},
    };
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(compute_target_delay(c.delay, c.diff, 10.0), c.expected) << c.name;
}

TEST(Clock, ExactTenthOfASecondIsLongerThanTheThreshold)
{
    // As a double, 0.1 lies just above one tenth; held in extended precision the threshold is
    // closer to one tenth, so the 0.1 s picture is lengthened by the difference.
    EXPECT_GT(static_cast<long double>(0.1), AV_SYNC_FRAMEDUP_THRESHOLD);
    // Because 0.1 counts as longer than the threshold, the picture is lengthened to 0.1 + 0.15 =
    // 0.25 rather than doubled to 0.2.
    EXPECT_NE(compute_target_delay(0.1, 0.15, 10.0), 0.2);
    EXPECT_DOUBLE_EQ(compute_target_delay(0.1, 0.15, 10.0), 0.25);
}

// The duration is the gap to the next picture when both times are known, the serials match and the
// gap lies above 0 and up to 10 s; otherwise the picture's own duration is used, and differing
// serials give 0.
TEST(Clock, PictureDurationTable)
{
    const struct {
        const char *name;
        int serial;
        double pts;
        double duration;
        int nextSerial;
        double nextPts;
        double expected;
    } cases[] = {
        {"gap to the next picture", 1, 1.0, 0.04, 1, 1.05, 0.05},
        {"different serials count as 0", 1, 1.0, 0.04, 2, 1.05, 0.0},
        {"unknown next time", 1, 1.0, 0.04, 1, NaN, 0.04},
        {"unknown own time", 1, NaN, 0.04, 1, 1.0, 0.04},
        {"next not later", 1, 1.0, 0.04, 1, 1.0, 0.04},
        {"gap beyond 10 s", 1, 1.0, 0.04, 1, 11.5, 0.04},
        {"gap of exactly 10 s", 1, 1.0, 0.04, 1, 11.0, 10.0},
    };
    for (const auto &c : cases)
        EXPECT_PRED2(sameValue, vp_duration_of(c.serial, c.pts, c.duration, c.nextSerial, c.nextPts, 10.0),
                     c.expected)
            << c.name;
}

TEST(Clock, ConcurrentReadersAndWritersSeeWholeUpdates)
{
    // The writer keeps pts == time at every update, so pts_drift is 0 in every whole update; a
    // reader seeing a pts of one update with the time of another would see a drift that is not 0.
    std::atomic<int> serial{1};
    TClock clock, ext;
    init_clock(clock, &serial, 0.0);
    init_clock(ext, &ext.serial, 0.0);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread writer([&] {
        // Each update sets pts and time both to i, so a whole update always shows a drift of 0.
        for (int i = 1; i <= 20000; ++i)
            set_clock_at(clock, i, 1, i);
        stop = true;
    });
    std::thread reader([&] {
        while (!stop.load()) {
            const auto v = clock.Value();
            if (!std::isnan(v.pts) && v.pts_drift != 0.0)
                ++torn;
        }
    });
    std::thread follower([&] {
        // The external clock follows the other one from a third thread, as the mixing thread does.
        while (!stop.load()) {
            // The follower reads the clock while it is being written, as well as writing to the
            // external clock.
            sync_clock_to_slave(ext, clock, clock.LastUpdated());
            set_clock_speed(ext, 1.0, clock.LastUpdated());
        }
    });
    writer.join();
    reader.join();
    follower.join();
    EXPECT_EQ(torn.load(), 0);
    // After the threads end, one last sync either keeps an external clock already within 10 s of
    // the writer or takes over its value; the tolerance matches that 10 s limit.
    sync_clock_to_slave(ext, clock, 20000.0);
    EXPECT_NEAR(get_clock(ext, 20000.0), 20000.0, 10.0);
}
