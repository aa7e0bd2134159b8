// The "air" input: one ALAC audio stream described by the application's line of twelve numbers,
// whose packets come from the application's queue, stamped with the wall-clock time at which
// they left it. The input makes its format context itself (FFmpeg 5.1 cannot be told about an
// input format), so FFmpeg never calls into this file.
#include "player/extras/AirAudio.h"

#include "player/AVInput.h"
#include "player/extras/ExtrasCommon.h"

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace avplayer {

AirAudioInputData::AirAudioInputData()
{
    TLiveObjects<AirAudioInputData>::Add(this);
}

AirAudioInputData::AirAudioInputData(std::string audioFormat, TAVPacketQueue *queue)
    : AudioFormat(std::move(audioFormat)), Queue(queue)
{
    TLiveObjects<AirAudioInputData>::Add(this);
}

AirAudioInputData::~AirAudioInputData()
{
    TLiveObjects<AirAudioInputData>::Remove(this);
}

namespace {

constexpr int kFormatNumbers = 12;
// The ALAC decoder configuration: 36 bytes, multi-byte fields big-endian.
constexpr int kCookieSize = 36;
// The most channels an ALAC configuration describes.
constexpr uint32_t kMaxChannels = 8;
// The most samples per frame FFmpeg's ALAC decoder takes.
constexpr uint32_t kMaxDecoderFrameLength = 4096 * 4096;
// The longest a read waits in the application's queue before it asks the player again whether
// to go on.
constexpr std::chrono::milliseconds kReadSlice{10};

// Positions in the format line.
enum : int {
    fmtMagic = 0,          // must be 96
    fmtFrameLength = 1,    // samples per frame
    fmtBitDepth = 3,       // bits per sample
    fmtRiceHistoryMult = 4,
    fmtRiceInitialHistory = 5,
    fmtRiceLimit = 6,
    fmtChannels = 7,
    fmtMaxFrameBytes = 9,
    fmtAvgBitRate = 10,
    fmtSampleRate = 11,
};

// The private data of one open "air" input (the context's priv_data).
struct AirAudioData {
    uint32_t AudioFormat[kFormatNumbers];
    int sample_rate;
    int channels;
    AVCodecID codec_id;
    AVSampleFormat sample_fmt;
    TAVPacketQueue *Queue; // the application's
};

// The record the context's iformat points at: its name and flags (the movie name is not a file).
const AVInputFormat &AirInputFormat()
{
    static const AVInputFormat format = [] {
        AVInputFormat f{};
        f.name = "air";
        f.flags = AVFMT_NOFILE;
        return f;
    }();
    return format;
}

// A text fit to quote in an error message: at most 100 characters, control characters as '?'.
std::string Quoted(const std::string &text)
{
    std::string out = text.substr(0, 100);
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 32)
            c = '?';
    return "\"" + out + (text.size() > 100 ? "...\"" : "\"");
}

[[noreturn]] void BadFormatLine(const std::string &line, const char *why)
{
    throw std::runtime_error("Invalid \"air\" audio format line " + Quoted(line) + ": " + why);
}

// Exactly twelve unsigned decimal numbers (each below 2^32) separated by blanks.
bool ParseFormatLine(const std::string &line, uint32_t (&numbers)[kFormatNumbers])
{
    int count = 0;
    size_t i = 0;
    for (;;) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        if (i == line.size())
            break;
        if (count == kFormatNumbers)
            return false;
        uint64_t value = 0;
        const size_t start = i;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
            value = value * 10 + uint64_t(line[i] - '0');
            if (value > UINT32_MAX)
                return false;
            ++i;
        }
        if (i == start || (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))))
            return false;
        numbers[count++] = uint32_t(value);
    }
    return count == kFormatNumbers;
}

void PutBE32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The ALAC decoder configuration for the format line; byte fields take the low 8 bits.
void WriteCookie(uint8_t *c, const uint32_t (&n)[kFormatNumbers])
{
    PutBE32(c + 0, kCookieSize);
    std::memcpy(c + 4, "alac", 4);
    PutBE32(c + 8, 0); // version and flags
    PutBE32(c + 12, n[fmtFrameLength]);
    c[16] = 0; // compatible version
    c[17] = uint8_t(n[fmtBitDepth]);
    c[18] = uint8_t(n[fmtRiceHistoryMult]);
    c[19] = uint8_t(n[fmtRiceInitialHistory]);
    c[20] = uint8_t(n[fmtRiceLimit]);
    c[21] = uint8_t(n[fmtChannels]);
    c[22] = 0; // maximum run, two bytes
    c[23] = 0;
    PutBE32(c + 24, n[fmtMaxFrameBytes]);
    PutBE32(c + 28, n[fmtAvgBitRate]);
    PutBE32(c + 32, n[fmtSampleRate]);
}

// Makes the stream from the application's record named by the movie name. Bad input throws
// with a message for the open's error text.
int air_read_header(AVFormatContext *s)
{
    auto *d = static_cast<AirAudioData *>(s->priv_data);
    AVStream *st = AV.avformat_new_stream(s, nullptr);
    if (!st)
        return AVERROR(ENOMEM);
    st->time_base = AVRational{1, 1000000}; // microseconds, 64-bit time stamps
    st->pts_wrap_bits = 64;
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;

    // The movie name names a live record; it is never taken as an address.
    const std::string name = s->url ? s->url : "";
    const std::optional<uint64_t> number = ParseObjectNumber(name);
    if (!number)
        throw std::runtime_error("The \"air\" input needs the number of an AirAudioInputData as "
                                 "its movie name, not " + Quoted(name));
    const AirAudioInputData *input = TLiveObjects<AirAudioInputData>::Find(*number);
    if (!input)
        throw std::runtime_error("No AirAudioInputData has the number " + name +
                                 " (it was never made or is freed)");

    const std::string &line = input->AudioFormat;
    if (!ParseFormatLine(line, d->AudioFormat))
        BadFormatLine(line, "it must hold twelve unsigned decimal numbers separated by blanks");
    d->Queue = input->Queue;
    if (!d->Queue)
        throw std::runtime_error("The AirAudioInputData numbered " + name + " has no packet queue");

    const uint32_t(&n)[kFormatNumbers] = d->AudioFormat;
    if (n[fmtMagic] != 96)
        BadFormatLine(line, "the first number must be 96");
    if (n[fmtFrameLength] == 0 || n[fmtFrameLength] > uint32_t(INT_MAX))
        BadFormatLine(line, "the samples per frame (second number) must be 1 to 2147483647");
    if (n[fmtChannels] == 0 || n[fmtChannels] > kMaxChannels)
        BadFormatLine(line, "the channel count (eighth number) must be 1 to 8");
    if (n[fmtSampleRate] == 0 || n[fmtSampleRate] > uint32_t(INT_MAX))
        BadFormatLine(line, "the sample rate (twelfth number) must be 1 to 2147483647 Hz");
    switch (n[fmtBitDepth]) {
    case 8:
        d->sample_fmt = AV_SAMPLE_FMT_U8;
        break;
    case 16:
        d->sample_fmt = AV_SAMPLE_FMT_S16;
        break;
    case 24:
    case 32:
        d->sample_fmt = AV_SAMPLE_FMT_S32;
        break;
    default:
        BadFormatLine(line, "the bits per sample (fourth number) must be 8, 16, 24 or 32");
    }
    d->codec_id = AV_CODEC_ID_ALAC;
    d->sample_rate = int(n[fmtSampleRate]);
    d->channels = int(n[fmtChannels]);

    AVCodecParameters *par = st->codecpar;
    par->codec_id = d->codec_id;
    par->sample_rate = d->sample_rate;
    AV.av_channel_layout_default(&par->ch_layout, d->channels);
    par->format = d->sample_fmt;
    par->frame_size = int(n[fmtFrameLength]);
    par->bits_per_raw_sample = int(n[fmtBitDepth]);

    // The decoder reads the configuration from the extradata, which FFmpeg wants followed by
    // zeroed padding.
    par->extradata =
        static_cast<uint8_t *>(AV.av_mallocz(kCookieSize + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata)
        return AVERROR(ENOMEM);
    par->extradata_size = kCookieSize;
    WriteCookie(par->extradata, n);
    return 0;
}

// The ALAC decoder takes fewer lines than the header: it decodes no 8-bit samples and at most
// 4096 x 4096 samples per frame. Throws for a line it would refuse, naming the field.
void CheckDecoderTakes(const AirAudioData &d)
{
    const uint32_t(&n)[kFormatNumbers] = d.AudioFormat;
    std::string line;
    for (const uint32_t number : n)
        line += (line.empty() ? "" : " ") + std::to_string(number);
    if (n[fmtFrameLength] > kMaxDecoderFrameLength)
        BadFormatLine(line, "the ALAC decoder takes 1 to 16777216 samples per frame (second number)");
    if (n[fmtBitDepth] == 8)
        BadFormatLine(line, "the ALAC decoder takes 16, 24 or 32 bits per sample (fourth number), "
                            "not 8");
}

bool Interrupted(AVFormatContext *s)
{
    const AVIOInterruptCB &cb = s->interrupt_callback;
    return cb.callback && cb.callback(cb.opaque);
}

// The next packet of the application's queue: its size; AVERROR_EOF once the application has
// aborted its queue (the end of the input); AVERROR_EXIT when the player's interrupt callback
// asks to stop (a close, or the player's time-out) while the queue is empty.
int air_read_packet(AVFormatContext *s, AVPacket *pkt)
{
    auto *d = static_cast<AirAudioData *>(s->priv_data);
    for (;;) {
        const int r = d->Queue->GetWithin(pkt, kReadSlice, nullptr);
        if (r > 0)
            break;
        if (r < 0)
            return AVERROR_EOF;
        if (Interrupted(s))
            return AVERROR_EXIT;
    }
    // The wall-clock time it left the queue, whatever time the producer gave it.
    pkt->pts = AV.av_gettime();
    pkt->dts = pkt->pts;
    pkt->stream_index = 0;
    return pkt->size;
}

class TAirAudioInput : public IAVInput {
public:
    int Open(AVFormatContext **ps, const char *url, const AVInputFormat * /*fmt*/,
             AVDictionary ** /*options: none are used*/) override
    {
        if (!*ps && !(*ps = AV.avformat_alloc_context()))
            return AVERROR(ENOMEM);
        AVFormatContext *s = *ps;
        s->iformat = &AirInputFormat();
        s->duration = AV_NOPTS_VALUE;
        s->start_time = AV_NOPTS_VALUE;
        s->url = AV.av_strdup(url ? url : "");
        s->priv_data = AV.av_mallocz(sizeof(AirAudioData));
        int r = AVERROR(ENOMEM);
        if (s->url && s->priv_data)
            r = GuardCallback(AVERROR(EINVAL), [s] { return air_read_header(s); });
        if (r < 0) {
            // As a failed avformat_open_input: the context is freed.
            AV.avformat_free_context(s);
            *ps = nullptr;
            return r;
        }
        return 0;
    }

    // The header gives every codec parameter; probing would only wait for the first packet.
    // A line the decoder would refuse fails here, with the field named.
    int FindStreamInfo(AVFormatContext *ic, AVDictionary **) override
    {
        return GuardCallback(AVERROR_INVALIDDATA, [ic] {
            CheckDecoderTakes(*static_cast<const AirAudioData *>(ic->priv_data));
            return 0;
        });
    }

    int ReadFrame(AVFormatContext *ic, AVPacket *pkt) override
    {
        return GuardCallback(AVERROR_EXTERNAL, [&] {
            const int r = air_read_packet(ic, pkt);
            return r < 0 ? r : 0;
        });
    }

    // A live stream: no seeking, no pausing at the source.
    int SeekFile(AVFormatContext *, int, int64_t, int64_t, int64_t, int) override
    {
        return AVERROR(ENOSYS);
    }
    int ReadPause(AVFormatContext *) override { return AVERROR(ENOSYS); }
    int ReadPlay(AVFormatContext *) override { return AVERROR(ENOSYS); }

    // Each packet is played as soon as it comes, not once later ones have filled the decoder's
    // threads.
    const char *DecoderThreads() const override { return "1"; }

    // Frees the context, its stream and private data; the queue and the record are the
    // application's and stay as they are.
    void Close(AVFormatContext **ps) override
    {
        if (*ps)
            AV.avformat_free_context(*ps);
        *ps = nullptr;
    }
};

} // namespace

void RegisterAirAudioInput()
{
    RegisterInputFactory("air", [] { return std::make_unique<TAirAudioInput>(); });
}

} // namespace avplayer
