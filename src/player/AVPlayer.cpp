// The player component: creation, destruction, open/close, pause and step, views, timers.
#include "player/AVPlayer.h"

#include "player/AVKeepAwake.h"
#include "player/AVView.h"
#include "platform/MainThread.h"
#include "platform/PlayerThread.h"

#include <QPointer>
#include <QSize>
#include <QThread>
#include <QTimer>
#include <QtGlobal>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <exception>
#include <stdexcept>

namespace avplayer {

std::mutex MixerMutex;
std::mutex InterruptLock;
const int RGBPixelFormat = AV_PIX_FMT_RGBA;
std::atomic<int> MixerOpenCount{0};

namespace {

// The end-of-file marker's text; only its address matters, it is never written.
const char kEofText[] = "EOF";

// Runs a main-thread body that must not let an exception into the event loop.
template <class Fn>
void guarded(const char *what, Fn &&fn)
{
    try {
        fn();
    } catch (const std::exception &e) {
        qWarning("%s: %s", what, e.what());
    } catch (...) {
        qWarning("%s: unknown error", what);
    }
}

} // namespace

int AlignedWidth(int w)
{
    const int r = int((uint32_t(w + 8) >> 4) << 4);
    return r < 16 ? 16 : r;
}

// ---- Creation and destruction ----

TAVPlayer::TAVPlayer(QObject *AOwner) : QObject(AOwner)
{
    // Property defaults are the member initialisers; then the libraries, once per process.
    LoadSDLLib();
    FFrameRGB = AV.av_frame_alloc();
    if (!FFrameRGB)
        throw std::runtime_error("Could not allocate a frame");
    FEofPkt = AVPacket{};
    FEofPkt.pts = AV_NOPTS_VALUE;
    FEofPkt.dts = AV_NOPTS_VALUE;
    FEofPkt.pos = -1;
    FEofPkt.data = reinterpret_cast<uint8_t *>(const_cast<char *>(kEofText));
    FEofPkt.size = 0;

    FTimer = std::make_unique<QTimer>();
    FTimer->setInterval(30000);
    QObject::connect(FTimer.get(), &QTimer::timeout, this, [this] { TimerTick(); });
    FTimer->start();
    FStateTimer = std::make_unique<QTimer>();
    FStateTimer->setInterval(50);
    QObject::connect(FStateTimer.get(), &QTimer::timeout, this, [this] { StateTimerTick(); });
    FKeepAwake = CreateKeepAwake();
}

TAVPlayer::~TAVPlayer()
{
    FTimer.reset();
    // A failed open leaves its input and contexts behind without playing: close whenever the
    // player is not closed already (and wait for a close under way on another thread).
    guarded("Closing the movie", [this] { CloseMovie(); });
    FStateTimer.reset();
    // What CloseMovie keeps for the next open goes with the player.
    FreeAudioFilterGraph();
    if (codec_opts)
        AV.av_dict_free(&codec_opts);
    if (FAudioBuf1)
        AV.av_freep(&FAudioBuf1);
    {
        std::lock_guard<std::mutex> lock(FInfoLock);
        FMetadatas.clear();
    }
    FVideoIdxList.clear();
    FAudioIdxList.clear();
    FSubtitleIdxList.clear();
    for (;;) {
        IAVView *last = nullptr;
        {
            std::lock_guard<std::mutex> lock(FMutex);
            if (FViewList.empty())
                break;
            last = FViewList.back();
        }
        UnRegisterView(last);
    }
    FVideoPropList.clear();
    FAudioPropList.clear();
    FSubtitlePropList.clear();
    if (FKeepAwake) {
        FKeepAwake->SetActive(false);
        FKeepAwake.reset();
    }
    if (FFrameRGB)
        AV.av_frame_free(&FFrameRGB);
    // The views that asked for it drop this player now, while it is still whole.
    const std::vector<TAVView *> notify = FFreeNotifies;
    for (TAVView *view : notify)
        view->Notification(this, TOperation::opRemove);
    FFreeNotifies.clear();
}

// ---- Open, close, pause, step ----

bool TAVPlayer::LockForClose()
{
    const std::thread::id self = std::this_thread::get_id();
    for (;;) {
        if (FCloseLock.try_lock()) {
            FCloseOwner = self;
            return true;
        }
        // Called back into the player by the close under way, or by the blocking open that a
        // close on another thread waits for: waiting here would never end.
        if (FCloseOwner.load() == self || (FOpenBusy && FOpenBusyThread.load() == self))
            return false;
        platform::WaitServingHandOvers([] { return false; }, 2);
    }
}

void TAVPlayer::UnlockForClose()
{
    FCloseOwner = std::thread::id();
    FCloseLock.unlock();
}

void TAVPlayer::OpenMovie(const QString &AMovie, bool Paused, bool Block)
{
    if (!FClosed)
        CloseMovie();
    {
        // A close under way on another thread finishes first.
        const bool locked = LockForClose();
        FClosed = false;
        FAbortRequest = false;
        // A report left over from the previous movie must not end this one; the new movie's
        // serials start again from the beginning.
        FPlaybackFinished = false;
        FAudioEndSerial = 0;
        FEndVideoSerial = -1;
        FEndAudioSerial = -1;
        FMovie = AMovie;
        FInitPaused = Paused;
        FBlockOpen = Block;
        if (Block) {
            FOpenBusyThread = std::this_thread::get_id();
            FOpenBusy = true;
        } else {
            FOpenThread = NewOpenThread();
        }
        if (locked)
            UnlockForClose();
    }
    if (Block) {
        struct Done {
            TAVPlayer *p;
            ~Done() { p->FOpenBusy = false; }
        } done{this};
        DoOpenMovie();
    }
    FStateTimer->start();
}

void TAVPlayer::CloseMovie()
{
    if (!LockForClose()) {
        FAbortRequest = true; // the close under way finishes the job
        return;
    }
    struct Unlock {
        TAVPlayer *p;
        ~Unlock() { p->UnlockForClose(); }
    } unlock{this};
    if (FClosed)
        return;
    FClosed = true;
    TLoggerMap *map = LoggerMap();
    const std::thread::id self = std::this_thread::get_id();
    if (map)
        map->Add(self, this);
    struct Unregister {
        std::thread::id id;
        ~Unregister()
        {
            if (TLoggerMap *m = LoggerMap())
                m->Remove(id);
        }
    } unregister{self};

    FAbortRequest = true;
    // The extras leave the input alone from here on (a call under way finishes first).
    SetInputReady(false);
    // A blocking open under way on another thread uses the input until its calls, broken off
    // by the abort, have returned.
    while (FOpenBusy && FOpenBusyThread.load() != self)
        platform::WaitServingHandOvers([this] { return !FOpenBusy; }, 10);
    // The open thread first: an open still under way may start the read and refresh threads.
    if (FOpenThread) {
        FOpenThread->WaitFor();
        FOpenThread.reset();
    }
    if (FReadThread) {
        if (map)
            map->Remove(FReadThread->ThreadID());
        FReadThread->Terminate();
        FReadThread->WaitFor();
        FReadThread.reset();
    }
    if (FRefreshThread) {
        if (map)
            map->Remove(FRefreshThread->ThreadID());
        FRefreshThread->Terminate();
        FRefreshThread->WaitFor();
        FRefreshThread.reset();
    }
    AbortPacketQueues();
    CloseVideoComponent();
    CloseAudioComponent();
    CloseSubtitleComponent();
    // Whatever a failed open left half made: no decoder may outlive its queues.
    auto dropDecoder = [](std::unique_ptr<TDecoder> &dec, TFrameQueue *fq) {
        if (!dec)
            return;
        dec->queue->Abort();
        dec->abort(fq);
        dec.reset();
    };
    dropDecoder(viddec, pictq.get());
    dropDecoder(auddec, sampq.get());
    dropDecoder(subdec, subpq.get());
    // The decoders freed their codec contexts: no pointer to them stays.
    FVideoCodecCtx = nullptr;
    FAudioCodecCtx = nullptr;
    FSubtitleCodecCtx = nullptr;
    FSubtitleThread = nullptr;
    FVideoStream = nullptr;
    FAudioStream = nullptr;
    FSubtitleStream = nullptr;
    FVideoStreamIndex = -1;
    FAudioStreamIndex = -1;
    FSubtitleStreamIndex = -1;

    if (FFrameCover)
        AV.av_frame_free(&FFrameCover);
    FAudioQ.reset();
    FVideoQ.reset();
    FSubtitleQ.reset();
    FCurrentVP = nullptr;
    if (pictq) {
        for (int i = 0; i < pictq->max_size; ++i) {
            TVideoFrame *vp = pictq->slot(i);
            AV.av_frame_free(&vp->bmp);
            vp->width = 0;
            vp->height = 0;
        }
    }
    // The views and the state timer belong to the player's thread.
    const auto resetViews = [this] {
        std::vector<IAVView *> views;
        {
            std::lock_guard<std::mutex> lock(FMutex);
            views = FViewList;
        }
        for (IAVView *view : views)
            view->SetVideoSize(0, 0);
        FStateTimer->stop();
    };
    if (QThread::currentThread() == thread())
        resetViews();
    else
        QMetaObject::invokeMethod(this, [this, resetViews] {
            if (FClosed)
                resetViews();
        }, Qt::QueuedConnection);
    pictq.reset();
    subpq.reset();
    sampq.reset();
    continue_read_thread.reset();
    FVideoIdxList.clear();
    FAudioIdxList.clear();
    FSubtitleIdxList.clear();
    FVideoPropList.clear();
    FAudioPropList.clear();
    FSubtitlePropList.clear();
    FreeVideoFilterGraph();
    filt_out = nullptr;
    filt_src = nullptr;
    if (format_opts)
        AV.av_dict_free(&format_opts);
    if (FIc) {
        if (FInput)
            FInput->Close(&FIc);
        else
            AV.avformat_close_input(&FIc);
    }
    FInput.reset();
    FStep = 0;
    FPaused = false;
    FAudioBufSize = 0;
    audio_buf_index = 0;
    FFps = 0;
    FFrameNumber = 0;
}

void TAVPlayer::Pause()
{
    if (TogglePauseWhen(false))
        FStep = 0;
}

void TAVPlayer::Play()
{
    if (TogglePauseWhen(true))
        FStep = 0;
}

void TAVPlayer::StepForward()
{
    // The step bits are set before the player runs, so that the first picture shown ends it.
    if (FVideoStream.load())
        FStep |= 2;
    if (FAudioStream.load())
        FStep |= 1;
    TogglePauseWhen(true);
}

void TAVPlayer::SignalPlaybackFinished()
{
    FPlaybackFinished = true;
}

// ---- Views ----

void TAVPlayer::RegisterView(IAVView *AView)
{
    if (!AView)
        return;
    std::unique_lock<std::mutex> lock(FMutex);
    QMetaObject::Connection link;
    // A view that is a QObject leaves the list when it is destroyed, however it was registered.
    if (auto *obj = dynamic_cast<QObject *>(AView)) {
        link = QObject::connect(obj, &QObject::destroyed, this, [this, AView] {
            std::lock_guard<std::mutex> l(FMutex);
            for (size_t i = FViewList.size(); i-- > 0;) {
                if (FViewList[i] == AView) {
                    QObject::disconnect(FViewLinks[i]);
                    FViewList.erase(FViewList.begin() + long(i));
                    FViewLinks.erase(FViewLinks.begin() + long(i));
                }
            }
        });
    }
    FViewList.push_back(AView);
    FViewLinks.push_back(link);
    lock.unlock(); // the view may call back into the registry
    const int w = VideoWidth();
    const int h = VideoHeight();
    if (w > 0 && h > 0)
        AView->SetVideoSize(AlignedWidth(w), h);
}

void TAVPlayer::UnRegisterView(IAVView *AView)
{
    std::lock_guard<std::mutex> lock(FMutex);
    auto it = std::find(FViewList.begin(), FViewList.end(), AView);
    if (it == FViewList.end())
        return;
    const auto i = it - FViewList.begin();
    QObject::disconnect(FViewLinks[size_t(i)]);
    FViewList.erase(it);
    FViewLinks.erase(FViewLinks.begin() + i);
}

void TAVPlayer::FreeNotification(TAVView *AView)
{
    if (AView && std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AView) == FFreeNotifies.end())
        FFreeNotifies.push_back(AView);
}

void TAVPlayer::RemoveFreeNotification(TAVView *AView)
{
    FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), AView),
                        FFreeNotifies.end());
}

bool TAVPlayer::DecoderGivesRGB() const
{
    const AVCodecContext *ctx = FVideoCodecCtx.load();
    return ctx && ctx->pix_fmt == RGBPixelFormat;
}

void TAVPlayer::DrawVideo(QImage &Surface, AVFrame *AFrame)
{
    if (!FRGBMode)
        throw std::runtime_error("TAVView only support RGB Mode");
    if (Surface.width() != AFrame->width || Surface.height() != AFrame->height ||
        Surface.format() != QImage::Format_RGBA8888)
        Surface = QImage(AFrame->width, AFrame->height, QImage::Format_RGBA8888);
    CopyPicture(Surface, AFrame, FFrameRGB, DecoderGivesRGB());
}

// ---- Timers and event bodies ----

void TAVPlayer::TimerTick()
{
    if (FKeepAwake)
        guarded("Keeping the machine awake", [this] { FKeepAwake->SetActive(Playing()); });
}

void TAVPlayer::StateTimerTick()
{
    // Test and clear in one step: a report that arrives meanwhile is kept for the next tick.
    if (!FPlaybackFinished.exchange(false))
        return;
    if (!Playing())
        return; // a report while nothing plays is dropped
    if (ReportedEndIsStale())
        return; // a seek or a stream switch came after the end was found
    QPointer<TAVPlayer> alive(this);
    guarded("OnPlaybackFinished", [&] {
        if (OnPlaybackFinished)
            OnPlaybackFinished(this);
        if (alive && FLoop)
            SetPosition(0);
    });
}

bool TAVPlayer::ReportedEndIsStale()
{
    // Only an end found by the refresh thread carries serials (-1: none recorded).
    const int video = FEndVideoSerial;
    const int audio = FEndAudioSerial;
    if (video > 0 && FVideoStream.load() && FVideoQ && FVideoQ->Serial() != video)
        return true;
    return audio > 0 && FAudioStream.load() && FAudioQ && FAudioQ->Serial() != audio;
}

void TAVPlayer::DoStart()
{
    if (OnStart)
        OnStart(this);
}

void TAVPlayer::DoConnectionError()
{
    if (OnConnectionError)
        OnConnectionError(this, LastErrorMessage());
}

void TAVPlayer::DoVideoDisplay(AVFrame *AFrame)
{
    if (OnVideoDisplay)
        OnVideoDisplay(this, AFrame);
}

void TAVPlayer::SetKeepAwake(std::unique_ptr<IKeepAwake> keepAwake)
{
    if (FKeepAwake)
        FKeepAwake->SetActive(false);
    FKeepAwake = std::move(keepAwake);
}

// ---- Properties ----

QString TAVPlayer::VideoFilters() const
{
    std::lock_guard<std::mutex> lock(FFilterLock);
    return FVideoFilters;
}

void TAVPlayer::SetVideoFilters(const QString &v)
{
    std::lock_guard<std::mutex> lock(FFilterLock);
    if (v != FVideoFilters) {
        FVideoFilters = v;
        FVideoFiltersChanged = true;
    }
}

QString TAVPlayer::AudioFilters() const
{
    std::lock_guard<std::mutex> lock(FFilterLock);
    return FAudioFilters;
}

void TAVPlayer::SetAudioFilters(const QString &v)
{
    std::lock_guard<std::mutex> lock(FFilterLock);
    if (v != FAudioFilters) {
        FAudioFilters = v;
        FAudioFiltersChanged = true;
    }
}

void TAVPlayer::SetVolume(double v)
{
    if (v > 1.0)
        FVolume = 1.0;
    else if (v < 0.0)
        FVolume = 0.0;
    else
        FVolume = v;
}

QImage TAVPlayer::CoverImage() const
{
    std::lock_guard<std::mutex> lock(FMutex);
    return FCoverImage;
}

void TAVPlayer::SetCoverImage(const QImage &v)
{
    std::vector<IAVView *> views;
    QSize size;
    {
        std::lock_guard<std::mutex> lock(FMutex);
        // The views copy pictures byte for byte: the cover is kept in their layout.
        FCoverImage = v.isNull() ? QImage() : v.convertToFormat(QImage::Format_RGBA8888);
        size = FCoverImage.size();
        views = FViewList;
    }
    // Outside the lock, on a snapshot: a view may leave the player from its handler.
    for (IAVView *view : views)
        view->SetVideoSize(size.width(), size.height());
}

void TAVPlayer::SetAudioChannel(TAVAudioChannel v)
{
    FAudioChannel = v;
    ApplyAudioChannel();
}

bool TAVPlayer::Playing() const
{
    return FReadThread || viddec || auddec;
}

double TAVPlayer::PositionOf(double masterClock, int64_t startUs, double duration)
{
    const double limit = duration < 0 ? DBL_MAX : duration;
    const double c = std::isnan(masterClock) ? 0.0 : masterClock;
    const double p = c - double(startUs) / 1000000.0;
    const double r = std::min(p, limit);
    return r > 0 ? r : 0.0;
}

int64_t TAVPlayer::PlayRangeStart() const
{
    const int64_t st = FStartTime;
    if (st != AV_NOPTS_VALUE)
        return st;
    if (FIc && FIc->start_time != AV_NOPTS_VALUE)
        return FIc->start_time;
    return 0;
}

double TAVPlayer::Position()
{
    return PositionOf(get_master_clock(), PlayRangeStart(), FDuration);
}

void TAVPlayer::SetPosition(double v)
{
    if (!FIc)
        return;
    double cur = Position();
    if (FIc->start_time != AV_NOPTS_VALUE && double(FIc->start_time) / 1000000.0 > cur)
        cur = double(FIc->start_time) / 1000000.0;
    const double start = double(PlayRangeStart()) / 1000000.0;
    v += start;
    cur += start;
    RequestSeek(int64_t(std::trunc(v * 1000000.0)), int64_t(std::trunc((v - cur) * 1000000.0)));
}

int TAVPlayer::VideoWidth()
{
    if (FVideoStreamIndex == -1)
        return 0;
    // The video thread publishes its graph's output size after each rebuild.
    if (const int w = FVideoGraphWidth)
        return w;
    if (AVCodecContext *ctx = FVideoCodecCtx.load())
        return ctx->width;
    return 0;
}

int TAVPlayer::VideoHeight()
{
    if (FVideoStreamIndex == -1)
        return 0;
    if (const int h = FVideoGraphHeight)
        return h;
    if (AVCodecContext *ctx = FVideoCodecCtx.load())
        return ctx->height;
    return 0;
}

void TAVPlayer::SetVideoStreamIndex(int v)
{
    const int cur = FVideoStreamIndex;
    if (v == cur)
        return;
    if (cur < 0 || cur >= int(FVideoIdxList.size()))
        throw std::runtime_error("Invalid Video Stream Index");
    FVideoStreamIndex = v;
    FSavedPosition = Position();
    FVideoStreamChanged = true;
}

void TAVPlayer::SetAudioStreamIndex(int v)
{
    const int cur = FAudioStreamIndex;
    if (v == cur)
        return;
    if (cur < 0 || cur >= int(FAudioIdxList.size()))
        throw std::runtime_error("Invalid Audio Stream Index");
    FAudioStreamIndex = v;
    FAudioStreamChanged = true;
}

void TAVPlayer::SetSubtitleStreamIndex(int v)
{
    if (v != FSubtitleStreamIndex) {
        FSubtitleStreamIndex = v;
        FSubtitleStreamChanged = true;
    }
}

QStringList TAVPlayer::Metadatas() const
{
    std::lock_guard<std::mutex> lock(FInfoLock);
    return FMetadatas;
}

QString TAVPlayer::LastErrorMessage() const
{
    std::lock_guard<std::mutex> lock(FInfoLock);
    return QString(FLastErrorMessage.constData(), FLastErrorMessage.size()); // not shared
}

double TAVPlayer::VideoFrameRate() const
{
    const AVStream *st = FVideoStream.load();
    if (!st || st->r_frame_rate.den == 0)
        return 0.0;
    return av_q2d(st->r_frame_rate);
}

} // namespace avplayer
