// FFmpeg's demuxer as the player's first input, and the registry of further sources.
#include "player/AVInput.h"

#include <map>
#include <mutex>

namespace avplayer {

namespace {

constexpr int kIOBufferSize = 32768;

int readBytes(void *opaque, uint8_t *buf, int size)
{
    const int n = static_cast<IAVByteSource *>(opaque)->Read(buf, size);
    return n == 0 ? AVERROR_EOF : n;
}

int64_t seekBytes(void *opaque, int64_t offset, int whence)
{
    return static_cast<IAVByteSource *>(opaque)->Seek(offset, whence);
}

std::mutex gRegistryLock;
std::map<std::string, TByteSourceOpener> &byteSourceOpeners()
{
    static std::map<std::string, TByteSourceOpener> openers;
    return openers;
}
std::map<std::string, TInputFactory> &inputFactories()
{
    static std::map<std::string, TInputFactory> factories;
    return factories;
}

} // namespace

TFFmpegInput::TFFmpegInput(std::unique_ptr<IAVByteSource> source) : FSource(std::move(source)) {}

TFFmpegInput::~TFFmpegInput()
{
    FreeIO();
}

void TFFmpegInput::FreeIO()
{
    if (FIO) {
        AV.av_freep(&FIO->buffer);
        AV.avio_context_free(&FIO);
    }
}

int TFFmpegInput::Open(AVFormatContext **ps, const char *url, const AVInputFormat *fmt,
                       AVDictionary **options)
{
    if (FSource) {
        if (!*ps && !(*ps = AV.avformat_alloc_context()))
            return AVERROR(ENOMEM);
        auto *buffer = static_cast<unsigned char *>(AV.av_malloc(kIOBufferSize));
        if (!buffer)
            return AVERROR(ENOMEM);
        FIO = AV.avio_alloc_context(buffer, kIOBufferSize, 0, FSource.get(), readBytes, nullptr,
                                    FSource->Seekable() ? seekBytes : nullptr);
        if (!FIO) {
            AV.av_free(buffer);
            return AVERROR(ENOMEM);
        }
        (*ps)->pb = FIO;
        (*ps)->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    const int r = AV.avformat_open_input(ps, url, fmt, options);
    if (r < 0)
        FreeIO(); // the failed open has freed the format context, never a custom I/O context
    return r;
}

int TFFmpegInput::FindStreamInfo(AVFormatContext *ic, AVDictionary **options)
{
    return AV.avformat_find_stream_info(ic, options);
}

int TFFmpegInput::ReadFrame(AVFormatContext *ic, AVPacket *pkt)
{
    return AV.av_read_frame(ic, pkt);
}

int TFFmpegInput::SeekFile(AVFormatContext *ic, int stream_index, int64_t min_ts, int64_t ts,
                           int64_t max_ts, int flags)
{
    return AV.avformat_seek_file(ic, stream_index, min_ts, ts, max_ts, flags);
}

int TFFmpegInput::ReadPause(AVFormatContext *ic)
{
    return AV.av_read_pause(ic);
}

int TFFmpegInput::ReadPlay(AVFormatContext *ic)
{
    return AV.av_read_play(ic);
}

void TFFmpegInput::Close(AVFormatContext **ps)
{
    if (*ps)
        AV.avformat_close_input(ps);
    FreeIO();
}

void RegisterByteSourceOpener(const std::string &prefix, TByteSourceOpener opener)
{
    std::lock_guard<std::mutex> lock(gRegistryLock);
    byteSourceOpeners()[prefix] = std::move(opener);
}

void RegisterInputFactory(const std::string &formatName, TInputFactory factory)
{
    std::lock_guard<std::mutex> lock(gRegistryLock);
    inputFactories()[formatName] = std::move(factory);
}

std::unique_ptr<IAVInput> CreateInput(const std::string &url, const std::string &formatName)
{
    TInputFactory factory;
    TByteSourceOpener opener;
    {
        std::lock_guard<std::mutex> lock(gRegistryLock);
        if (!formatName.empty()) {
            auto f = inputFactories().find(formatName);
            if (f != inputFactories().end())
                factory = f->second;
        }
        if (!factory) {
            for (const auto &[prefix, o] : byteSourceOpeners()) {
                if (url.compare(0, prefix.size(), prefix) == 0) {
                    opener = o;
                    break;
                }
            }
        }
    }
    if (factory)
        return factory();
    if (opener) {
        if (auto source = opener(url))
            return std::make_unique<TFFmpegInput>(std::move(source));
    }
    return std::make_unique<TFFmpegInput>();
}

} // namespace avplayer
