// Opening an input: the open body and its thread, option routing, the interrupt callback,
// stream selection and the per-kind lists, starting playback, and the component closes.
#include "player/AVOpenRules.h"
#include "player/AVPlayer.h"
#include "player/AVReadThread.h"
#include "player/AVStreamMeta.h"

#include "platform/MainThread.h"
#include "platform/PlayerThread.h"

#include <QByteArray>

#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

namespace avplayer {

// The open of a non-blocking OpenMovie: runs the open body once.
class TAVOpenThread : public platform::PlayerThread {
public:
    explicit TAVOpenThread(TAVPlayer *Player) : FPlayer(Player) {}
    ~TAVOpenThread() override
    {
        Terminate();
        WaitFor();
    }

protected:
    void Execute() override;

private:
    TAVPlayer *FPlayer;
};

namespace {

// Characters below 33 trimmed from both ends.
QString TrimControl(const QString &s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && s[b].unicode() < 33)
        ++b;
    while (e > b && s[e - 1].unicode() < 33)
        --e;
    return s.mid(b, e - b);
}

bool IsBlank(const std::string &s)
{
    for (unsigned char c : s)
        if (c >= 33)
            return false;
    return true;
}

void RegisterThreadLogger(std::thread::id id, IAVLogger *logger)
{
    if (TLoggerMap *map = LoggerMap())
        map->Add(id, logger);
}

void UnregisterThreadLogger(std::thread::id id)
{
    if (TLoggerMap *map = LoggerMap())
        map->Remove(id);
}

} // namespace

void TAVOpenThread::Execute()
{
    FPlayer->DoOpenMovie();
}

// ---- Free routines ----

int InterruptCallback(void *opaque)
{
    std::lock_guard<std::mutex> lock(InterruptLock);
    auto *player = static_cast<TAVPlayer *>(opaque);
    bool timedOut = false;
    const int result = InterruptVerdict(player->FAbortRequest.load(), player->FReadTime.load(),
                                        AV.av_gettime_relative(), player->FTimeout.load(), timedOut);
    if (timedOut)
        player->FTimeouted = true;
    return result;
}

// ---- The open ----

std::unique_ptr<platform::PlayerThread> TAVPlayer::NewOpenThread()
{
    auto thread = std::make_unique<TAVOpenThread>(this);
    thread->Start();
    return thread;
}

void TAVPlayer::DoOpenMovie()
{
    const std::thread::id self = std::this_thread::get_id();
    {
        // An error text left from an earlier open must not be reported with this one.
        std::lock_guard<std::mutex> lock(FInfoLock);
        FLastErrorMessage.clear();
    }
    std::string failure;
    bool failed = false;
    try {
        RegisterThreadLogger(self, this);
        struct Unregister {
            std::thread::id id;
            ~Unregister() { UnregisterThreadLogger(id); }
        } unregister{self};

        FFormat = nullptr;
        const QString formatName = TrimControl(FInputFormat);
        if (!formatName.isEmpty())
            FFormat = AV.av_find_input_format(FInputFormat.toLocal8Bit().constData());

        if (!StreamOpen())
            throw std::runtime_error("Failed to initialize Video!");
        SetInputReady(true);

        if (!FAbortRequest) {
            if (FInitPaused)
                Pause();

            FInfinite = FIc->duration == AV_NOPTS_VALUE;
            FDuration = PlayRangeDuration(FStartTime, FEndTime, FIc->duration);

            platform::Synchronize(this, [this] { DoStart(); });
        }
    } catch (const std::exception &e) {
        failed = true;
        failure = e.what();
    }

    if (failed) {
        if (FBlockOpen) {
            std::string last;
            {
                std::lock_guard<std::mutex> lock(FInfoLock);
                last = FLastErrorMessage.toStdString();
            }
            throw std::runtime_error("Failed to open the file:" + failure + " " + last);
        }
        // A close that broke the open off is not a connection error.
        if (FAbortRequest)
            return;
        {
            std::lock_guard<std::mutex> lock(FInfoLock);
            FLastErrorMessage = IsBlank(failure) ? QStringLiteral("Failed to open the video")
                                                 : QString::fromStdString(failure);
        }
        platform::Synchronize(this, [this] { DoConnectionError(); });
        return;
    }

    if (FInitPaused && !FAbortRequest)
        StepForward();
}

void TAVPlayer::CreatePacketQueues()
{
    FVideoQ = std::make_unique<TAVPacketQueue>(&FEofPkt);
    FAudioQ = std::make_unique<TAVPacketQueue>(&FEofPkt);
    FSubtitleQ = std::make_unique<TAVPacketQueue>(&FEofPkt);
}

void TAVPlayer::AbortPacketQueues()
{
    if (FVideoQ)
        FVideoQ->Abort();
    if (FAudioQ)
        FAudioQ->Abort();
    if (FSubtitleQ)
        FSubtitleQ->Abort();
}

int TAVPlayer::ApplyOption(const char *name, const char *value)
{
    const AVClass *cc = AV.avcodec_get_class();
    const AVClass *fc = AV.avformat_get_class();
    const int search = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;
    if (const AVOption *o = opt_find(&cc, name, nullptr, 0, search))
        AV.av_dict_set(&codec_opts, name, value, o->type == AV_OPT_TYPE_FLAGS ? AV_DICT_APPEND : 0);
    if (const AVOption *o = opt_find(&fc, name, nullptr, 0, search))
        AV.av_dict_set(&format_opts, name, value, o->type == AV_OPT_TYPE_FLAGS ? AV_DICT_APPEND : 0);
    return 0;
}

bool TAVPlayer::StreamOpen()
{
    // 1. Queues.
    CreatePacketQueues();
    pictq = std::make_unique<TFrameQueue>(FVideoQ.get(), 4, 1);
    subpq = std::make_unique<TFrameQueue>(FSubtitleQ.get(), 16, 0);
    sampq = std::make_unique<TFrameQueue>(FAudioQ.get(), 9, 1);
    // The clocks follow the new queues before any component opens: the mixer calls the audio
    // output (which reads the clocks) as soon as the audio component has its channel.
    const double now = double(AV.av_gettime_relative()) / 1000000.0;
    avplayer::init_clock(vidclk, FVideoQ->SerialPtr(), now);
    avplayer::init_clock(audclk, FAudioQ->SerialPtr(), now);
    avplayer::init_clock(extclk, &extclk.serial, now);
    audio_clock_serial = -1;

    // 2. Options: name=value lines go to the codec and/or the format options.
    if (format_opts)
        AV.av_dict_free(&format_opts);
    for (const QString &line : FOptions) {
        // name=value; a line without '=' has no name and is skipped.
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0)
            continue;
        const QString name = line.left(eq);
        const QString value = line.mid(eq + 1);
        ApplyOption(name.toLocal8Bit().constData(), value.toLocal8Bit().constData());
    }

    // 3. The input, with the interrupt callback.
    FStreamMeta = std::make_shared<TStreamMeta>();
    FInput = WithStreamMeta(CreateInput(FMovie.toStdString(), TrimControl(FInputFormat).toStdString()),
                            FStreamMeta);
    FIc = AV.avformat_alloc_context();
    if (!FIc)
        throw std::runtime_error("Could not allocate the input context");
    FIc->interrupt_callback.callback = InterruptCallback;
    FIc->interrupt_callback.opaque = this;

    // 4. scan_all_pmts for the open, unless the caller set it.
    bool scanAllPmtsSet = false;
    if (!AV.av_dict_get(format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
        AV.av_dict_set(&format_opts, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
        scanAllPmtsSet = true;
    }

    // 5. Open, under the time-out, as every blocking input call of the open: the interrupt
    // callback breaks a call off once it has lasted Timeout (and at a close).
    FTimeouted = false;
    // A call that was broken off has failed, whatever it returned (the stream information
    // read returns success once it knows the codecs, read to the end or not).
    const auto underTimeout = [this](const char *what, auto &&call) {
        FReadTime = AV.av_gettime_relative();
        int r = call();
        FReadTime = 0;
        if (FTimeouted) {
            AV.av_log(nullptr, AV_LOG_ERROR, "Timed out after %d s %s\n", FTimeout.load(), what);
            r = r < 0 ? r : AVERROR_EXIT;
        } else if (FAbortRequest && r >= 0) {
            r = AVERROR_EXIT;
        }
        return r;
    };
    const QByteArray url = FMovie.toUtf8();
    const int err = underTimeout("opening the input", [&] {
        return FInput->Open(&FIc, url.constData(), FFormat, &format_opts);
    });
    // FFmpeg logs no cause for some failures (an empty or unrecognised input): the error code's
    // text then stands in for the missing log line.
    const auto nameCause = [this](int code) {
        std::lock_guard<std::mutex> lock(FInfoLock);
        if (IsBlank(FLastErrorMessage.toStdString()))
            FLastErrorMessage = QString::fromStdString(av_error_text(code));
    };
    if (err != 0) {
        nameCause(err);
        throw std::runtime_error("Can not open file " + FMovie.toStdString() + " with error!");
    }

    // 6.-7. Every format option must have been used.
    if (scanAllPmtsSet)
        AV.av_dict_set(&format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
    if (const AVDictionaryEntry *t = AV.av_dict_get(format_opts, "", nullptr, AV_DICT_IGNORE_SUFFIX))
        throw std::runtime_error(std::string("Option ") + t->key + " not found!");

    // 8.-9. Stream information.
    AV.av_format_inject_global_side_data(FIc);
    {
        AVDictionary **opts = setup_find_stream_info_opts(FIc, codec_opts);
        const unsigned n = FIc->nb_streams;
        const int r = underTimeout("reading the stream information",
                                   [&] { return FInput->FindStreamInfo(FIc, opts); });
        FreeStreamInfoOpts(opts, n);
        if (r < 0 && FAbortRequest)
            throw std::runtime_error("The open was broken off by CloseMovie");
        if (r < 0) {
            nameCause(r);
            return false;
        }
    }

    // 10.-13.
    if (FIc->pb)
        FIc->pb->eof_reached = 0;
    max_frame_duration = 10.0;
    if (FStartTime != AV_NOPTS_VALUE) {
        int64_t timestamp = FStartTime;
        if (FIc->start_time != AV_NOPTS_VALUE)
            timestamp += FIc->start_time;
        underTimeout("seeking to the start time", [&] {
            return FInput->SeekFile(FIc, -1, INT64_MIN, timestamp, INT64_MAX, 0);
        }); // a failure is ignored
    }
    FIsRealTime = is_realtime(FIc);
    FTimeouted = false;
    continue_read_thread = std::make_unique<TConditionVariableCS>();

    // 14. Best stream of each kind (container numbers for now).
    if (!FDisableVideo)
        FVideoStreamIndex = AV.av_find_best_stream(FIc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (!FDisableAudio)
        FAudioStreamIndex =
            AV.av_find_best_stream(FIc, AVMEDIA_TYPE_AUDIO, -1, FVideoStreamIndex, nullptr, 0);
    if (!FDisableSubtitle && !FDisableVideo)
        FSubtitleStreamIndex = AV.av_find_best_stream(
            FIc, AVMEDIA_TYPE_SUBTITLE, -1,
            FAudioStreamIndex >= 0 ? FAudioStreamIndex.load() : FVideoStreamIndex.load(), nullptr, 0);

    // 15. Per-kind lists; the index fields become list positions.
    for (unsigned i = 0; i < FIc->nb_streams; ++i) {
        AVStream *st = FIc->streams[i];
        const int n = int(i);
        switch (st->codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            if (FDisableVideo)
                break;
            FVideoPropList.push_back(std::make_unique<TAVStreamProperties>(st));
            FVideoIdxList.push_back(n);
            if (FVideoStreamIndex == n)
                FVideoStreamIndex = int(FVideoIdxList.size()) - 1;
            break;
        case AVMEDIA_TYPE_AUDIO:
            if (FDisableAudio)
                break;
            FAudioPropList.push_back(std::make_unique<TAVStreamProperties>(st));
            FAudioIdxList.push_back(n);
            if (FAudioStreamIndex == n)
                FAudioStreamIndex = int(FAudioIdxList.size()) - 1;
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            FSubtitlePropList.push_back(std::make_unique<TAVStreamProperties>(st));
            FSubtitleIdxList.push_back(n);
            if (FSubtitleStreamIndex == n)
                FSubtitleStreamIndex = int(FSubtitleIdxList.size()) - 1;
            break;
        default:
            break;
        }
    }

    // 16.
    if (FAudioStreamIndex < 0 && FVideoStreamIndex < 0)
        throw std::runtime_error("Could not open codecs");

    // 17. Components; one that cannot be opened leaves its list.
    if (FVideoStreamIndex >= 0) {
        if (!OpenVideoComponent())
            RemoveVideoStream();
    } else {
        FVideoStreamIndex = -1;
        FSubtitleStreamIndex = -1; // no subtitles without video
    }
    if (FAudioStreamIndex >= 0) {
        if (!OpenAudioComponent())
            RemoveAudioStream();
    } else {
        FAudioStreamIndex = -1;
    }
    if (FSubtitleStreamIndex >= 0) {
        if (!OpenSubtitleComponent())
            RemoveSubtitleStream();
    } else {
        FSubtitleStreamIndex = -1;
    }
    // Without a sound or a picture decoder the movie would never end: that is a failed open.
    if (FVideoStreamIndex < 0 && FAudioStreamIndex < 0)
        throw std::runtime_error("Could not open codecs");

    // 18.
    ReadMetadata();
    platform::Synchronize(this, [this] { NotifyCoverSize(); });

    // 20. Threads. A close that has begun meanwhile gets none.
    if (FAbortRequest)
        return true;
    FRefreshThread = NewRefreshThread();
    FReadThread = std::make_unique<TAVReadThread>(this);
    FRefreshThread->Start();
    FReadThread->Start();
    RegisterThreadLogger(FReadThread->ThreadID(), this);
    RegisterThreadLogger(FRefreshThread->ThreadID(), this);
    return true;
}

// ---- Component closes: each goes by whether its decoder exists ----

void TAVPlayer::CloseVideoComponent()
{
    if (!viddec)
        return;
    viddec->abort(pictq.get());
    if (AVCodecContext *ctx = FVideoCodecCtx.exchange(nullptr)) {
        if (FInputStream.hwaccel_uninit)
            FInputStream.hwaccel_uninit(ctx);
        AV.avcodec_close(ctx);
    }
    viddec.reset(); // frees the codec context
    AV.avcodec_free_context(&FRetiredVideoCodecCtx);
    FVideoStream = nullptr;
    FVideoStreamIndex = -1;
}

void TAVPlayer::CloseAudioComponent()
{
    if (!auddec)
        return;
    auddec->abort(sampq.get());
    CloseMixerChannel();
    FAudioCodecCtx = nullptr; // owned by the decoder
    auddec.reset();
    if (AVStream *st = FAudioStream.exchange(nullptr))
        st->discard = AVDISCARD_ALL;
    FAudioStreamIndex = -1;
}

void TAVPlayer::CloseSubtitleComponent()
{
    if (!subdec)
        return;
    FlushSubtitleQueue();
    subdec->abort(subpq.get());
    FSubtitleCodecCtx = nullptr; // owned by the decoder
    FSubtitleThread = nullptr;
    subdec.reset();
    if (AVStream *st = FSubtitleStream.exchange(nullptr))
        st->discard = AVDISCARD_ALL;
    FSubtitleStreamIndex = -1;
}

} // namespace avplayer
