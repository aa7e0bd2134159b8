/*
 * Helpers for the opener and the read thread that keep no state: each result depends only on the
 * arguments. is_realtime reads the format name, I/O context and URL from an AVFormatContext and
 * passes them to IsRealTimeInput, whose format and URL tests compare ASCII case-insensitively. The
 * interrupt verdict uses TimeoutMicroseconds for its limit. The play-range helpers and the seek
 * window work in microseconds, except that PacketInPlayRange converts the packet's time stamp from
 * the stream's time base to seconds.
 */
#include "player/AVOpenRules.h"

#include <cmath>
#include <limits>

namespace avplayer {

namespace {

// Only ASCII A-Z is folded; any other byte must match exactly, and strings of different length are
// unequal without looking at their bytes.
bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix)
{
    // The size test comes first, so substr never gets a start beyond the string.
    return s.size() >= prefix.size() && equalsNoCase(s.substr(0, prefix.size()), prefix);
}

} // namespace

int64_t TimeoutMicroseconds(int timeoutSeconds)
{
    return int64_t(timeoutSeconds) * 1000000;
}

int InterruptVerdict(bool abortRequest, int64_t readTime, int64_t now, int timeoutSeconds,
                     bool &timedOut)
{
    int result = abortRequest ? 1 : 0;
    // A readTime of 0 means no call is under way. The test is strict: with a limit of 5 s,
    // readTime 1000000 and now 6000001, the elapsed 5000001 exceeds 5000000 and the call is broken
    // off. An abort alone returns 1 without setting timedOut.
    if (readTime != 0 && now - readTime > TimeoutMicroseconds(timeoutSeconds)) {
        timedOut = true;
        result = 1;
    }
    return result;
}

bool IsRealTimeInput(const char *formatName, bool hasIO, const char *url)
{
    if (formatName) {
        const std::string_view name(formatName);
        if (equalsNoCase(name, "rtp") || equalsNoCase(name, "rtsp") || equalsNoCase(name, "sdp"))
            return true;
    }
    if (hasIO && url) {
        const std::string_view u(url);
        if (startsWithNoCase(u, "rtp:") || startsWithNoCase(u, "udp:"))
            return true;
    }
    return false;
}

bool is_realtime(const AVFormatContext *s)
{
    if (!s)
        return false;
    // A missing input format passes a null name, and a missing I/O context counts as hasIO false.
    return IsRealTimeInput(s->iformat ? s->iformat->name : nullptr, s->pb != nullptr, s->url);
}

bool HoldsReadingWhilePaused(const char *formatName, bool hasIO, std::string_view movie)
{
    // Unlike the real-time test, these comparisons are case-sensitive. substr(0, 5) on a shorter
    // movie string yields the whole string and does not throw.
    if (formatName && std::string_view(formatName) == "rtsp")
        return true;
    return hasIO && movie.substr(0, 5) == "mmsh:";
}

double PlayRangeDuration(int64_t startTime, int64_t endTime, int64_t inputDuration)
{
    // An unset start counts as 0: start unset and endTime 10000000 give 10.0 s.
    const int64_t start = startTime == AV_NOPTS_VALUE ? 0 : startTime;
    int64_t end;
    if (endTime != AV_NOPTS_VALUE)
        end = endTime;
    else if (inputDuration != AV_NOPTS_VALUE)
        end = inputDuration;
    else
        return -1.0;
    // Taken in floating point: far-apart values must not wrap.
    return (double(end) - double(start)) / 1000000.0;
}

bool PacketInPlayRange(int64_t endTime, int64_t startTime, double duration, int64_t ts,
                       int64_t streamStart, AVRational timeBase)
{
    if (endTime == AV_NOPTS_VALUE || ts == AV_NOPTS_VALUE)
        return true;
    const double base = streamStart == AV_NOPTS_VALUE ? 0.0 : double(streamStart);
    const double start = startTime == AV_NOPTS_VALUE ? 0.0 : double(startTime);
    // With ts 90000, streamStart 0 and time base 1/90000, the packet is at 1.0 s; with startTime 0
    // it is inside when duration is at least 1.0.
    const double seconds = (double(ts) - base) * av_q2d(timeBase) - start / 1000000.0;
    return seconds <= duration;
}

SeekWindow ComputeSeekWindow(int64_t pos, int64_t rel, int64_t inputDuration, int seekMode,
                             int positionMode)
{
    SeekWindow w;
    w.ts = pos;
    // Example: pos 10000000 with rel 5000000 (a forward seek) gives minTs 5000002, two above the
    // current position. A backward seek caps maxTs at two below it. rel 0 leaves the lower bound
    // open and caps the upper bound at the input's duration.
    w.minTs = rel > 0 ? pos - rel + 2 : std::numeric_limits<int64_t>::min();
    w.maxTs = rel < 0 ? pos - rel - 2 : inputDuration;
    // positionMode is applied after the rel bounds and overrides one of them.
    if (positionMode == 1)
        w.minTs = pos;
    else if (positionMode == 2)
        w.maxTs = pos;
    w.flags = seekMode == 1 ? AVSEEK_FLAG_ANY : 0;
    return w;
}

} // namespace avplayer
