#pragma once
// Subtitle track of a test clip: timed cues, as text (mov_text in MP4/MOV, SubRip elsewhere) or
// as bitmaps (DVD subtitles, DVB subtitles in MPEG-TS: each cue a small rectangle of its own
// colour).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <string>
#include <vector>

namespace mediagen {

struct Cue {
    double start = 0;  // seconds
    double end = 0;
    std::string text;
};

// Parses "START-END:TEXT" (seconds, e.g. "1.0-2.0:A"); throws std::runtime_error on bad input.
Cue parseCue(const std::string &spec);

class SubtitleTrack {
public:
    // kind: "text" or "bitmap". Adds the stream to oc (before the header is written).
    SubtitleTrack(AVFormatContext *oc, const std::string &kind, int width, int height);
    ~SubtitleTrack();
    SubtitleTrack(const SubtitleTrack &) = delete;
    SubtitleTrack &operator=(const SubtitleTrack &) = delete;

    // Encodes and writes one cue (after the header).
    void write(AVFormatContext *oc, const Cue &cue, int index);
    const AVStream *stream() const { return FStream; }

private:
    AVStream *FStream = nullptr;
    AVCodecContext *FEnc = nullptr;
    bool FBitmap = false;
    int FWidth, FHeight;
};

} // namespace mediagen
