// Hardware decoding hooks: the pixel-format choice with a device that starts and one that does
// not, the copy of hardware pictures into software pictures, the release, and whole plays with
// HardwareAccelerated set on a machine without a decoding device.
#include "player/AVHWDecode.h"
#include "player/AVLog.h"
#include "player/AVPlayer.h"

#include "PlaybackSupport.h"

#include <gtest/gtest.h>

#include <QImage>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace avplayer;
using playback::MakeClip;
using playback::WaitUntil;

namespace {

struct RecordingLogger final : IAVLogger {
    void Log(int level, const std::string &text) override
    {
        std::lock_guard guard(lock);
        if (level <= AV_LOG_WARNING)
            lines.push_back(text);
    }
    int GetLogLevel() override { return AV_LOG_WARNING; }
    std::vector<std::string> Lines()
    {
        std::lock_guard guard(lock);
        return lines;
    }
    std::mutex lock;
    std::vector<std::string> lines;
};

// Enters the calling thread for a logger while in scope.
struct Registration {
    explicit Registration(IAVLogger *logger) { LoggerMap()->Add(std::this_thread::get_id(), logger); }
    ~Registration() { LoggerMap()->Remove(std::this_thread::get_id()); }
};

// A decoder context that is never opened, for calling the hooks directly.
struct BareContext {
    AVCodecContext *s = nullptr;
    BareContext()
    {
        LoadAVLib();
        s = AV.avcodec_alloc_context3(nullptr);
    }
    ~BareContext() { AV.avcodec_free_context(&s); }
};

// A device whose start succeeds or fails as told, counting the starts.
THWDecodeDevice FakeDevice(int startResult, int *starts, AVPixelFormat reported = AV_PIX_FMT_NV12,
                           int transferResult = 0)
{
    THWDecodeDevice d;
    d.name = "Test";
    d.pix_fmt = AV_PIX_FMT_VAAPI;
    d.start = [startResult, starts](AVCodecContext *, AVBufferRef **) {
        ++*starts;
        return startResult;
    };
    d.sw_format = [reported](const AVFrame *) { return reported; };
    // Fills every plane of the software picture with its plane number + 1.
    d.transfer = [transferResult](AVFrame *dst, const AVFrame *) {
        if (transferResult < 0)
            return transferResult;
        for (int p = 0; p < AV_NUM_DATA_POINTERS && dst->data[p]; ++p)
            for (int y = 0; y < (p == 0 ? dst->height : 1); ++y)
                std::memset(dst->data[p] + y * dst->linesize[p], p + 1, size_t(std::abs(dst->linesize[p])));
        return 0;
    };
    return d;
}

} // namespace

TEST(HWDecode, ChoiceTakesTheDeviceWhenItStartsElseTheDecodersSoftwareFormat)
{
    const int fails = AVERROR(ENODEV);
    const struct Case {
        const char *name;
        std::vector<AVPixelFormat> offered; // without the end marker
        int startResult;
        AVPixelFormat expected;
        int expectedStarts;
        size_t expectedLogLines;
    } cases[] = {
        {"device starts", {AV_PIX_FMT_VAAPI, AV_PIX_FMT_YUV420P}, 0, AV_PIX_FMT_VAAPI, 1, 0},
        {"device does not start", {AV_PIX_FMT_VAAPI, AV_PIX_FMT_YUV420P}, fails, AV_PIX_FMT_YUV420P, 1, 1},
        {"no hardware format offered", {AV_PIX_FMT_YUVJ420P}, 0, AV_PIX_FMT_YUVJ420P, 0, 0},
        {"nothing offered", {}, 0, AV_PIX_FMT_NONE, 0, 0},
        // A full-range stream offers yuvj420p, not yuv420p: the decoder's own format is the answer.
        {"full-range software format", {AV_PIX_FMT_VAAPI, AV_PIX_FMT_YUVJ420P}, fails, AV_PIX_FMT_YUVJ420P, 1, 1},
        {"other hardware formats first", {AV_PIX_FMT_VDPAU, AV_PIX_FMT_VAAPI, AV_PIX_FMT_YUV420P10}, 0,
         AV_PIX_FMT_VAAPI, 1, 0},
        {"only a hardware format, no device", {AV_PIX_FMT_VAAPI}, fails, AV_PIX_FMT_NONE, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BareContext bare;
        RecordingLogger logger;
        Registration reg(&logger);
        InputStream is;
        int starts = 0;
        InstallHWDecodeHooks(bare.s, &is, {FakeDevice(c.startResult, &starts)});
        ASSERT_EQ(bare.s->get_format, &hw_decode_get_format);
        // The list on the heap, exactly as long as it is: a read past the marker is caught.
        std::vector<AVPixelFormat> list = c.offered;
        list.push_back(AV_PIX_FMT_NONE);
        list.shrink_to_fit();
        EXPECT_EQ(bare.s->get_format(bare.s, list.data()), c.expected);
        EXPECT_EQ(starts, c.expectedStarts);
        EXPECT_EQ(is.hwaccel_pix_fmt.load(), c.expectedStarts && c.startResult == 0 ? AV_PIX_FMT_VAAPI : AV_PIX_FMT_NONE);
        // The decoder asks again (a new picture size, another frame thread): a device that did not
        // start is not tried again and not reported again.
        EXPECT_EQ(bare.s->get_format(bare.s, list.data()), c.expected);
        EXPECT_EQ(starts, c.startResult == 0 ? 2 * c.expectedStarts : c.expectedStarts);
        const std::vector<std::string> lines = logger.Lines();
        ASSERT_EQ(lines.size(), c.expectedLogLines);
        if (!lines.empty()) {
            EXPECT_NE(lines[0].find("Test hardware decoding is not available"), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find("decoding in software"), std::string::npos) << lines[0];
        }
        is.hwaccel_uninit(bare.s);
        EXPECT_EQ(is.hwaccel_ctx, nullptr);
        EXPECT_EQ(is.hwaccel_uninit, nullptr);
        EXPECT_EQ(is.hwaccel_retrieve_data, nullptr);
    }
}

TEST(HWDecode, CopyTurnsReportedLayoutsIntoSoftwarePicturesAndRefusesOthers)
{
    const struct Case {
        AVPixelFormat reported;  // what the device reports for its pictures
        AVPixelFormat expected;  // the software picture's format, NONE: refused
        int transferResult;
    } cases[] = {
        {AV_PIX_FMT_NV12, AV_PIX_FMT_NV12, 0},
        {AV_PIX_FMT_P010, AV_PIX_FMT_P010, 0},
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, 0},
        {AV_PIX_FMT_BGRA, AV_PIX_FMT_BGRA, 0},
        {AV_PIX_FMT_UYVY422, AV_PIX_FMT_UYVY422, 0},
        {AV_PIX_FMT_YUYV422, AV_PIX_FMT_NONE, 0},
        {AV_PIX_FMT_NV21, AV_PIX_FMT_NONE, 0},
        {AV_PIX_FMT_NONE, AV_PIX_FMT_NONE, 0},
        {AV_PIX_FMT_NV12, AV_PIX_FMT_NONE, AVERROR(EIO)}, // the transfer itself fails
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(int(c.reported)) + " transfer " + std::to_string(c.transferResult));
        BareContext bare;
        InputStream is;
        int starts = 0;
        InstallHWDecodeHooks(bare.s, &is, {FakeDevice(0, &starts, c.reported, c.transferResult)});
        const AVPixelFormat offered[] = {AV_PIX_FMT_VAAPI, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
        ASSERT_EQ(bare.s->get_format(bare.s, offered), AV_PIX_FMT_VAAPI);

        AVFrame *frame = AV.av_frame_alloc();
        frame->format = AV_PIX_FMT_VAAPI;
        frame->width = 64;
        frame->height = 48;
        frame->pts = 1234;
        frame->pkt_dts = 1200;
        frame->best_effort_timestamp = 1234;
        frame->sample_aspect_ratio = AVRational{4, 3};
        frame->color_range = AVCOL_RANGE_MPEG;
        const int r = is.hwaccel_retrieve_data(bare.s, frame);
        if (c.expected == AV_PIX_FMT_NONE) {
            EXPECT_LT(r, 0);
            if (c.transferResult < 0) {
                EXPECT_EQ(r, c.transferResult);
            }
            EXPECT_EQ(frame->format, AV_PIX_FMT_VAAPI); // the picture is left as it was
        } else {
            ASSERT_EQ(r, 0);
            EXPECT_EQ(frame->format, c.expected);
            EXPECT_EQ(frame->width, 64);
            EXPECT_EQ(frame->height, 48);
            EXPECT_EQ(frame->pts, 1234);
            EXPECT_EQ(frame->pkt_dts, 1200);
            EXPECT_EQ(frame->best_effort_timestamp, 1234);
            EXPECT_EQ(frame->sample_aspect_ratio.num, 4);
            EXPECT_EQ(frame->sample_aspect_ratio.den, 3);
            EXPECT_EQ(frame->color_range, AVCOL_RANGE_MPEG);
            ASSERT_NE(frame->data[0], nullptr);
            EXPECT_EQ(frame->data[0][0], 1); // the device's pixels, not a blank picture
            EXPECT_EQ(frame->data[0][47 * frame->linesize[0]], 1);
            EXPECT_NE(frame->buf[0], nullptr); // owned by the picture, not by the hooks
        }
        AV.av_frame_free(&frame);
        is.hwaccel_uninit(bare.s);
        EXPECT_EQ(is.hwaccel_ctx, nullptr);
    }
}

TEST(HWDecode, SoftwareFormatTable)
{
    const struct {
        AVPixelFormat reported, software;
    } table[] = {
        {AV_PIX_FMT_BGRA, AV_PIX_FMT_BGRA},       {AV_PIX_FMT_UYVY422, AV_PIX_FMT_UYVY422},
        {AV_PIX_FMT_NV12, AV_PIX_FMT_NV12},       {AV_PIX_FMT_P010, AV_PIX_FMT_P010},
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P}, {AV_PIX_FMT_RGBA, AV_PIX_FMT_NONE},
        {AV_PIX_FMT_VAAPI, AV_PIX_FMT_NONE},      {AV_PIX_FMT_P016, AV_PIX_FMT_NONE},
    };
    for (const auto &t : table)
        EXPECT_EQ(SoftwareFormatOf(t.reported), t.software) << int(t.reported);
}

namespace {

// A view that keeps, per frame number, a digest of the picture's pixels.
class DigestView : public IAVView {
public:
    void DrawFrame(AVFrame *frame) override
    {
        const QImage image(frame->data[0], frame->width, frame->height, frame->linesize[0],
                           QImage::Format_RGBA8888);
        std::string bytes;
        for (int y = 0; y < frame->height; ++y)
            bytes.append(reinterpret_cast<const char *>(frame->data[0] + y * frame->linesize[0]),
                         size_t(frame->width) * 4);
        digests[playback::FrameNumber(image)] = std::hash<std::string>{}(bytes);
    }
    void SetVideoSize(int, int) override {}
    void Clear(TAlphaColor) override {}
    std::map<int, size_t> digests; // frame number -> pixel digest
};

struct Played {
    std::map<int, size_t> digests;
    std::vector<std::string> logLines;
    bool finished = false;
};

Played Play(const std::string &path, bool accelerated, const std::vector<THWDecodeDevice> *devices)
{
    Played out;
    DigestView view;
    std::mutex lock;
    TAVPlayer player;
    player.RegisterView(&view);
    player.SetFrameDrop(false);
    player.SetDisableAudio(true);
    player.SetHardwareAccelerated(accelerated);
    if (devices)
        player.SetHWDecodeDevices(*devices);
    player.OnLog = [&](QObject *, int level, const QString &text) {
        std::lock_guard guard(lock);
        if (level <= AV_LOG_WARNING)
            out.logLines.push_back(text.toStdString());
    };
    player.OnPlaybackFinished = [&out](QObject *) { out.finished = true; };
    player.OpenMovie(QString::fromStdString(path), false, true);
    EXPECT_TRUE(WaitUntil([&out] { return out.finished; }, 30000));
    WaitUntil([&view] { return view.digests.size() >= 25; }, 5000);
    player.CloseMovie();
    player.UnRegisterView(&view);
    out.digests = view.digests;
    return out;
}

size_t CountContaining(const std::vector<std::string> &lines, const std::string &text)
{
    size_t n = 0;
    for (const std::string &l : lines)
        n += l.find(text) != std::string::npos;
    return n;
}

} // namespace

TEST(HWDecode, AcceleratedPlayWithoutDeviceShowsThePicturesOfAPlainPlay)
{
    // This machine has no decoding device: VA-API does not start, and the decoder goes on in
    // software with one log line.
    for (const char *codec : {"h264", "mpeg4"}) {
        SCOPED_TRACE(codec);
        const std::string path =
            MakeClip(std::string("hw-") + codec + ".mp4", {"--video", codec, "--audio", "none", "--duration", "1"});
        const Played plain = Play(path, false, nullptr);
        const Played accelerated = Play(path, true, nullptr);
        ASSERT_EQ(plain.digests.size(), 25u);
        EXPECT_EQ(accelerated.digests, plain.digests);
        EXPECT_TRUE(accelerated.finished);
        EXPECT_EQ(CountContaining(plain.logLines, "hardware decoding"), 0u);
        if (std::string(codec) == "h264") { // a codec VA-API can decode is offered to the device
            EXPECT_EQ(CountContaining(accelerated.logLines, "VA-API hardware decoding is not available"), 1u);
        }
    }
}

TEST(HWDecode, PicturesCopiedThroughTheHooksMatchAPlainPlay)
{
    // A device that takes the decoder's own software format as its picture format: every picture
    // then goes through the copy on its way to the filter graph, as a hardware picture would.
    // When the copy fails before the first picture, the decoder goes on in software and the
    // input is read again from the start: the same pictures, and one log line.
    const std::string path = MakeClip("hw-copy.mp4", {"--audio", "none", "--duration", "1"});
    const Played plain = Play(path, false, nullptr);
    ASSERT_EQ(plain.digests.size(), 25u);
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the copy fails" : "the copy works");
        int transfers = 0;
        THWDecodeDevice d;
        d.name = "Pass-through";
        d.pix_fmt = AV_PIX_FMT_YUV420P;
        d.start = [](AVCodecContext *, AVBufferRef **) { return 0; };
        d.sw_format = [](const AVFrame *src) { return AVPixelFormat(src->format); };
        d.transfer = [&transfers, fails](AVFrame *dst, const AVFrame *src) {
            ++transfers; // the video thread only
            if (fails)
                return AVERROR(EIO);
            AV.av_image_copy(dst->data, dst->linesize, const_cast<const uint8_t **>(src->data), src->linesize,
                             AVPixelFormat(src->format), src->width, src->height);
            return 0;
        };
        const std::vector<THWDecodeDevice> devices{d};
        const Played copied = Play(path, true, &devices);
        EXPECT_EQ(copied.digests, plain.digests);
        EXPECT_TRUE(copied.finished);
        if (fails) {
            EXPECT_EQ(transfers, 1);
            EXPECT_EQ(CountContaining(copied.logLines, "Hardware decoding failed"), 1u);
        } else {
            EXPECT_GE(transfers, 25);
            EXPECT_EQ(CountContaining(copied.logLines, "ardware decoding"), 0u);
        }
    }
}
