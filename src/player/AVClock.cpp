/*
 * Playback clock operations each take the clock's own lock and then use two helpers that expect it
 * to be held. A clock's value is pts carried forward from last_updated at its speed. It is NaN
 * when the clock has no queue serial or its serial differs from the queue's. The timing rules at
 * the end are pure arithmetic on their arguments.
 */
#include "player/AVClock.h"

#include <algorithm>

namespace avplayer {

namespace {
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// get_clock with the clock's lock held.
double clockValueLocked(const TClock &c, double now)
{
    if (!c.queue_serial || c.queue_serial->load(std::memory_order_acquire) != c.serial.load())
        return NaN;
    if (c.paused)
        return c.pts;
    // This equals pts + (now - last_updated) * speed: with pts 5, last_updated 100, now 102 and
    // speed 1.01 it gives 7.02.
    return c.pts_drift + now - (now - c.last_updated) * (1.0 - c.speed);
}

void setLocked(TClock &c, double pts, int serial, double time)
{
    c.pts = pts;
    c.last_updated = time;
    c.pts_drift = pts - time;
    c.serial.store(serial, std::memory_order_release);
}
} // namespace

TClock::TValue TClock::Value() const
{
    std::lock_guard guard(lock);
    return {pts, pts_drift, last_updated, speed, serial.load(), paused};
}

double TClock::Pts() const
{
    std::lock_guard guard(lock);
    return pts;
}

double TClock::LastUpdated() const
{
    std::lock_guard guard(lock);
    return last_updated;
}

double TClock::Speed() const
{
    std::lock_guard guard(lock);
    return speed;
}

bool TClock::Paused() const
{
    std::lock_guard guard(lock);
    return paused;
}

void TClock::SetPaused(bool value)
{
    std::lock_guard guard(lock);
    paused = value;
}

void init_clock(TClock &c, const std::atomic<int> *queue_serial, double now)
{
    std::lock_guard guard(c.lock);
    c.speed = 1.0;
    c.paused = false;
    c.queue_serial = queue_serial;
    // Until the first set the value is NaN and the serial is -1.
    setLocked(c, NaN, -1, now);
}

void set_clock_at(TClock &c, double pts, int serial, double time)
{
    std::lock_guard guard(c.lock);
    setLocked(c, pts, serial, time);
}

void set_clock(TClock &c, double pts, int serial, double now)
{
    set_clock_at(c, pts, serial, now);
}

double get_clock(const TClock &c, double now)
{
    std::lock_guard guard(c.lock);
    return clockValueLocked(c, now);
}

void set_clock_speed(TClock &c, double speed, double now)
{
    std::lock_guard guard(c.lock);
    // The clock is rebased at now with its old speed before the new speed is stored, so only time
    // after now runs at the new speed.
    setLocked(c, clockValueLocked(c, now), c.serial.load(), now);
    c.speed = speed;
}

void sync_clock_to_slave(TClock &c, const TClock &slave, double now)
{
    double slaveClock;
    int slaveSerial;
    {
        // The slave's lock is released before this clock's lock is taken, so the two locks are
        // never held together.
        std::lock_guard guard(slave.lock);
        slaveClock = clockValueLocked(slave, now);
        slaveSerial = slave.serial.load();
    }
    std::lock_guard guard(c.lock);
    const double clock = clockValueLocked(c, now);
    // With this clock at 3.0 and the slave at 15.5 the gap is 12.5, which is more than 10, so it
    // takes the slave's value, serial included; with a gap of 10 or less it is left alone.
    if (!std::isnan(slaveClock) && (std::isnan(clock) || std::fabs(clock - slaveClock) > AV_SYNC_SLAVE_THRESHOLD))
        setLocked(c, slaveClock, slaveSerial, now);
}

double compute_target_delay(double delay, double diff, double max_frame_duration)
{
    // The threshold lies between 0.04 and 0.1 s, following the picture's own duration.
    const double sync_threshold = static_cast<double>(
        std::max<long double>(AV_SYNC_THRESHOLD_MIN, std::min<long double>(AV_SYNC_THRESHOLD_MAX, delay)));
    // A difference as large as max_frame_duration leaves the delay as it is. With delay 0.04 and
    // diff -0.06 the result is 0; with delay 0.04 and diff 0.05 it is 0.08.
    if (!std::isnan(diff) && std::fabs(diff) < max_frame_duration) {
        if (diff <= -sync_threshold)
            delay = std::max(0.0, delay + diff); // video behind: show sooner
        else if (diff >= sync_threshold && static_cast<long double>(delay) > AV_SYNC_FRAMEDUP_THRESHOLD)
            delay = delay + diff; // video ahead, long picture: hold it by the difference
        else if (diff >= sync_threshold)
            delay = 2 * delay; // video ahead: show the picture twice as long
    }
    return delay;
}

double external_clock_speed_step(double speed, bool videoSelected, int videoPackets,
                                 bool audioSelected, int audioPackets)
{
    // A queue running low is checked first, so it slows the clock even when the other queue is
    // full; the speed never drops below 0.9.
    if ((videoSelected && videoPackets <= EXTERNAL_CLOCK_MIN_FRAMES)
        || (audioSelected && audioPackets <= EXTERNAL_CLOCK_MIN_FRAMES))
        return std::max(EXTERNAL_CLOCK_SPEED_MIN, speed - EXTERNAL_CLOCK_SPEED_STEP);
    if ((videoSelected && videoPackets > EXTERNAL_CLOCK_MAX_FRAMES)
        || (audioSelected && audioPackets > EXTERNAL_CLOCK_MAX_FRAMES))
        return std::min(EXTERNAL_CLOCK_SPEED_MAX, speed + EXTERNAL_CLOCK_SPEED_STEP);
    if (speed != 1.0)
        return speed + EXTERNAL_CLOCK_SPEED_STEP * (1.0 - speed) / std::fabs(1.0 - speed);
    return speed;
}

double vp_duration_of(int serial, double pts, double duration, int nextSerial, double nextPts,
                      double max_frame_duration)
{
    // Different serials mean the queue was flushed in between, so the gap carries no meaning.
    if (serial != nextSerial)
        return 0.0;
    const double d = nextPts - pts;
    // With pts 1.0 and nextPts 1.04 the result is 0.04; with nextPts 0.9 the picture's own
    // duration is returned.
    if (std::isnan(d) || d <= 0 || d > max_frame_duration)
        return duration;
    return d;
}

} // namespace avplayer
