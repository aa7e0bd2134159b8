#pragma once
// The player's inputs. Every call the opener and the read thread make on a demuxer goes through
// IAVInput; FFmpeg's own demuxer (TFFmpegInput) is the first implementation. Sources FFmpeg
// cannot be told about plug in here:
//  - bytes: a byte-source opener recognises a URL and supplies an IAVByteSource; the input is
//    then opened over an AVIOContext made from it, which the close frees together with the
//    source. The opener runs inside the open, with the open's interrupt callback, options and
//    protocol lists, so that a source can open inner URLs under them (OpenByteSource);
//  - packets: an input factory registered under an input-format name supplies its own IAVInput.
// Nothing is registered by default.
#include "player/AVLib.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace avplayer {

// A readable (and possibly seekable) stream of bytes behind a URL.
class IAVByteSource {
public:
    virtual ~IAVByteSource() = default;
    // Up to size bytes into buf: the count read, AVERROR_EOF at the end, or a negative error.
    virtual int Read(uint8_t *buf, int size) = 0;
    // As AVIOContext's seek: whence SEEK_SET/SEEK_CUR/SEEK_END or AVSEEK_SIZE; negative on error.
    virtual int64_t Seek(int64_t offset, int whence) = 0;
    virtual bool Seekable() const { return false; }
    // The size of the I/O buffer (and so of most reads) the source wants; 0 for the default.
    virtual int BufferSize() const { return 0; }
};

// What a byte source is opened with: its URL (UTF-8) and the context of the open it serves.
struct TByteSourceOpen {
    std::string url;
    // The outer open's interrupt callback: every blocking wait of the source checks it.
    AVIOInterruptCB interrupt{};
    // The open's options; an inner protocol open takes out the entries it uses, as FFmpeg's
    // own protocols do. May be nullptr.
    AVDictionary **options = nullptr;
    // The protocols allowed and refused (comma-separated names), empty for no list.
    std::string whitelist;
    std::string blacklist;

    // The same context for another URL.
    TByteSourceOpen WithUrl(std::string inner) const;
};

// Reads from source and calls again while it answers AVERROR(EAGAIN), checking the interrupt
// callback between calls (AVERROR_EXIT when it asks to break off).
int ReadRetrying(IAVByteSource &source, uint8_t *buf, int size, const AVIOInterruptCB &interrupt);

// Returns the source, or throws std::runtime_error with a clear message.
using TByteSourceOpener = std::function<std::unique_ptr<IAVByteSource>(const TByteSourceOpen &open)>;

// The demuxer calls of one open input.
class IAVInput {
public:
    virtual ~IAVInput() = default;
    // As avformat_open_input; *ps may already hold an allocated context (with its interrupt
    // callback set).
    virtual int Open(AVFormatContext **ps, const char *url, const AVInputFormat *fmt,
                     AVDictionary **options) = 0;
    virtual int FindStreamInfo(AVFormatContext *ic, AVDictionary **options) = 0;
    virtual int ReadFrame(AVFormatContext *ic, AVPacket *pkt) = 0;
    virtual int SeekFile(AVFormatContext *ic, int stream_index, int64_t min_ts, int64_t ts,
                         int64_t max_ts, int flags) = 0;
    virtual int ReadPause(AVFormatContext *ic) = 0;
    virtual int ReadPlay(AVFormatContext *ic) = 0;
    // Closes the input and everything the open made for it; sets *ps to nullptr.
    virtual void Close(AVFormatContext **ps) = 0;
    // The decoders' "threads" option when the player's options name none. A frame-threaded
    // decoder holds one packet back per extra thread until the input ends, so a live input that
    // must play each packet as it comes asks for "1".
    virtual const char *DecoderThreads() const { return "auto"; }
};

// FFmpeg's demuxer, optionally over a byte source of our own.
class TFFmpegInput : public IAVInput {
public:
    // Over a byte source made by opener when the input opens (none: FFmpeg opens the URL).
    explicit TFFmpegInput(TByteSourceOpener opener = nullptr);
    // Over a byte source that is already open.
    explicit TFFmpegInput(std::unique_ptr<IAVByteSource> source);
    ~TFFmpegInput() override;

    int Open(AVFormatContext **ps, const char *url, const AVInputFormat *fmt,
             AVDictionary **options) override;
    int FindStreamInfo(AVFormatContext *ic, AVDictionary **options) override;
    int ReadFrame(AVFormatContext *ic, AVPacket *pkt) override;
    int SeekFile(AVFormatContext *ic, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts,
                 int flags) override;
    int ReadPause(AVFormatContext *ic) override;
    int ReadPlay(AVFormatContext *ic) override;
    void Close(AVFormatContext **ps) override;

private:
    void FreeIO();
    static int ReadPacket(void *opaque, uint8_t *buf, int size);
    static int64_t SeekPacket(void *opaque, int64_t offset, int whence);
    // The seek callback's answer for a source that cannot seek.
    int64_t RefuseSeek(int64_t offset, int whence);

    TByteSourceOpener FOpener;
    std::unique_ptr<IAVByteSource> FSource;
    AVIOInterruptCB FInterrupt{}; // the open's, for reads that must be retried
    AVIOContext *FIO = nullptr;   // made over FSource at open, freed at close
    std::atomic<bool> FSeekRefused{false}; // the demuxer asked a source that cannot seek to
};

using TInputFactory = std::function<std::unique_ptr<IAVInput>()>;

// URLs beginning with prefix (e.g. "stream:") are read through the opener's byte source.
void RegisterByteSourceOpener(const std::string &prefix, TByteSourceOpener opener);
// Opens an (inner) URL as a byte source: through the registered opener when the URL carries one
// of the registered prefixes, else with avio_open2 under the context's interrupt callback,
// options and protocol lists. A protocol that the lists refuse, and an URL that cannot be
// opened, throw std::runtime_error with a clear message. Reads of the result never answer
// AVERROR(EAGAIN); it closes what it opened when it is destroyed.
std::unique_ptr<IAVByteSource> OpenByteSource(const TByteSourceOpen &open);
// Reports the failure of a byte source or input (an exception its callback caught) at error
// level on the calling thread, whose player keeps it as its last error message. During a
// TSourceErrorScope the first such report is held back and logged when the scope ends, after
// whatever FFmpeg logged meanwhile, so that the open's error text names the cause.
void ReportSourceFailure(const std::string &message);
class TSourceErrorScope {
public:
    TSourceErrorScope();
    ~TSourceErrorScope();
    TSourceErrorScope(const TSourceErrorScope &) = delete;
    TSourceErrorScope &operator=(const TSourceErrorScope &) = delete;

private:
    TSourceErrorScope *FOuter;
    std::string FFirst;
    friend void ReportSourceFailure(const std::string &message);
};

// An input format name (e.g. "air") whose inputs make their packets themselves.
void RegisterInputFactory(const std::string &formatName, TInputFactory factory);
// The input for a URL and a (trimmed) input-format name: a registered factory for the name,
// else FFmpeg's demuxer, over a registered byte source when the URL's prefix has one.
std::unique_ptr<IAVInput> CreateInput(const std::string &url, const std::string &formatName);

} // namespace avplayer
