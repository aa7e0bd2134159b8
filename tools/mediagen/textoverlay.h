#pragma once
// Draws a line of text, large and centred on a dark box, onto each picture of a clip
// (libavfilter's drawtext, fed the text as an option value, so no filter-string escaping).
extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

#include <string>

struct AVFilterGraph;
struct AVFilterContext;

namespace mediagen {

class TextOverlay {
public:
    TextOverlay(const std::string &text, int width, int height, AVPixelFormat format, AVRational timeBase);
    ~TextOverlay();
    TextOverlay(const TextOverlay &) = delete;
    TextOverlay &operator=(const TextOverlay &) = delete;

    // Draws the text onto frame, in place.
    void apply(AVFrame *frame);

private:
    AVFilterGraph *graph = nullptr;
    AVFilterContext *src = nullptr;
    AVFilterContext *sink = nullptr;
    AVFrame *out = nullptr;
};

} // namespace mediagen
