#pragma once
// Playback clocks and the timing rules of the picture display. Everything here takes "now"
// (seconds of a monotonic clock) as an argument, so the rules can be driven without real time.
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

namespace avplayer {

// One playback clock. It is read and written by several threads (refresh, mixing, decoding,
// main), so its fields are only reached through the functions below, under its own lock,
// which is never held while waiting for anything else.
struct TClock {
    double pts = std::numeric_limits<double>::quiet_NaN(); // value at last_updated; NaN unknown
    double pts_drift = std::numeric_limits<double>::quiet_NaN(); // pts - last_updated
    double last_updated = 0.0;
    double speed = 1.0;
    std::atomic<int> serial{-1};     // serial of the data the value came from
    bool paused = false;
    // The serial this clock must match to be valid: a packet queue's serial, or its own.
    const std::atomic<int> *queue_serial = nullptr;
    mutable std::mutex lock;

    // Snapshot of the fields, for tests and for the checks that need several of them.
    struct TValue {
        double pts, pts_drift, last_updated, speed;
        int serial;
        bool paused;
    };
    TValue Value() const;
    double Pts() const;
    double LastUpdated() const;
    double Speed() const;
    bool Paused() const;
    void SetPaused(bool value);
};

// Which clock leads: the numbers of the master kinds.
inline constexpr int AV_SYNC_AUDIO_MASTER = 0;
inline constexpr int AV_SYNC_VIDEO_MASTER = 1;
inline constexpr int AV_SYNC_EXTERNAL_CLOCK = 2;

// Timing constants, kept in extended precision: a picture of exactly 0.1 s (as a double,
// a hair above 0.1) counts as longer than the threshold and is lengthened, not doubled.
inline constexpr long double AV_SYNC_THRESHOLD_MIN = 0.04L;
inline constexpr long double AV_SYNC_THRESHOLD_MAX = 0.1L;
inline constexpr long double AV_SYNC_FRAMEDUP_THRESHOLD = 0.1L;
inline constexpr double AV_NOSYNC_THRESHOLD = 10.0;
inline constexpr double AV_SYNC_SLAVE_THRESHOLD = 10.0; // sync_clock_to_slave's limit

// External clock speed limits and step.
inline constexpr double EXTERNAL_CLOCK_SPEED_MIN = 0.900;
inline constexpr double EXTERNAL_CLOCK_SPEED_MAX = 1.010;
inline constexpr double EXTERNAL_CLOCK_SPEED_STEP = 0.001;
inline constexpr int EXTERNAL_CLOCK_MIN_FRAMES = 2;
inline constexpr int EXTERNAL_CLOCK_MAX_FRAMES = 10;

// A lag of the frame timer beyond this many seconds makes it jump to now.
inline constexpr double AV_SYNC_FRAME_TIMER_RESET = 0.1;

void init_clock(TClock &c, const std::atomic<int> *queue_serial, double now);
void set_clock_at(TClock &c, double pts, int serial, double time);
void set_clock(TClock &c, double pts, int serial, double now);
double get_clock(const TClock &c, double now);
void set_clock_speed(TClock &c, double speed, double now);
// Takes over the slave's value when this clock is unknown or more than 10 s away from it.
void sync_clock_to_slave(TClock &c, const TClock &slave, double now);

// The delay before the next picture, given the nominal duration of the one shown last and the
// difference video clock - master clock (NaN when either is unknown).
double compute_target_delay(double delay, double diff, double max_frame_duration);

// One adjustment of the external clock's speed from the fill of the open packet queues
// (videoPackets/audioPackets are ignored when that stream is not selected).
double external_clock_speed_step(double speed, bool videoSelected, int videoPackets,
                                 bool audioSelected, int audioPackets);

// Duration of a picture: the gap to the next one of the same serial, or its own duration when
// the gap is unknown, not positive or longer than max_frame_duration; 0 across serials.
double vp_duration_of(int serial, double pts, double duration, int nextSerial, double nextPts,
                      double max_frame_duration);

} // namespace avplayer
