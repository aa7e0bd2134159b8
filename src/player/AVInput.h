#pragma once
// The player's inputs. Every call the opener and the read thread make on a demuxer goes through
// IAVInput; FFmpeg's own demuxer (TFFmpegInput) is the first implementation. Sources FFmpeg
// cannot be told about plug in here:
//  - bytes: a byte-source opener recognises a URL and supplies an IAVByteSource; the input is
//    then opened over an AVIOContext made from it, which the close frees;
//  - packets: an input factory registered under an input-format name supplies its own IAVInput.
// Nothing is registered by default.
#include "player/AVLib.h"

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
};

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
};

// FFmpeg's demuxer, optionally over a byte source of our own.
class TFFmpegInput : public IAVInput {
public:
    explicit TFFmpegInput(std::unique_ptr<IAVByteSource> source = nullptr);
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

    std::unique_ptr<IAVByteSource> FSource;
    AVIOContext *FIO = nullptr; // made over FSource at open, freed at close
};

using TByteSourceOpener = std::function<std::unique_ptr<IAVByteSource>(const std::string &url)>;
using TInputFactory = std::function<std::unique_ptr<IAVInput>()>;

// URLs beginning with prefix (e.g. "stream:") are read through the opener's byte source.
void RegisterByteSourceOpener(const std::string &prefix, TByteSourceOpener opener);
// An input format name (e.g. "air") whose inputs make their packets themselves.
void RegisterInputFactory(const std::string &formatName, TInputFactory factory);
// The input for a URL and a (trimmed) input-format name: a registered factory for the name,
// else FFmpeg's demuxer, over a registered byte source when the URL's prefix has one.
std::unique_ptr<IAVInput> CreateInput(const std::string &url, const std::string &formatName);

} // namespace avplayer
