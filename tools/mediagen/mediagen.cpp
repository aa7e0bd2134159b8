// mediagen: writes a small test clip (test pattern and tone) with the libav* encoders.
//
//   mediagen --out clip.mp4 [--width 320] [--height 240] [--fps 25] [--duration 2]
//            [--video h264|mpeg4|none] [--audio aac|pcm|none] [--rate 48000] [--channels 2]
//            [--tone 440] [--gop N] [--bframes N] [--format mp4|mov|...] [--audio-duration S]
//            [--wave tone|ramp] [--tone2 880] [--subtitles text|bitmap --cue 1.0-2.0:A ...]
//            [--text WORD] [--rotate DEG] [--size-change T:WxH ...] [--programs NAME1,NAME2]
//
// Video: eight colour bars, a white square moving one step per frame, and the frame number as
// 16 black/white 8x8 blocks along the top (most significant bit first), so a test can tell which
// frame it sees. Sound: a sine tone at the given frequency, amplitude 0.5. PCM sound needs a
// QuickTime container (--format mov, or a .mov file name). --wave ramp (PCM only) writes instead
// of the tone a ramp whose sample n is 1000 + 3 × (n mod 10000) on the first channel and its
// negative on the second (further channels repeat the first). --tone2 adds a second audio stream
// like the first with a tone of that frequency. --subtitles adds a subtitle track with one entry
// per --cue START-END:TEXT (seconds): text (mov_text in MP4/MOV, SubRip elsewhere) or bitmap
// (DVD subtitles, a small block per cue). MP4/MOV text samples cannot overlap (the muxer moves a
// later cue behind the one before): overlapping cues need Matroska (--format matroska). Exit code 0 on success; errors go to stderr with exit
// code 1. --text draws the given text (UTF-8) large on every picture (textoverlay.cpp).
// --rotate gives the video stream a display matrix that shows it turned DEG clockwise (MP4/MOV
// keep it). --size-change makes the pictures from T seconds on W x H (the encoder starts again
// with a key picture at that size; B-frames are then off); videoshape.cpp.
// --programs (MPEG-TS only, needs --tone2) writes two programs named NAME1 and NAME2 (their
// "service_name"): the first holds the video, the first audio stream and the subtitle track (DVB
// bitmap subtitles in MPEG-TS), the second the video and the second audio stream.
// --audio-duration gives the sound its own length in seconds (default: --duration); 0 writes a
// sound stream that has no packets at all (Matroska keeps such a stream, MP4 leaves it out).
// --moov start puts an MP4/MOV file's index before its media data (for inputs read front to back
// while they grow).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "subtitles.h"
#include "textoverlay.h"
#include "videoshape.h"

namespace {

struct Options {
    std::string out;
    std::string format;      // container; empty: from the file name
    int width = 320;
    int height = 240;
    int fps = 25;
    double duration = 2.0;   // seconds
    double audioDuration = NAN; // seconds of sound; NaN: the clip's duration
    std::string video = "h264";
    std::string audio = "aac";
    int rate = 48000;
    int channels = 2;
    double tone = 440.0;
    int gop = -1;            // -1: one key frame per second
    int bframes = 2;
    std::string wave = "tone";
    double tone2 = 0;        // 0: no second audio stream
    std::string subtitles;   // empty: no subtitle track
    std::vector<mediagen::Cue> cues;
    std::string text;        // empty: no text on the pictures
    double rotate = NAN;     // display rotation, degrees clockwise; NaN: no display matrix
    std::string moov = "end"; // where an MP4/MOV file's index goes: start or end
    std::vector<mediagen::SizeChange> sizeChanges; // in time order
    std::vector<std::string> programs; // MPEG-TS program names; empty: no programs of our own
};

[[noreturn]] void fail(const std::string &text)
{
    throw std::runtime_error(text);
}

std::string errText(int e)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(e, buf, sizeof(buf));
    return buf;
}

void check(int r, const char *what)
{
    if (r < 0)
        fail(std::string(what) + ": " + errText(r));
}

int toInt(const std::string &name, const std::string &v)
{
    char *end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end)
        fail("--" + name + " needs a whole number, got \"" + v + "\"");
    return int(n);
}

double toDouble(const std::string &name, const std::string &v)
{
    char *end = nullptr;
    const double d = std::strtod(v.c_str(), &end);
    if (v.empty() || *end)
        fail("--" + name + " needs a number, got \"" + v + "\"");
    return d;
}

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0)
            fail("unexpected argument \"" + a + "\"");
        std::string name = a.substr(2), value;
        const auto eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        } else {
            if (i + 1 >= argc)
                fail("--" + name + " needs a value");
            value = argv[++i];
        }
        if (name == "out") o.out = value;
        else if (name == "format") o.format = value;
        else if (name == "width") o.width = toInt(name, value);
        else if (name == "height") o.height = toInt(name, value);
        else if (name == "fps") o.fps = toInt(name, value);
        else if (name == "duration") o.duration = toDouble(name, value);
        else if (name == "audio-duration") o.audioDuration = toDouble(name, value);
        else if (name == "video") o.video = value;
        else if (name == "audio") o.audio = value;
        else if (name == "rate") o.rate = toInt(name, value);
        else if (name == "channels") o.channels = toInt(name, value);
        else if (name == "tone") o.tone = toDouble(name, value);
        else if (name == "gop") o.gop = toInt(name, value);
        else if (name == "bframes") o.bframes = toInt(name, value);
        else if (name == "wave") o.wave = value;
        else if (name == "tone2") o.tone2 = toDouble(name, value);
        else if (name == "subtitles") o.subtitles = value;
        else if (name == "cue") o.cues.push_back(mediagen::parseCue(value));
        else if (name == "text") o.text = value;
        else if (name == "rotate") o.rotate = toDouble(name, value);
        else if (name == "size-change") o.sizeChanges.push_back(mediagen::parseSizeChange(value));
        else if (name == "programs") {
            const auto comma = value.find(',');
            if (comma == std::string::npos || comma == 0 || comma + 1 == value.size()
                || value.find(',', comma + 1) != std::string::npos)
                fail("--programs needs two names: NAME1,NAME2");
            o.programs = {value.substr(0, comma), value.substr(comma + 1)};
        }
        else if (name == "moov") o.moov = value;
        else fail("unknown option --" + name);
    }
    if (o.out.empty())
        fail("--out is required");
    if (o.video != "h264" && o.video != "mpeg4" && o.video != "none")
        fail("--video must be h264, mpeg4 or none");
    if (o.audio != "aac" && o.audio != "pcm" && o.audio != "none")
        fail("--audio must be aac, pcm or none");
    if (o.wave != "tone" && o.wave != "ramp")
        fail("--wave must be tone or ramp");
    if (o.moov != "start" && o.moov != "end")
        fail("--moov must be start or end");
    if (o.wave == "ramp" && o.audio != "pcm")
        fail("--wave ramp needs --audio pcm");
    if (o.tone2 != 0 && o.audio == "none")
        fail("--tone2 needs --audio");
    if (!o.cues.empty() && o.subtitles.empty())
        fail("--cue needs --subtitles");
    if (o.video == "none" && o.audio == "none")
        fail("a clip needs video or sound");
    if (o.width < 16 || o.height < 16 || (o.width % 2) || (o.height % 2))
        fail("--width and --height must be even and at least 16");
    if (o.fps < 1 || o.fps > 240)
        fail("--fps must be 1..240");
    if (!(o.duration > 0))
        fail("--duration must be above 0");
    if (!std::isnan(o.audioDuration) && (!(o.audioDuration >= 0) || o.audio == "none"))
        fail("--audio-duration must be 0 or more and needs --audio");
    if (o.rate < 8000 || o.channels < 1 || o.channels > 8)
        fail("--rate must be at least 8000 and --channels 1..8");
    if (!o.sizeChanges.empty() && (o.video == "none" || !o.text.empty()))
        fail("--size-change needs video and no --text");
    for (size_t i = 1; i < o.sizeChanges.size(); ++i)
        if (o.sizeChanges[i].at <= o.sizeChanges[i - 1].at)
            fail("--size-change times must rise");
    if (!o.programs.empty() && o.tone2 == 0)
        fail("--programs needs --tone2 (each program has its own audio stream)");
    if (!o.programs.empty() && o.format != "mpegts"
        && !(o.format.empty() && o.out.size() > 3 && o.out.compare(o.out.size() - 3, 3, ".ts") == 0))
        fail("--programs needs MPEG-TS (--format mpegts or a .ts file name)");
    if (!o.sizeChanges.empty())
        o.bframes = 0; // a restarted encoder must not send time stamps behind the last ones
    return o;
}

struct Stream {
    AVStream *st = nullptr;
    AVCodecContext *enc = nullptr;
    AVFrame *frame = nullptr;
    int64_t next = 0;        // pts of the next frame, in the encoder's time base
    bool done = false;
    double tone = 0;
};

void freeStream(Stream &s)
{
    avcodec_free_context(&s.enc);
    av_frame_free(&s.frame);
}

// Encodes one frame (nullptr drains) and writes every packet it gives.
void encodeAndWrite(AVFormatContext *oc, Stream &s, AVFrame *frame)
{
    check(avcodec_send_frame(s.enc, frame), "sending a frame to the encoder");
    AVPacket *pkt = av_packet_alloc();
    for (;;) {
        const int r = avcodec_receive_packet(s.enc, pkt);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
            break;
        check(r, "encoding");
        av_packet_rescale_ts(pkt, s.enc->time_base, s.st->time_base);
        pkt->stream_index = s.st->index;
        const int w = av_interleaved_write_frame(oc, pkt);
        if (w < 0) {
            av_packet_free(&pkt);
            check(w, "writing a packet");
        }
    }
    av_packet_free(&pkt);
}

// Opens the video encoder for pictures of width x height. `first`: the stream's own parameters
// come from it; a later encoder (a size change) writes its stream headers in-band instead.
void openVideoEncoder(AVFormatContext *oc, const Options &o, Stream &s, int width, int height, bool first)
{
    const AVCodec *codec = nullptr;
    if (o.video == "h264") {
        codec = avcodec_find_encoder_by_name("libx264");
        if (!codec)
            codec = avcodec_find_encoder(AV_CODEC_ID_H264);
        if (!codec)
            fail("no H.264 encoder in this libavcodec (use --video mpeg4)");
    } else {
        codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
        if (!codec)
            fail("no MPEG-4 encoder in this libavcodec");
    }
    if (first)
        s.st = avformat_new_stream(oc, nullptr);
    s.enc = avcodec_alloc_context3(codec);
    if (!s.st || !s.enc)
        fail("out of memory");
    s.enc->width = width;
    s.enc->height = height;
    s.enc->time_base = AVRational{1, o.fps};
    s.enc->framerate = AVRational{o.fps, 1};
    s.enc->pix_fmt = AV_PIX_FMT_YUV420P;
    s.enc->gop_size = o.gop > 0 ? o.gop : o.fps;
    s.enc->max_b_frames = o.bframes;
    s.enc->bit_rate = 400000;
    if (first && (oc->oformat->flags & AVFMT_GLOBALHEADER))
        s.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary *opts = nullptr;
    if (std::strcmp(codec->name, "libx264") == 0) {
        av_dict_set(&opts, "preset", "veryfast", 0);
        av_dict_set_int(&opts, "bf", o.bframes, 0);
    }
    const int r = avcodec_open2(s.enc, codec, &opts);
    av_dict_free(&opts);
    check(r, "opening the video encoder");
    if (first) {
        check(avcodec_parameters_from_context(s.st->codecpar, s.enc), "video stream parameters");
        s.st->time_base = s.enc->time_base;
        s.st->avg_frame_rate = s.enc->framerate;
        if (!std::isnan(o.rotate))
            mediagen::setRotation(s.st, o.rotate);
    }
    s.frame = av_frame_alloc();
    s.frame->format = s.enc->pix_fmt;
    s.frame->width = width;
    s.frame->height = height;
    check(av_frame_get_buffer(s.frame, 0), "allocating a picture");
}

void openVideo(AVFormatContext *oc, const Options &o, Stream &s)
{
    openVideoEncoder(oc, o, s, o.width, o.height, true);
}

// Drains the video encoder and starts a new one for pictures of the new size.
void changeVideoSize(AVFormatContext *oc, const Options &o, Stream &s, const mediagen::SizeChange &c)
{
    encodeAndWrite(oc, s, nullptr);
    avcodec_free_context(&s.enc);
    av_frame_free(&s.frame);
    openVideoEncoder(oc, o, s, c.width, c.height, false);
}

void openAudio(AVFormatContext *oc, const Options &o, Stream &s)
{
    const AVCodec *codec = avcodec_find_encoder(o.audio == "aac" ? AV_CODEC_ID_AAC : AV_CODEC_ID_PCM_S16LE);
    if (!codec)
        fail("no " + o.audio + " encoder in this libavcodec");
    s.st = avformat_new_stream(oc, nullptr);
    s.enc = avcodec_alloc_context3(codec);
    if (!s.st || !s.enc)
        fail("out of memory");
    s.enc->sample_fmt = o.audio == "aac" ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
    s.enc->sample_rate = o.rate;
    av_channel_layout_default(&s.enc->ch_layout, o.channels);
    s.enc->time_base = AVRational{1, o.rate};
    s.enc->bit_rate = o.audio == "aac" ? 128000 : 0;
    if (oc->oformat->flags & AVFMT_GLOBALHEADER)
        s.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(s.enc, codec, nullptr), "opening the audio encoder");
    check(avcodec_parameters_from_context(s.st->codecpar, s.enc), "audio stream parameters");
    s.st->time_base = s.enc->time_base;
    s.frame = av_frame_alloc();
    s.frame->format = s.enc->sample_fmt;
    s.frame->sample_rate = o.rate;
    av_channel_layout_copy(&s.frame->ch_layout, &s.enc->ch_layout);
    s.frame->nb_samples = s.enc->frame_size > 0 ? s.enc->frame_size : 1024;
    check(av_frame_get_buffer(s.frame, 0), "allocating samples");
}

// BT.601 limited-range colour of an RGB triple.
void toYUV(int r, int g, int b, uint8_t &y, uint8_t &u, uint8_t &v)
{
    y = uint8_t(std::lround(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0));
    u = uint8_t(std::lround(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0));
    v = uint8_t(std::lround(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0));
}

void fillPicture(AVFrame *f, int index)
{
    static const int bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                   {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    const int w = f->width, h = f->height;
    const int box = std::max(8, h / 8);
    const int boxX = (index * 8) % std::max(1, w - box);
    const int boxY = h / 2 - box / 2;
    auto colourAt = [&](int x, int yy, int &r, int &g, int &b) {
        if (yy < 8 && x < 16 * 8) { // frame number, one 8x8 block per bit
            const int bit = 15 - x / 8;
            const int on = (index >> bit) & 1;
            r = g = b = on ? 255 : 0;
            return;
        }
        if (x >= boxX && x < boxX + box && yy >= boxY && yy < boxY + box) {
            r = g = b = 255;
            return;
        }
        const int *c = bars[std::min(7, x * 8 / w)];
        r = c[0];
        g = c[1];
        b = c[2];
    };
    av_frame_make_writable(f);
    for (int yy = 0; yy < h; ++yy) {
        for (int x = 0; x < w; ++x) {
            int r, g, b;
            colourAt(x, yy, r, g, b);
            uint8_t Y, U, V;
            toYUV(r, g, b, Y, U, V);
            f->data[0][yy * f->linesize[0] + x] = Y;
            if (!(x & 1) && !(yy & 1)) {
                f->data[1][(yy / 2) * f->linesize[1] + x / 2] = U;
                f->data[2][(yy / 2) * f->linesize[2] + x / 2] = V;
            }
        }
    }
    f->pts = index;
}

void fillSamples(AVFrame *f, int64_t first, double tone, int rate, bool ramp = false)
{
    av_frame_make_writable(f);
    const int ch = f->ch_layout.nb_channels;
    for (int i = 0; i < f->nb_samples; ++i) {
        const double v = 0.5 * std::sin(2.0 * M_PI * tone * double(first + i) / rate);
        if (ramp) {
            const int r = 1000 + 3 * int((first + i) % 10000);
            for (int c = 0; c < ch; ++c)
                reinterpret_cast<int16_t *>(f->data[0])[i * ch + c] = int16_t(c == 1 ? -r : r);
            continue;
        }
        for (int c = 0; c < ch; ++c) {
            if (f->format == AV_SAMPLE_FMT_FLTP)
                reinterpret_cast<float *>(f->data[c])[i] = float(v);
            else
                reinterpret_cast<int16_t *>(f->data[0])[i * ch + c] = int16_t(std::lround(v * 32767));
        }
    }
    f->pts = first;
}

// Two programs: the video (when there is one) in both, the first audio stream and the subtitle
// track in the first, the second audio stream in the second; each named by its service_name.
void addPrograms(AVFormatContext *oc, const Options &o, const Stream &video, const Stream &audio,
                 const Stream &audio2, const AVStream *subtitles)
{
    for (int i = 0; i < 2; ++i) {
        AVProgram *program = av_new_program(oc, i + 1);
        if (!program)
            fail("out of memory");
        av_dict_set(&program->metadata, "service_name", o.programs[size_t(i)].c_str(), 0);
        av_dict_set(&program->metadata, "service_provider", "mediagen", 0);
        if (video.st)
            av_program_add_stream_index(oc, program->id, unsigned(video.st->index));
        av_program_add_stream_index(oc, program->id, unsigned((i == 0 ? audio : audio2).st->index));
        if (i == 0 && subtitles)
            av_program_add_stream_index(oc, program->id, unsigned(subtitles->index));
    }
}

void generate(const Options &o)
{
    AVFormatContext *oc = nullptr;
    check(avformat_alloc_output_context2(&oc, nullptr, o.format.empty() ? nullptr : o.format.c_str(),
                                         o.out.c_str()),
          "choosing the container");
    Stream video, audio, audio2;
    std::unique_ptr<mediagen::SubtitleTrack> subs;
    std::unique_ptr<mediagen::TextOverlay> overlay;
    try {
        if (o.video != "none")
            openVideo(oc, o, video);
        if (video.enc && !o.text.empty())
            overlay = std::make_unique<mediagen::TextOverlay>(o.text, o.width, o.height, video.enc->pix_fmt,
                                                              video.enc->time_base);
        if (o.audio != "none")
            openAudio(oc, o, audio);
        audio.tone = o.tone;
        if (o.tone2 != 0) {
            openAudio(oc, o, audio2);
            audio2.tone = o.tone2;
        }
        if (!o.subtitles.empty())
            subs = std::make_unique<mediagen::SubtitleTrack>(oc, o.subtitles, o.width, o.height);
        if (!o.programs.empty())
            addPrograms(oc, o, video, audio, audio2, subs ? subs->stream() : nullptr);
        if (!(oc->oformat->flags & AVFMT_NOFILE))
            check(avio_open(&oc->pb, o.out.c_str(), AVIO_FLAG_WRITE), "creating the file");
        {
            AVDictionary *muxOpts = nullptr;
            if (o.moov == "start")
                av_dict_set(&muxOpts, "movflags", "+faststart", 0);
            const int r = avformat_write_header(oc, &muxOpts);
            av_dict_free(&muxOpts);
            check(r, "writing the header");
        }
        for (size_t i = 0; subs && i < o.cues.size(); ++i)
            subs->write(oc, o.cues[i], int(i));

        const int64_t videoFrames = video.enc ? std::max<int64_t>(1, std::llround(o.duration * o.fps)) : 0;
        size_t nextSizeChange = 0;
        const double soundSeconds = std::isnan(o.audioDuration) ? o.duration : o.audioDuration;
        const int64_t audioSamples = audio.enc ? std::llround(soundSeconds * o.rate) : 0;
        video.done = !video.enc;
        audio.done = !audio.enc;
        audio2.done = !audio2.enc;
        while (!video.done || !audio.done || !audio2.done) {
            // The stream that is behind in time goes next.
            bool pickVideo = !video.done;
            Stream *sound = &audio;
            if (!audio2.done && (audio.done || av_compare_ts(audio2.next, audio2.enc->time_base, audio.next,
                                                             audio.enc->time_base) < 0))
                sound = &audio2;
            if (!video.done && !sound->done)
                pickVideo = av_compare_ts(video.next, video.enc->time_base, sound->next, sound->enc->time_base) <= 0;
            Stream &audio = *sound;  // the sound stream that goes next
            if (pickVideo) {
                if (video.next >= videoFrames) {
                    encodeAndWrite(oc, video, nullptr);
                    video.done = true;
                } else {
                    if (nextSizeChange < o.sizeChanges.size()
                        && video.next >= std::llround(o.sizeChanges[nextSizeChange].at * o.fps))
                        changeVideoSize(oc, o, video, o.sizeChanges[nextSizeChange++]);
                    fillPicture(video.frame, int(video.next));
                    if (overlay)
                        overlay->apply(video.frame);
                    encodeAndWrite(oc, video, video.frame);
                    ++video.next;
                }
            } else {
                if (audio.next >= audioSamples) {
                    encodeAndWrite(oc, audio, nullptr);
                    audio.done = true;
                } else {
                    const int64_t left = audioSamples - audio.next;
                    if (left < audio.frame->nb_samples && !(audio.enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) &&
                        audio.enc->frame_size > 0) {
                        // A fixed-size encoder gets a full last frame, the rest silent.
                        fillSamples(audio.frame, audio.next, audio.tone, o.rate, o.wave == "ramp");
                        const int ch = audio.frame->ch_layout.nb_channels;
                        for (int c = 0; c < ch; ++c)
                            for (int i = int(left); i < audio.frame->nb_samples; ++i)
                                reinterpret_cast<float *>(audio.frame->data[c])[i] = 0.0f;
                    } else {
                        audio.frame->nb_samples = int(std::min<int64_t>(left, audio.frame->nb_samples));
                        fillSamples(audio.frame, audio.next, audio.tone, o.rate, o.wave == "ramp");
                    }
                    encodeAndWrite(oc, audio, audio.frame);
                    audio.next += audio.frame->nb_samples;
                }
            }
        }
        check(av_write_trailer(oc), "writing the trailer");
    } catch (...) {
        overlay.reset();
        subs.reset();
        freeStream(video);
        freeStream(audio);
        freeStream(audio2);
        if (oc->pb && !(oc->oformat->flags & AVFMT_NOFILE))
            avio_closep(&oc->pb);
        avformat_free_context(oc);
        throw;
    }
    subs.reset();
    freeStream(video);
    freeStream(audio);
    freeStream(audio2);
    if (!(oc->oformat->flags & AVFMT_NOFILE))
        avio_closep(&oc->pb);
    avformat_free_context(oc);
}

} // namespace

int main(int argc, char **argv)
{
    av_log_set_level(AV_LOG_ERROR);
    try {
        generate(parse(argc, argv));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "mediagen: %s\n", e.what());
        return 1;
    }
    return 0;
}
