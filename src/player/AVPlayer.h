#pragma once
// The media player component: surface (properties, events, OpenMovie/CloseMovie, pause, step,
// views) and the whole playback state that its units share.
//
//   auto *player = new TAVPlayer(window);      // loads FFmpeg and SDL once per process
//   auto *view = new TAVView(window);
//   view->SetPlayer(player);                   // the view receives the player's pictures
//   player->OnPlaybackFinished = [&](QObject *) { player->CloseMovie(); };
//   player->OpenMovie("clip.mp4", false, true);
//   player->Play();
//
// The methods are defined per topic: AVPlayer.cpp (surface and life), AVPlayerLog.cpp,
// AVPlayerStreams.cpp, AVPlayerClock.cpp / AVRefreshThread.cpp, AVPlayerVideo.cpp,
// AVPlayerSubtitle.cpp, AVPlayerDisplay.cpp, AVPlayerAudioOut.cpp, AVPlayerAudio.cpp,
// AVPlayerOpen.cpp, AVReadThread.cpp.
#include "player/AVClock.h"
#include "player/AVFrameQueue.h"
#include "player/AVHWDecode.h"
#include "player/AVInput.h"
#include "player/AVLib.h"
#include "player/AVPacketQue.h"
#include "player/CmdUtils.h"

#include <QImage>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QTimer;

namespace platform {
class PlayerThread;
}

namespace avplayer {

class IAVView;
class IKeepAwake;
struct TStreamMeta;
class TAVPlayer;
class TAVView;

// ---- Types of the surface ----

// Which clock is the master.
enum class TAVClock { clAudio, clVideo, clExternal };
// How a seek is made.
enum class TAVSeekMode { smKeyFrame, smAnyFrame };
enum class TAVSeekPositionMode { spDefault, spForwardRequest, spBackwardRequest };
// Which speakers the sound goes to (the first value is spelled as the surface has it).
enum class TAVAudioChannel { Stero, Left, Right };

// A colour as 0xAARRGGBB.
using TAlphaColor = uint32_t;

// Events; Sender is always the player.
using TNotifyEvent = std::function<void(QObject *Sender)>;
using TVideoDisplayEvent = std::function<void(QObject *Sender, AVFrame *AFrame)>;
using TOnSubtitleEvent = std::function<void(QObject *Sender, const QString &text, const QString &ass)>;
using TAVLogEvent = std::function<void(QObject *Sender, int level, const QString &Log)>;
using TAVErrorEvent = std::function<void(QObject *Sender, const QString &Error)>;
using TAVOnAudioBufferEvent = std::function<void(QObject *Sender, void *AudioBuf, int DataSize)>;

// ---- Process-wide state of the player unit ----

// Held around every mixer effect callback of every player.
extern std::mutex MixerMutex;
// Held around every FFmpeg interrupt callback of every player.
extern std::mutex InterruptLock;
// FFmpeg pixel format of the pictures the views show (RGBA: QImage::Format_RGBA8888's layout).
extern const int RGBPixelFormat;
// Mixer channels the process's players have opened; above 0 means the mixer device is open.
extern std::atomic<int> MixerOpenCount;

// Width of every queued picture and view bitmap: w rounded to the nearest multiple of 16
// (a remainder of 8 rounds up), at least 16.
int AlignedWidth(int w);

// ---- Records shared by the units ----

// An audio format.
struct TAudioParams {
    int freq = 0;
    int channels = 0;
    int64_t channel_layout = 0;
    AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
    int frame_size = 0;
    int bytes_per_sec = 0;
};

// Hardware decoding hooks of the video decoder.
struct InputStream {
    void *hwaccel_ctx = nullptr;
    void (*hwaccel_uninit)(AVCodecContext *s) = nullptr;
    int (*hwaccel_retrieve_data)(AVCodecContext *s, AVFrame *frame) = nullptr;
    // Set by the format choice, which runs on the codec's own threads, while the video thread
    // compares every picture's format with it.
    std::atomic<int> hwaccel_pix_fmt{AV_PIX_FMT_NONE};
    int hwaccel_retrieved_pix_fmt = AV_PIX_FMT_NONE;
};

// Description of one stream of the open input.
class TAVStreamProperties {
public:
    explicit TAVStreamProperties(AVStream *AStream);
    ~TAVStreamProperties();

    QStringList Metas() const { return FMetas; }
    void SetMetas(const QStringList &value) { FMetas = value; }
    QString CodecName() const { return FCodecName; }
    AVStream *Stream() const { return FStream; }

private:
    AVStream *FStream = nullptr;   // not owned
    QStringList FMetas;            // key=value lines
    QString FCodecName;            // FFmpeg's decoder name, empty when it has none
};

// A view that receives the player's pictures.
class IAVView {
public:
    virtual ~IAVView() = default;
    // Copies the picture into the view's bitmap.
    virtual void DrawFrame(AVFrame *frame) = 0;
    // Gives the view's bitmap this size.
    virtual void SetVideoSize(int width, int height) = 0;
    // Fills the view's bitmap with one colour.
    virtual void Clear(TAlphaColor color) = 0;
};

// ---- Free routines of the engine ----

// FFmpeg's interrupt callback; opaque is the player.
int InterruptCallback(void *opaque);
// The mixer effect callbacks; udata is the player.
void MixerEffectCallback(int chan, void *stream, int len, void *udata);
void MixerEffectDone(int chan, void *udata);
// Audio format helpers.
bool cmp_audio_fmts(AVSampleFormat fmt1, int64_t channel_count1, AVSampleFormat fmt2,
                    int64_t channel_count2);
int64_t get_valid_channel_layout(int64_t channel_layout, int channels);
// Clockwise rotation of a video stream in degrees.
double get_rotation(AVStream *st);

// ---- The component ----

class TAVPlayer : public QObject, public IAVLogger {
public:
    explicit TAVPlayer(QObject *AOwner = nullptr);
    // Closes a movie still open. A subclass closes in its own destructor instead: the player's
    // threads call its virtual methods until the close has joined them, and by the time this
    // destructor runs the subclass part is gone.
    ~TAVPlayer() override;

    // -- Surface: opening, closing, pausing --
    // Opens a file or URL and starts playback (Paused: show the first picture and pause;
    // Block: open in this thread and throw its error, else open in a thread of its own).
    void OpenMovie(const QString &AMovie, bool Paused, bool Block);
    // Stops playback and releases everything an open created; safe when nothing is open.
    void CloseMovie();
    void Pause();
    void Play();
    // Shows the next picture (and plays its piece of sound), then pauses again.
    void StepForward();
    // Views that receive the pictures (a view registered twice is in the list twice).
    void RegisterView(IAVView *AView);
    void UnRegisterView(IAVView *AView);
    // Records that the end of playback has been reached (the refresh thread calls it once every
    // open stream has been presented to its end).
    virtual void SignalPlaybackFinished();
    // Copies a picture into an image of the caller's, sized to the picture.
    void DrawVideo(QImage &Surface, AVFrame *AFrame);
    // Free notification of a view: the view drops this player before the player goes.
    void FreeNotification(TAVView *AView);
    void RemoveFreeNotification(TAVView *AView);

    // -- Published properties --
    QString InputFormat() const { return FInputFormat; }
    void SetInputFormat(const QString &v) { FInputFormat = v; }
    int ThreadCount() const { return FThreadCount; }
    void SetThreadCount(int v) { FThreadCount = v; }
    QString VideoFilters() const;
    void SetVideoFilters(const QString &v);
    QString AudioFilters() const;
    void SetAudioFilters(const QString &v);
    bool FrameDrop() const { return FFrameDrop; }
    void SetFrameDrop(bool v) { FFrameDrop = v; }
    double Volume() const { return FVolume; }
    void SetVolume(double v);
    TAVLogLevel LogLevel() const { return FLogLevel; }
    void SetLogLevel(TAVLogLevel v) { FLogLevel = v; }
    QStringList Options() const { return FOptions; }
    void SetOptions(const QStringList &v) { FOptions = v; }
    QImage CoverImage() const;
    void SetCoverImage(const QImage &v);
    TAVClock ClockType() const { return FClockType; }
    void SetClockType(TAVClock v) { FClockType = v; }
    bool DisableVideo() const { return FDisableVideo; }
    void SetDisableVideo(bool v) { FDisableVideo = v; }
    bool DisableAudio() const { return FDisableAudio; }
    void SetDisableAudio(bool v) { FDisableAudio = v; }
    bool DisableSubtitle() const { return FDisableSubtitle; }
    void SetDisableSubtitle(bool v) { FDisableSubtitle = v; }
    bool RGBMode() const { return FRGBMode; }
    void SetRGBMode(bool v) { FRGBMode = v; }
    bool HardwareAccelerated() const { return FHardwareAccelerated; }
    void SetHardwareAccelerated(bool v) { FHardwareAccelerated = v; }
    bool Loop() const { return FLoop; }
    void SetLoop(bool v) { FLoop = v; }
    int Timeout() const { return FTimeout; }
    void SetTimeout(int v) { FTimeout = v; }
    bool ForceYv12() const { return FForceYv12; }
    void SetForceYv12(bool v) { FForceYv12 = v; }
    int AudioDevice() const { return FAudioDevice; }
    void SetAudioDevice(int v) { FAudioDevice = v; }
    TAVAudioChannel AudioChannel() const { return FAudioChannel; }
    void SetAudioChannel(TAVAudioChannel v);

    // -- Events (assigned by the application; raised on the threads noted) --
    TNotifyEvent OnPlaybackFinished;       // main thread, by the state timer
    TAVLogEvent OnLog;                     // the thread whose FFmpeg call logged
    TAVErrorEvent OnConnectionError;       // main thread, a non-blocking open failed
    TAVOnAudioBufferEvent OnAudioBuffer;   // the mixer's thread, inside MixerMutex
    TVideoDisplayEvent OnVideoDisplay;     // main thread, before the views draw a picture
    TNotifyEvent OnStart;                  // main thread, the input is open
    TOnSubtitleEvent OnSubtitle;           // refresh thread

    // -- Public properties --
    AVCodecContext *VideoCodecCtx() const { return FVideoCodecCtx; }
    AVCodecContext *AudioCodecCtx() const { return FAudioCodecCtx; }
    int VideoStreamCount() const { return int(FVideoIdxList.size()); }
    int AudioStreamCount() const { return int(FAudioIdxList.size()); }
    int SubtitleStreamCount() const { return int(FSubtitleIdxList.size()); }
    double Duration() const { return FDuration; }
    void SetDuration(double v) { FDuration = v; }
    // Seconds from the start of the play range, from the master clock.
    double Position();
    // The reading of Position for a master clock value (NaN: none), the start of the play range
    // (microseconds) and a duration (negative: no limit): never below 0.
    static double PositionOf(double masterClock, int64_t startUs, double duration);
    // Requests a seek to v seconds from the start of the play range; nothing without an input.
    void SetPosition(double v);
    int VideoWidth();
    int VideoHeight();
    bool Paused() const { return FPaused; }
    // True while the read thread or the video or audio decoder exists.
    bool Playing() const;
    int VideoStreamIndex() const { return FVideoStreamIndex; }
    void SetVideoStreamIndex(int v);
    int AudioStreamIndex() const { return FAudioStreamIndex; }
    void SetAudioStreamIndex(int v);
    int SubtitleStreamIndex() const { return FSubtitleStreamIndex; }
    void SetSubtitleStreamIndex(int v);
    QStringList Metadatas() const;
    int64_t StartTime() const { return FStartTime; }
    void SetStartTime(int64_t v) { FStartTime = v; }
    int64_t EndTime() const { return FEndTime; }
    void SetEndTime(int64_t v) { FEndTime = v; }
    TAVSeekMode SeekMode() const { return FSeekMode; }
    void SetSeekMode(TAVSeekMode v) { FSeekMode = v; }
    TAVSeekPositionMode SeekPositionMode() const { return FSeekPositionMode; }
    void SetSeekPositionMode(TAVSeekPositionMode v) { FSeekPositionMode = v; }
    bool Infinite() const { return FInfinite; }
    double VideoFrameRate() const;
    const std::vector<std::unique_ptr<TAVStreamProperties>> &VideoStreamProperties() const { return FVideoPropList; }
    const std::vector<std::unique_ptr<TAVStreamProperties>> &AudioStreamProperties() const { return FAudioPropList; }
    const std::vector<std::unique_ptr<TAVStreamProperties>> &SubtitleStreamProperties() const { return FSubtitlePropList; }
    bool FilterChanged() const { return FVideoFiltersChanged || FAudioFiltersChanged; }
    double FPS() const { return FFps; }
    bool IsStreamed() const;
    int64_t AudioCallbackTime() const { return FAudioCallbackTime; }
    int AudioWriteBufSize() const { return audio_write_buf_size; }
    int ProgramCount() const;
    // The player's end-of-file marker (data "EOF", size 0); every packet queue knows it.
    AVPacket *EofPkt() { return &FEofPkt; }

    // -- Log routing (IAVLogger) --
    void Log(int level, const std::string &text) override;
    int GetLogLevel() override;
    QString LastErrorMessage() const;
    // Error lines that reached this player (repeats held back from OnLog included).
    int ErrorLineCount() const;

    // Replaces the keep-awake layer (tests; nullptr for none).
    void SetKeepAwake(std::unique_ptr<IKeepAwake> keepAwake);
    // The decoding devices HardwareAccelerated tries, in order (default: VA-API). Set before
    // OpenMovie; tests replace them.
    void SetHWDecodeDevices(std::vector<THWDecodeDevice> devices) { FHWDecodeDevices = std::move(devices); }

    // -- Network radio metadata and programs (valid while a movie is open; during an open or a
    //    close they give '' or do nothing) --
    // The open input's I/O context (FFmpeg keeps its protocol context internal), or nullptr.
    // Valid until the movie is closed.
    AVIOContext *GetProtocol();
    // The ICY headers of an HTTP input ("icy-name: ..." lines), '' for other inputs.
    QString GetShoutcastMetaHeader();
    // The last ICY metadata block of an HTTP input (e.g. "StreamTitle='...';"), '' for others.
    QString GetShoutcastMeta();
    // The name of program index (its first metadata value); '' without one or out of range.
    QString GetProgramName(int index);
    // Selects the audio and subtitle streams of program Value; the video selection stays.
    // Nothing for a number out of range.
    void SetProgramIndex(int Value);
    // Position of a container stream number in one of the stream lists, -1 when absent.
    static int IndexOfStream(const std::vector<int> &list, int streamNumber);

protected:
    friend class TAVView;
    friend class TDecoder;
    friend class TAVOpenThread;
    friend class TAVRefreshThread;
    friend class TAVReadThread;
    friend class TAVVideoThread;
    friend class TAVAudioThread;
    friend class TAVSubtitleThread;
    friend int InterruptCallback(void *opaque);
    friend void MixerEffectCallback(int chan, void *stream, int len, void *udata);
    friend void av_log_callback(void *avcl, int level, const char *fmt, va_list vl) noexcept;

    // -- Timers and main-thread event bodies --
    // Every 30 s: keeps the machine awake while a movie plays.
    void TimerTick();
    // Every 50 ms while a movie is open: raises OnPlaybackFinished for a reported end.
    void StateTimerTick();
    void DoStart();
    void DoConnectionError();
    void DoVideoDisplay(AVFrame *AFrame);

    // -- Opening an input --
    // The thread of a non-blocking open: created running, runs DoOpenMovie once. DoOpenMovie must
    // test FAbortRequest before it starts any thread (a close may be waiting for it).
    std::unique_ptr<platform::PlayerThread> NewOpenThread();
    void DoOpenMovie();
    bool StreamOpen();
    int ApplyOption(const char *name, const char *value);
    void CreatePacketQueues();
    void AbortPacketQueues();
    // The decoders' "threads" option when the options name none: the open input's choice.
    const char *DecoderThreads() const { return FInput ? FInput->DecoderThreads() : "auto"; }
    void CloseVideoComponent();
    void CloseAudioComponent();
    void CloseSubtitleComponent();

    // -- Video decoding and the video filter graph --
    bool OpenVideoComponent();
    int GetVideoFrame(AVFrame *frame);
    // The copy of a hardware picture failed before any picture was shown: the decoder goes on in
    // software (one log line) and the input is read again from this picture's key picture.
    void FallBackToSoftwareDecoding(AVFrame *frame, int error);
    void ConfigureVideoFilters(AVFrame *frame);
    int ConfigureFilterGraph(AVFilterGraph *graph, const QString &filtergraph, AVFilterContext *source,
                             AVFilterContext *sink);
    AVFilterContext *InsertFilter(const QString &name, const char *arg, AVFilterContext *last);
    int av_opt_set_int_list(void *obj, const QString &name, const void *list, int elemSize,
                            uint64_t term, int flags);
    int QueuePicture(AVFrame *src, double pts, double duration, int64_t pos, int serial);
    void FreeVideoFilterGraph();
    void FlushPictureQueue();

    // -- Audio decoding and the audio filter graph --
    bool OpenAudioComponent();
    int ConfigureAudioFilters(bool force_output_format);
    void FreeAudioFilterGraph();
    void FlushSampleQueue();

    // -- Clocks, synchronisation and the refresh pass --
    // "Now" of the clocks and the refresh pass, seconds: av_gettime_relative, or FNowSource.
    double Now();
    // The clock operations of AVClock.h at Now().
    void init_clock(TClock &c, const std::atomic<int> *queue_serial);
    void set_clock_at(TClock &c, double pts, int serial, double time);
    void set_clock(TClock &c, double pts, int serial);
    double get_clock(const TClock &c);
    void set_clock_speed(TClock &c, double speed);
    void sync_clock_to_slave(TClock &c, const TClock &slave);
    int get_master_sync_type();
    // The audio queue's current serial once every sample of it has been written out, else 0.
    int SoundEndedSerial() const;
    double get_master_clock();
    void stream_toggle_pause();
    // Toggles the pause only when FPaused equals `paused`, test and toggle in one step under
    // FPauseLock; true when it toggled. Pause/Play/step ends use this, never a test of their own.
    bool TogglePauseWhen(bool paused);
    // Clears the video (2) or audio (1) step bit atomically. The call that turns FStep to 0
    // pauses the player itself and returns true; callers must not pause again.
    bool UpdateStepState(bool isVideo);
    void CheckExternalClockSpeed();
    double compute_target_delay(double delay);
    double vp_duration(TVideoFrame *vp, TVideoFrame *nextvp);
    void update_video_pts(double pts, int64_t pos, int serial);
    void VideoRefresh();
    // Refresh thread, after each pass: reports the end of playback once every open stream has
    // played out its current serial (pictures shown for their time, sound heard).
    void CheckPlaybackEnd();
    // The video stream has shown every picture of `serial` and the last one for its duration.
    bool VideoPlayedOut(int serial);
    // State timer: the reported end belongs to serials that a seek or a stream switch replaced.
    bool ReportedEndIsStale();
    // The refresh thread (created suspended; the opener starts it).
    std::unique_ptr<platform::PlayerThread> NewRefreshThread();

    // Start of the play range in microseconds: StartTime, else the input's start, else 0.
    int64_t PlayRangeStart() const;

    // -- Views --
    // True when the video decoder itself delivers pictures in the views' layout (their alpha
    // bytes then need making opaque after a copy).
    bool DecoderGivesRGB() const;

    // -- Subtitles --
    bool OpenSubtitleComponent();
    void BlendSubtitleRect(TVideoFrame *vp, AVSubtitleRect *rect);
    void DoSubtitle(const QString &text, const QString &ass);
    void FlushSubtitleQueue();

    // -- Log routing and stream description --
    void ReadMetadata();
    void AddMetadata(AVDictionary *dict);

    // -- Read thread requests --
    void RequestSeek(int64_t pos, int64_t rel);

    // -- Audio output through the mixer --
    void OpenAudioOutput();
    void OpenMixerChannel();
    // Sets the output format the effect converts to (and the source it last converted from),
    // for a device playing at `rate`; called before the effect can run.
    void PublishAudioTarget(int rate);
    void ApplyAudioChannel();
    void CloseMixerChannel();
    void FreeSwrContext();
    void AudioCallback(uint8_t *stream, int len);
    int DecodeAudioFrame();
    // Mixer callback: when the sample queue has played out the current serial, notes the time
    // its last sample will have been heard (bytesWritten: bytes of sound in this piece so far).
    void NoteAudioEnd(int bytesWritten);
    int synchronize_audio(int nb_samples);

    // -- Frame hand-over to the views --
    void VideoDisplay();
    void VideoImageDisplay();
    void DisplayCoverImage();
    void ShowCurrentFrame();
    void ShowFrameInView(IAVView *AView);
    void PaintCoverFrame();
    void NotifyVideoSize();
    void NotifyCoverSize();

    // -- Stream lists --
    int CurrentVideoStream() const;
    int CurrentAudioStream() const;
    int CurrentSubtitleStream() const;
    void RemoveVideoStream();
    void RemoveAudioStream();
    void RemoveSubtitleStream();

    // ==== Fields ====

    // Input time-out and the open.
    std::atomic<bool> FTimeouted{false};       // a blocking input call lasted longer than Timeout
    std::atomic<int64_t> FReadTime{0};         // start of the blocking input call under way, 0 for none
    AVFrame *FFrameCover = nullptr;            // wrapper around the cover image while it is shown
    double FFPSTime = 0;                       // start of the picture count behind FPS
    double FFps = 0;                           // pictures shown per second
    int FFrameNumber = 0;                      // pictures shown since the count started
    std::atomic<bool> queue_attachments_req{false}; // queue the video stream's attached picture
    bool FBlockOpen = false;                   // the Block argument of the current OpenMovie
    std::atomic<TAVSeekMode> FSeekMode{TAVSeekMode::smKeyFrame};
    std::atomic<TAVSeekPositionMode> FSeekPositionMode{TAVSeekPositionMode::spDefault};
    double max_frame_duration = 0;             // longest duration a picture may be given, seconds
    bool FIsRealTime = false;                  // the input is a real-time stream

    // Mixer channel.
    uint8_t chunk_buffer[1024] = {};           // sample bytes of the player's mixer chunk
    Mix_Chunk *chunk_movie = nullptr;
    int mix_movie_channel = -1;

    // Video filter timing.
    std::atomic<double> frame_last_returned_time{0};
    std::atomic<double> frame_last_filter_delay{0};

    // Read thread wake-up and stream switches.
    std::unique_ptr<TConditionVariableCS> continue_read_thread;
    std::atomic<bool> FAudioStreamChanged{false};
    std::atomic<bool> FVideoStreamChanged{false};
    std::atomic<double> FSavedPosition{0};     // Position saved by the video stream-index setter
    std::atomic<bool> FRefresh{false};         // a refresh pass is running
    std::atomic<int> FStep{0};                 // step bits: 2 video part pending, 1 audio part pending
    TVideoFrame *FCurrentVP = nullptr;         // the picture slot being shown
    std::unique_ptr<TFrameQueue> pictq;        // picture queue
    AVFilterGraph *video_graph = nullptr;
    AVFilterGraph *agraph = nullptr;
    AVFilterContext *filt_src = nullptr;       // source and sink of the video graph
    AVFilterContext *filt_out = nullptr;
    std::atomic<bool> FSubtitleStreamChanged{false};

    // Audio output state.
    TAudioParams audio_src;
    TAudioParams audio_tgt;
    TAudioParams audio_filter_src;
    SwrContext *FSwrCtx = nullptr;
    double audio_clock = 0;
    std::atomic<int> audio_clock_serial{-1};  // also reset by the opener while the callback runs
    double audio_diff_cum = 0;
    int audio_diff_avg_count = 0;
    uint8_t *FAudioBuf = nullptr;              // bytes the audio output is delivering
    unsigned audio_buf1_size = 0;
    uint8_t FSilenceBuf[1024] = {};
    uint8_t *FAudioBuf1 = nullptr;             // resampler output; freed by the destructor
    std::atomic<int64_t> FAudioCallbackTime{0};
    std::mutex FSampleLock;                    // the audio callback against a flush of sampq

    // Seek requests and pause state.
    std::atomic<bool> FSeekReq{false};
    std::atomic<int64_t> FSeekPos{0};          // microseconds
    std::atomic<int64_t> FSeekRel{0};
    std::atomic<bool> FAbortRequest{false};    // the player is closing or closed
    std::atomic<bool> FPaused{false};
    std::atomic<bool> FLastPaused{false};      // pause state last passed to the input
    std::atomic<int> FReadPauseReturn{0};

    // Packet queues, frame queues, decoders.
    std::unique_ptr<TAVPacketQueue> FAudioQ;
    std::unique_ptr<TAVPacketQueue> FVideoQ;
    std::unique_ptr<TFrameQueue> subpq;
    std::unique_ptr<TFrameQueue> sampq;
    std::unique_ptr<TDecoder> auddec;
    std::unique_ptr<TDecoder> viddec;
    std::unique_ptr<TDecoder> subdec;
    std::unique_ptr<TAVPacketQueue> FSubtitleQ;
    int FAudioHWBufSize = 0;
    unsigned FAudioBufSize = 0;
    unsigned audio_buf_index = 0;
    std::atomic<int> audio_write_buf_size{0};
    double audio_diff_threshold = 0;
    double audio_diff_avg_coef = 0;
    std::atomic<bool> FEof{false};             // end-of-input state of the open

    // Streams of the open input.
    std::atomic<int> FAudioStreamIndex{-1};    // position in the kind's list, -1 for none
    std::atomic<int> FVideoStreamIndex{-1};
    std::atomic<int> FSubtitleStreamIndex{-1};
    std::vector<int> FVideoIdxList;            // container stream numbers per kind
    std::vector<int> FAudioIdxList;
    std::vector<int> FSubtitleIdxList;
    std::atomic<AVStream *> FVideoStream{nullptr};
    std::atomic<AVStream *> FAudioStream{nullptr};
    std::atomic<AVStream *> FSubtitleStream{nullptr};
    std::atomic<AVCodecContext *> FVideoCodecCtx{nullptr};
    std::atomic<AVCodecContext *> FAudioCodecCtx{nullptr};
    std::atomic<AVCodecContext *> FSubtitleCodecCtx{nullptr};
    AVFormatContext *FIc = nullptr;            // the open input
    std::unique_ptr<IAVInput> FInput;          // the demuxer calls on FIc
    AVDictionary *format_opts = nullptr;
    AVDictionary *codec_opts = nullptr;
    QString FMovie;                            // file name or URL of the current open
    bool FInitPaused = false;

    // Threads (each a platform::PlayerThread subclass of its unit).
    std::unique_ptr<platform::PlayerThread> FOpenThread;
    std::unique_ptr<platform::PlayerThread> FRefreshThread;
    std::unique_ptr<platform::PlayerThread> FReadThread;
    platform::PlayerThread *FSubtitleThread = nullptr; // owned by subdec once started

    const AVInputFormat *FFormat = nullptr;    // forced input format, nullptr for detection
    AVPacket FEofPkt{};                        // the end-of-file marker
    QString FInputFormat;
    std::atomic<double> FDuration{0};          // seconds; negative when unknown
    std::atomic<int> FThreadCount{1};
    std::unique_ptr<QTimer> FTimer;            // keep-awake timer
    std::unique_ptr<QTimer> FStateTimer;       // state timer
    std::atomic<double> frame_timer{0};        // time the shown picture became due
    QString FVideoFilters;
    std::atomic<bool> FFrameDrop{true};

    // Views.
    mutable std::mutex FMutex;                 // guards FViewList and the cover image
    std::vector<IAVView *> FViewList;          // registration order
    std::vector<QMetaObject::Connection> FViewLinks; // per FViewList entry: drops a destroyed view
    std::vector<TAVView *> FFreeNotifies;      // views told before this player goes

    std::atomic<bool> FVideoFiltersChanged{false};
    std::atomic<bool> FPlaybackFinished{false}; // end of playback reported, not yet handled
    // End of playback per serial: the sound's (written by the mixer callback: its serial and
    // when its last sample is heard, av_gettime_relative microseconds), and the video and audio
    // serials of the last report (-1: none since the open).
    std::atomic<int> FAudioEndSerial{0};
    std::atomic<int64_t> FAudioEndTime{0};
    std::atomic<int> FEndVideoSerial{-1};
    std::atomic<int> FEndAudioSerial{-1};
    std::atomic<bool> FAudioFiltersChanged{false};
    AVFilterContext *in_audio_filter = nullptr;
    AVFilterContext *out_audio_filter = nullptr;
    QString FAudioFilters;
    mutable std::mutex FFilterLock;            // guards FVideoFilters and FAudioFilters
    QStringList FMetadatas;
    std::atomic<double> FVolume{1.0};
    std::atomic<TAVLogLevel> FLogLevel{TAVLogLevel::llWarning};
    QStringList FOptions;
    std::atomic<int64_t> FStartTime{AV_NOPTS_VALUE};
    std::atomic<int64_t> FEndTime{AV_NOPTS_VALUE};
    QImage FCoverImage;
    std::atomic<bool> FInfinite{false};
    QString FLastErrorMessage;
    mutable std::mutex FInfoLock;              // guards FLastErrorMessage and FMetadatas
    std::atomic<int> FErrorLineCount{0};
    // When each recent error line last went to OnLog; under FInfoLock.
    std::map<std::string, std::chrono::steady_clock::time_point> FErrorLineTimes;
    std::atomic<TAVClock> FClockType{TAVClock::clAudio};
    std::atomic<bool> FDisableVideo{false};
    std::vector<std::unique_ptr<TAVStreamProperties>> FVideoPropList;
    std::vector<std::unique_ptr<TAVStreamProperties>> FAudioPropList;
    std::vector<std::unique_ptr<TAVStreamProperties>> FSubtitlePropList;
    std::atomic<bool> FDisableAudio{false};
    std::atomic<bool> FDisableSubtitle{false};
    AVFrame *FFrameRGB = nullptr;              // scratch wrapper frame for DrawVideo
    TClock audclk;
    TClock vidclk;
    TClock extclk;
    std::function<double()> FNowSource;        // replaces av_gettime_relative in Now() (tests)
    std::function<void()> FDisplayHook;        // replaces VideoDisplay in the refresh pass (tests)
    std::recursive_mutex FPauseLock;           // pause toggles, one at a time
    // Rises when the queued pictures become stale without a serial change (a filter change):
    // the refresh pass drops pictures of an older generation as it drops older serials.
    std::atomic<int> FPictGeneration{0};
    // Output size of the current video graph, published by the video thread after each rebuild
    // (VideoWidth/VideoHeight read these, never the graph).
    std::atomic<int> FVideoGraphWidth{0};
    std::atomic<int> FVideoGraphHeight{0};
    std::atomic<AVRational> FSar{AVRational{0, 0}}; // sample aspect ratio of the last queued picture
    InputStream FInputStream;                  // hardware decoding hooks
    std::vector<THWDecodeDevice> FHWDecodeDevices = DefaultHWDecodeDevices();
    AVCodecContext *FRetiredVideoCodecCtx = nullptr; // a hardware decoder replaced by software
    // The extras against an open or a close: FInputReady is true only between a finished open
    // and the start of the close; both are changed and read under FExtrasLock.
    mutable std::mutex FExtrasLock;
    bool FInputReady = false;
    // ICY headers and metadata of the open input, taken by the read thread after each read.
    std::shared_ptr<TStreamMeta> FStreamMeta;
    // Marks the input open for the extras unless a close has begun.
    void SetInputReady(bool ready);
    std::atomic<bool> FRGBMode{true};
    std::atomic<bool> FLoop{false};
    std::atomic<bool> FClosed{false};          // CloseMovie has run since the last OpenMovie
    // A close, or the start of an open, holds FCloseLock (taken with LockForClose): a close
    // from another thread waits for the one under way. FOpenBusy is set while a blocking open
    // runs on FOpenBusyThread; a close on another thread waits for it to end.
    std::mutex FCloseLock;
    std::atomic<std::thread::id> FCloseOwner{};
    std::atomic<bool> FOpenBusy{false};
    std::atomic<std::thread::id> FOpenBusyThread{};
    // False when the calling thread must not wait for FCloseLock: it runs the close under way,
    // or the blocking open a close on another thread waits for.
    bool LockForClose();
    void UnlockForClose();
    std::atomic<bool> FHardwareAccelerated{false};
    std::atomic<int> FTimeout{30};             // seconds
    std::atomic<bool> FForceYv12{false};
    std::atomic<int> FAudioDevice{-1};
    std::atomic<TAVAudioChannel> FAudioChannel{TAVAudioChannel::Stero};
    std::unique_ptr<IKeepAwake> FKeepAwake;    // keeps the machine awake while a movie plays
};

} // namespace avplayer
