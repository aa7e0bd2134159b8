/*
 * Builds a small libavfilter graph (a buffer source, drawtext, a buffersink) for one picture size,
 * pixel format and time base, then draws the text by passing each frame through it and copying the
 * result back into the caller's frame. The constructor sets every drawtext option before
 * initialising that filter, then links the three and configures the graph, so apply only works on
 * a fully built overlay. Frames given to apply are expected to match the size and format the graph
 * was built with. Every failing libav call becomes a std::runtime_error.
 */
#include "textoverlay.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <stdexcept>
#include <sys/stat.h>

namespace mediagen {

namespace {

// Turns a negative libav return code into an exception carrying the step name and libav's message;
// zero or positive codes pass.
void check(int r, const char *what)
{
    if (r < 0) {
        char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
        av_strerror(r, buf, sizeof(buf));
        throw std::runtime_error(std::string(what) + ": " + buf);
    }
}

bool exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

} // namespace

TextOverlay::TextOverlay(const std::string &text, int width, int height, AVPixelFormat format, AVRational timeBase)
{
    graph = avfilter_graph_alloc();
    out = av_frame_alloc();
    if (!graph || !out)
        throw std::runtime_error("text overlay: out of memory");
    const AVFilter *drawtext = avfilter_get_by_name("drawtext");
    if (!drawtext)
        throw std::runtime_error("text overlay: this libavfilter has no drawtext filter");

    char args[160];
    snprintf(args, sizeof(args), "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=1/1", width, height,
             int(format), timeBase.num, timeBase.den);
    check(avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in", args, nullptr, graph),
          "text overlay source");
    check(avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph),
          "text overlay sink");

    AVFilterContext *draw = avfilter_graph_alloc_filter(graph, drawtext, "text");
    if (!draw)
        throw std::runtime_error("text overlay: cannot create drawtext");
    // The font is only set when this file exists; otherwise drawtext keeps its own default font
    // choice.
    const char *font = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
    if (exists(font))
        check(av_opt_set(draw, "fontfile", font, AV_OPT_SEARCH_CHILDREN), "text overlay font");
    check(av_opt_set(draw, "text", text.c_str(), AV_OPT_SEARCH_CHILDREN), "text overlay text");
    // With expansion off, sequences such as %{...} in the text are drawn as they stand.
    check(av_opt_set(draw, "expansion", "none", AV_OPT_SEARCH_CHILDREN), "text overlay expansion");
    check(av_opt_set(draw, "fontcolor", "white", AV_OPT_SEARCH_CHILDREN), "text overlay colour");
    // As large as a ninth of the height allows, small enough for the whole line to fit the width.
    int chars = 0;
    // Counts UTF-8 code points, not bytes: continuation bytes (10xxxxxx) are skipped, so a
    // two-byte letter counts once.
    for (unsigned char c : text)
        chars += (c & 0xC0) != 0x80;
    // Each character is assumed to be about 0.66 of the font size wide, and the line may use 90%
    // of the width. For 1280x720 and "Hello", 720/9 = 80 and 1152/3.3 = 349, so 80; with 40
    // characters the width limit gives 43. The size never drops below 10.
    const int fontSize = std::max(10, std::min(height / 9, int(0.9 * width / (0.66 * std::max(1, chars)))));
    check(av_opt_set(draw, "fontsize", std::to_string(fontSize).c_str(), AV_OPT_SEARCH_CHILDREN),
          "text overlay size");
    check(av_opt_set(draw, "box", "1", AV_OPT_SEARCH_CHILDREN), "text overlay box");
    check(av_opt_set(draw, "boxcolor", "black@0.7", AV_OPT_SEARCH_CHILDREN), "text overlay box colour");
    // The box border is a fortieth of the height but at least 4 pixels, e.g. 18 at a height of
    // 720.
    check(av_opt_set(draw, "boxborderw", std::to_string(std::max(4, height / 40)).c_str(), AV_OPT_SEARCH_CHILDREN),
          "text overlay border");
    check(av_opt_set(draw, "x", "(w-text_w)/2", AV_OPT_SEARCH_CHILDREN), "text overlay x");
    check(av_opt_set(draw, "y", "h*3/4-text_h/2", AV_OPT_SEARCH_CHILDREN), "text overlay y");
    check(avfilter_init_str(draw, nullptr), "text overlay drawtext");

    check(avfilter_link(src, 0, draw, 0), "text overlay link");
    check(avfilter_link(draw, 0, sink, 0), "text overlay link");
    check(avfilter_graph_config(graph, nullptr), "text overlay graph");
}

TextOverlay::~TextOverlay()
{
    av_frame_free(&out);
    avfilter_graph_free(&graph);
}

void TextOverlay::apply(AVFrame *frame)
{
    // KEEP_REF makes the source take its own reference, so frame stays owned by the caller and can
    // be written to below.
    check(av_buffersrc_add_frame_flags(src, frame, AV_BUFFERSRC_FLAG_KEEP_REF), "text overlay feed");
    check(av_buffersink_get_frame(sink, out), "text overlay result");
    // Makes frame's buffers its own before they are overwritten, in case they are shared with
    // another reference.
    check(av_frame_make_writable(frame), "text overlay frame");
    const int64_t pts = frame->pts;
    check(av_frame_copy(frame, out), "text overlay copy");
    frame->pts = pts;
    // Empties out so it can take the next filtered frame.
    av_frame_unref(out);
}

} // namespace mediagen
