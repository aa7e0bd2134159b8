#pragma once
// Small decisions of the opener and the read thread, kept apart from the player so that
// they can be checked on their own: the time-out of blocking input calls, the real-time
// test, the play range, the length of the play range and the window of a seek.
#include <cstdint>
#include <string_view>

extern "C" {
#include <libavformat/avformat.h>
}

namespace avplayer {

// Limit of one blocking input call in microseconds. Taken in 64 bits, so that any
// Timeout in seconds gives the right limit (a 32-bit product wraps above 2147 s).
int64_t TimeoutMicroseconds(int timeoutSeconds);

// Verdict of the interrupt callback: 1 to break a blocking input call off, else 0.
// readTime is the start of the call under way (0 for none), now the current time, both
// in microseconds of the monotonic clock. Sets timedOut when the call has lasted longer
// than the limit; leaves it alone otherwise.
int InterruptVerdict(bool abortRequest, int64_t readTime, int64_t now, int timeoutSeconds,
                     bool &timedOut);

// The input is a real-time stream: its format is rtp, rtsp or sdp, or it has an I/O
// context and its URL starts with "rtp:" or "udp:" (ASCII case ignored everywhere).
bool IsRealTimeInput(const char *formatName, bool hasIO, const char *url);
bool is_realtime(const AVFormatContext *s);

// A paused input of this kind is not read at all while paused (network inputs that
// can hold the stream on the server side).
bool HoldsReadingWhilePaused(const char *formatName, bool hasIO, std::string_view movie);

// Length of the play range in seconds: (end - start) / 1e6 where start is startTime or 0
// and end is endTime or the input's duration. Negative (-1) when neither endTime nor the
// input's duration is known: the length is then unknown.
double PlayRangeDuration(int64_t startTime, int64_t endTime, int64_t inputDuration);

// Whether a packet lies inside the play range. Without an endTime every packet does;
// a packet without any time stamp (ts is AV_NOPTS_VALUE) counts as inside.
// ts is the packet's pts (or dts), streamStart the stream's start_time (AV_NOPTS_VALUE
// for unknown), timeBase the stream's time base, duration the play range's length.
bool PacketInPlayRange(int64_t endTime, int64_t startTime, double duration, int64_t ts,
                       int64_t streamStart, AVRational timeBase);

// The window of a seek request for avformat_seek_file.
struct SeekWindow {
    int64_t minTs;
    int64_t ts;
    int64_t maxTs;
    int flags;
};

// pos is the target and rel the target minus the current position (microseconds);
// seekMode 1 seeks to any frame, 0 to key frames; positionMode 1 takes the target as the
// smallest, 2 as the largest acceptable time stamp, 0 the default window.
SeekWindow ComputeSeekWindow(int64_t pos, int64_t rel, int64_t inputDuration, int seekMode,
                             int positionMode);

} // namespace avplayer
