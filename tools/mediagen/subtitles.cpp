/*
 * Builds one subtitle stream on an output context and encodes cues into it. parseCue turns a
 * START-END:TEXT argument into a Cue. The SubtitleTrack constructor picks the encoder from the
 * kind and the container (DVB or DVD bitmaps, mov_text or SubRip text), adds the stream and opens
 * the encoder, which the destructor frees. write is then called once per cue after the muxer
 * header is written; its index sets both the ASS read order and the bitmap block's place and
 * colour.
 */
#include "subtitles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace mediagen {

namespace {

// A plain style sheet for the text encoders, which want one.
const char *kAssHeader =
    "[Script Info]\r\nScriptType: v4.00+\r\nPlayResX: 384\r\nPlayResY: 288\r\n\r\n"
    "[V4+ Styles]\r\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
    "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, "
    "Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\r\n"
    "Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,0\r\n\r\n"
    "[Events]\r\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\r\n";

void check(int r, const char *what)
{
    if (r < 0) {
        char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
        av_strerror(r, buf, sizeof buf);
        throw std::runtime_error(std::string(what) + ": " + buf);
    }
}

} // namespace

Cue parseCue(const std::string &spec)
{
    // Only the first dash and first colon count, so the text may contain either. A negative start
    // such as "-1-2:A" leaves an empty start and fails.
    const auto dash = spec.find('-');
    const auto colon = spec.find(':');
    if (dash == std::string::npos || colon == std::string::npos || dash > colon)
        throw std::runtime_error("--cue needs START-END:TEXT, got \"" + spec + "\"");
    Cue c;
    char *end = nullptr;
    // For "1.0-2.5:Hi": dash 3, colon 7, a "1.0", b "2.5", text "Hi".
    const std::string a = spec.substr(0, dash), b = spec.substr(dash + 1, colon - dash - 1);
    c.start = std::strtod(a.c_str(), &end);
    if (a.empty() || *end)
        throw std::runtime_error("--cue start is not a number: \"" + a + "\"");
    c.end = std::strtod(b.c_str(), &end);
    if (b.empty() || *end || !(c.end > c.start) || c.start < 0)
        throw std::runtime_error("--cue end must be a number above the start: \"" + spec + "\"");
    c.text = spec.substr(colon + 1);
    return c;
}

SubtitleTrack::SubtitleTrack(AVFormatContext *oc, const std::string &kind, int width, int height)
    : FBitmap(kind == "bitmap"), FWidth(width), FHeight(height)
{
    if (kind != "text" && kind != "bitmap")
        throw std::runtime_error("--subtitles must be text or bitmap");
    // Any format name containing "mov" counts as QuickTime, as does exactly "mp4".
    const bool quicktime = std::strcmp(oc->oformat->name, "mp4") == 0 ||
        std::strstr(oc->oformat->name, "mov") != nullptr;
    const bool transport = std::strcmp(oc->oformat->name, "mpegts") == 0;
    if (transport && !FBitmap)
        throw std::runtime_error("MPEG-TS carries bitmap subtitles only (--subtitles bitmap)");
    const AVCodecID id = FBitmap ? (transport ? AV_CODEC_ID_DVB_SUBTITLE : AV_CODEC_ID_DVD_SUBTITLE)
                                 : (quicktime ? AV_CODEC_ID_MOV_TEXT : AV_CODEC_ID_SUBRIP);
    const AVCodec *codec = avcodec_find_encoder(id);
    if (!codec)
        throw std::runtime_error("no subtitle encoder for this container in this libavcodec");
    FStream = avformat_new_stream(oc, nullptr);
    FEnc = avcodec_alloc_context3(codec);
    if (!FStream || !FEnc)
        throw std::runtime_error("out of memory");
    // Milliseconds, the same unit as end_display_time, so the durations in write need no scaling
    // on the encoder side.
    FEnc->time_base = AVRational{1, 1000};
    FEnc->width = width;
    FEnc->height = height;
    if (!FBitmap) {
        // Copied into a zeroed libav buffer one byte longer, so the header ends in a zero byte;
        // the encoder context holds it from here on.
        const size_t n = std::strlen(kAssHeader);
        FEnc->subtitle_header = static_cast<uint8_t *>(av_mallocz(n + 1));
        std::memcpy(FEnc->subtitle_header, kAssHeader, n);
        FEnc->subtitle_header_size = int(n);
    }
    if (oc->oformat->flags & AVFMT_GLOBALHEADER)
        FEnc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(FEnc, codec, nullptr), "opening the subtitle encoder");
    check(avcodec_parameters_from_context(FStream->codecpar, FEnc), "subtitle stream parameters");
    FStream->time_base = FEnc->time_base;
}

SubtitleTrack::~SubtitleTrack()
{
    avcodec_free_context(&FEnc);
}

void SubtitleTrack::write(AVFormatContext *oc, const Cue &cue, int index)
{
    AVSubtitle sub{};
    AVSubtitleRect rect{};
    AVSubtitleRect *rects[] = {&rect};
    sub.num_rects = 1;
    sub.rects = rects;
    sub.start_display_time = 0;
    // Cue 1.0-2.5 gives 1500 ms shown and pts 1000000 in microseconds.
    sub.end_display_time = uint32_t(std::llround((cue.end - cue.start) * 1000));
    sub.pts = std::llround(cue.start * AV_TIME_BASE);

    std::string ass;
    uint8_t pixels[16 * 8];
    // Colours are ARGB; index 0 is fully transparent and the block never uses it.
    uint32_t palette[4] = {0x00000000u, 0xFF000000u, 0xFFFFFFFFu, 0xFFFF0000u};
    if (FBitmap) {
        // A 16x8 block: index 2 (opaque white) for even cues, 3 (opaque red) for odd ones, with a
        // one-pixel index-1 (opaque black) frame, near the bottom left corner.
        sub.format = 0;
        rect.type = SUBTITLE_BITMAP;
        rect.w = 16;
        rect.h = 8;
        // Blocks are 16 wide at 20-pixel steps: cue 0 at x 8, cue 1 at x 28, leaving 4 pixels
        // between them.
        rect.x = 8 + 20 * index;
        // Eight pixels above the bottom edge; at height 240 the block covers rows 224 to 231.
        rect.y = FHeight - 16;
        rect.nb_colors = 4;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 16; ++x)
                pixels[y * 16 + x] = (x == 0 || y == 0 || x == 15 || y == 7) ? 1 : (index % 2 ? 3 : 2);
        rect.data[0] = pixels;
        rect.linesize[0] = 16;
        rect.data[1] = reinterpret_cast<uint8_t *>(palette);
        rect.linesize[1] = 4;
    } else {
        sub.format = 1;
        rect.type = SUBTITLE_ASS;
        // Dialogue fields in order: read order, layer, style, name, three margins, effect, then
        // the text. Index 2 with text "Hi" gives "2,0,Default,,0,0,0,,Hi". ass lives outside the
        // branch so rect.ass stays valid through the encode call.
        ass = std::to_string(index) + ",0,Default,,0,0,0,," + cue.text;
        rect.ass = ass.data();
    }
    uint8_t buf[65536];
    const int size = avcodec_encode_subtitle(FEnc, buf, sizeof buf, &sub);
    check(size, "encoding a subtitle");
    AVPacket *pkt = av_packet_alloc();
    check(av_new_packet(pkt, size), "allocating a packet");
    std::memcpy(pkt->data, buf, size_t(size));
    pkt->stream_index = FStream->index;
    // The stream's time base is read now, after the header, because the muxer may replace the
    // 1/1000 set in the constructor. pts and dts are equal.
    pkt->pts = pkt->dts = av_rescale_q(sub.pts, AV_TIME_BASE_Q, FStream->time_base);
    pkt->duration = av_rescale_q(int64_t(sub.end_display_time), AVRational{1, 1000}, FStream->time_base);
    const int r = av_interleaved_write_frame(oc, pkt);
    // Freed before the check so a failed write does not leak the packet.
    av_packet_free(&pkt);
    check(r, "writing a subtitle");
}

} // namespace mediagen
