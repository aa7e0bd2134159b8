// FFmpeg's demuxer as the player's first input, and the registry of further sources.
#include "player/AVInput.h"

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace avplayer {

namespace {

constexpr int kIOBufferSize = 32768;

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

thread_local TSourceErrorScope *tErrorScope = nullptr;

// The registered prefix the URL begins with, and its opener; an empty prefix for none.
std::pair<std::string, TByteSourceOpener> findOpener(const std::string &url)
{
    std::lock_guard<std::mutex> lock(gRegistryLock);
    for (const auto &[prefix, o] : byteSourceOpeners())
        if (url.compare(0, prefix.size(), prefix) == 0)
            return {prefix, o};
    return {};
}

// A comma-separated list of protocol names holds name.
bool listHolds(const std::string &list, const std::string &name)
{
    std::size_t b = 0;
    while (b <= list.size()) {
        std::size_t e = list.find(',', b);
        if (e == std::string::npos)
            e = list.size();
        if (list.compare(b, e - b, name) == 0)
            return true;
        b = e + 1;
    }
    return false;
}

// Refuses a protocol as FFmpeg does, with FFmpeg's words.
void checkProtocolLists(const TByteSourceOpen &open, const std::string &protocol)
{
    if (!open.whitelist.empty() && !listHolds(open.whitelist, protocol))
        throw std::runtime_error("Protocol '" + protocol + "' not on whitelist '" + open.whitelist +
                                 "'!");
    if (!open.blacklist.empty() && listHolds(open.blacklist, protocol))
        throw std::runtime_error("Protocol '" + protocol + "' blacklisted!");
}

// A source of ours opened inside another: its reads never answer AVERROR(EAGAIN).
class TRetryingSource final : public IAVByteSource {
public:
    TRetryingSource(std::unique_ptr<IAVByteSource> inner, const AVIOInterruptCB &interrupt)
        : FInner(std::move(inner)), FInterrupt(interrupt)
    {
    }
    int Read(uint8_t *buf, int size) override
    {
        return ReadRetrying(*FInner, buf, size, FInterrupt);
    }
    int64_t Seek(int64_t offset, int whence) override { return FInner->Seek(offset, whence); }
    bool Seekable() const override { return FInner->Seekable(); }
    int BufferSize() const override { return FInner->BufferSize(); }

private:
    std::unique_ptr<IAVByteSource> FInner;
    AVIOInterruptCB FInterrupt;
};

// An URL that FFmpeg's own protocols opened (avio_open2); closed when the source goes.
class TAVIOSource final : public IAVByteSource {
public:
    explicit TAVIOSource(AVIOContext *pb) : FPb(pb) {}
    ~TAVIOSource() override { AV.avio_closep(&FPb); }
    int Read(uint8_t *buf, int size) override { return AV.avio_read_partial(FPb, buf, size); }
    // A seek that fails leaves the position where it was. FFmpeg's own reads forward towards a
    // near or unseekable target and fails only at the end, so a target past the known end is
    // refused before, and after any other failure the old position is sought again.
    int64_t Seek(int64_t offset, int whence) override
    {
        const int how = whence & ~AVSEEK_FORCE;
        if (how == AVSEEK_SIZE)
            return AV.avio_size(FPb);
        if (how != SEEK_SET && how != SEEK_CUR && how != SEEK_END)
            return AVERROR(EINVAL);
        const int64_t before = AV.avio_seek(FPb, 0, SEEK_CUR);
        const int64_t size = AV.avio_size(FPb); // negative when unknown
        int64_t target = offset;
        if (how == SEEK_CUR)
            target += before;
        else if (how == SEEK_END) {
            if (size < 0)
                return size;
            target += size;
        }
        if (target < 0)
            return AVERROR(EINVAL);
        if (size >= 0 && target > size)
            return AVERROR_EOF;
        const int64_t r = AV.avio_seek(FPb, target, SEEK_SET);
        if (r < 0 && AV.avio_seek(FPb, 0, SEEK_CUR) != before)
            AV.avio_seek(FPb, before, SEEK_SET);
        return r;
    }
    bool Seekable() const override { return (FPb->seekable & AVIO_SEEKABLE_NORMAL) != 0; }

private:
    AVIOContext *FPb;
};

// Opens url with FFmpeg's protocols. The entries of the open's options that the protocol used
// leave them (the protocol lists stay: the format context takes them too).
std::unique_ptr<IAVByteSource> openWithFFmpeg(const TByteSourceOpen &open)
{
    AVDictionary *opts = nullptr;
    if (open.options && *open.options)
        AV.av_dict_copy(&opts, *open.options, 0);
    if (!open.whitelist.empty())
        AV.av_dict_set(&opts, "protocol_whitelist", open.whitelist.c_str(), 0);
    if (!open.blacklist.empty())
        AV.av_dict_set(&opts, "protocol_blacklist", open.blacklist.c_str(), 0);
    AVIOContext *pb = nullptr;
    const int r = AV.avio_open2(&pb, open.url.c_str(), AVIO_FLAG_READ, &open.interrupt, &opts);
    if (open.options && *open.options) {
        std::vector<std::string> used;
        const AVDictionaryEntry *e = nullptr;
        while ((e = AV.av_dict_get(*open.options, "", e, AV_DICT_IGNORE_SUFFIX))) {
            const std::string key = e->key;
            if (key != "protocol_whitelist" && key != "protocol_blacklist" &&
                !AV.av_dict_get(opts, e->key, nullptr, AV_DICT_MATCH_CASE))
                used.push_back(key);
        }
        for (const std::string &key : used)
            AV.av_dict_set(open.options, key.c_str(), nullptr, AV_DICT_MATCH_CASE);
    }
    AV.av_dict_free(&opts);
    if (r < 0)
        throw std::runtime_error("Can not open " + open.url + ": " + av_error_text(r));
    return std::make_unique<TAVIOSource>(pb);
}

} // namespace

TByteSourceOpen TByteSourceOpen::WithUrl(std::string inner) const
{
    TByteSourceOpen o = *this;
    o.url = std::move(inner);
    return o;
}

int ReadRetrying(IAVByteSource &source, uint8_t *buf, int size, const AVIOInterruptCB &interrupt)
{
    for (int tries = 0;; ++tries) {
        const int n = source.Read(buf, size);
        if (n != AVERROR(EAGAIN))
            return n;
        if (interrupt.callback && interrupt.callback(interrupt.opaque))
            return AVERROR_EXIT;
        // A few quick retries, then a short pause per call, as FFmpeg's own protocols do.
        if (tries >= 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::unique_ptr<IAVByteSource> OpenByteSource(const TByteSourceOpen &open)
{
    auto [prefix, opener] = findOpener(open.url);
    if (!opener)
        return openWithFFmpeg(open);
    checkProtocolLists(open, prefix.substr(0, prefix.find(':')));
    auto source = opener(open);
    if (!source)
        throw std::runtime_error("Can not open " + open.url);
    return std::make_unique<TRetryingSource>(std::move(source), open.interrupt);
}

void ReportSourceFailure(const std::string &message)
{
    if (TSourceErrorScope *scope = tErrorScope) {
        if (scope->FFirst.empty())
            scope->FFirst = message.empty() ? std::string("Error in an input source") : message;
        return;
    }
    AV.av_log(nullptr, AV_LOG_ERROR, "%s\n", message.c_str());
}

TSourceErrorScope::TSourceErrorScope() : FOuter(tErrorScope)
{
    tErrorScope = this;
}

TSourceErrorScope::~TSourceErrorScope()
{
    tErrorScope = FOuter;
    if (!FFirst.empty()) {
        try {
            ReportSourceFailure(FFirst);
        } catch (...) {
        }
    }
}

int TFFmpegInput::ReadPacket(void *opaque, uint8_t *buf, int size)
{
    auto *self = static_cast<TFFmpegInput *>(opaque);
    try {
        const int n = ReadRetrying(*self->FSource, buf, size, self->FInterrupt);
        return n == 0 ? AVERROR_EOF : n;
    } catch (const std::exception &e) {
        ReportSourceFailure(e.what());
    } catch (...) {
        ReportSourceFailure("Unknown error in an input source");
    }
    return AVERROR_EXTERNAL;
}

int64_t TFFmpegInput::SeekPacket(void *opaque, int64_t offset, int whence)
{
    auto *self = static_cast<TFFmpegInput *>(opaque);
    try {
        if (!self->FSource->Seekable())
            return self->RefuseSeek(offset, whence);
        return self->FSource->Seek(offset, whence);
    } catch (const std::exception &e) {
        ReportSourceFailure(e.what());
    } catch (...) {
        ReportSourceFailure("Unknown error in an input source");
    }
    return AVERROR_EXTERNAL;
}

int64_t TFFmpegInput::RefuseSeek(int64_t offset, int whence)
{
    // No size, as for a context without a seek callback (avio_size asks with AVSEEK_SIZE and
    // then with SEEK_END).
    const int how = whence & ~AVSEEK_FORCE;
    if (how == AVSEEK_SIZE || how == SEEK_END)
        return AVERROR(ENOSYS);
    // The I/O context reads forward by itself; it asks only for a move back behind what it
    // still holds, which a source read once cannot make. The error stays on the context, so
    // that reading ends there: the demuxer takes the failed move for a short read and would
    // ask again for ever.
    const int err = AVERROR(ESPIPE);
    FIO->error = err;
    if (!FSeekRefused.exchange(true))
        ReportSourceFailure("The input cannot seek back to byte " + std::to_string(offset) +
                            ": its source can only be read forward");
    return err;
}

TFFmpegInput::TFFmpegInput(TByteSourceOpener opener) : FOpener(std::move(opener)) {}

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
    TSourceErrorScope errors; // a source's failure is the last error line of a failed open
    if (FOpener || FSource) {
        if (!*ps && !(*ps = AV.avformat_alloc_context()))
            return AVERROR(ENOMEM);
        // Like avformat_open_input, a failed open frees the context.
        auto fail = [ps](int code) {
            AV.avformat_free_context(*ps);
            *ps = nullptr;
            return code;
        };
        FInterrupt = (*ps)->interrupt_callback;
        if (!FSource) {
            TByteSourceOpen open;
            open.url = url ? url : "";
            open.interrupt = FInterrupt;
            open.options = options;
            const AVDictionaryEntry *w =
                options ? AV.av_dict_get(*options, "protocol_whitelist", nullptr, 0) : nullptr;
            const AVDictionaryEntry *b =
                options ? AV.av_dict_get(*options, "protocol_blacklist", nullptr, 0) : nullptr;
            open.whitelist = w ? w->value : (*ps)->protocol_whitelist ? (*ps)->protocol_whitelist : "";
            open.blacklist = b ? b->value : (*ps)->protocol_blacklist ? (*ps)->protocol_blacklist : "";
            try {
                FSource = FOpener(open);
                if (!FSource)
                    throw std::runtime_error("Can not open " + open.url);
            } catch (const std::exception &e) {
                ReportSourceFailure(e.what());
                return fail(AVERROR(EINVAL));
            }
        }
        const int bufferSize = FSource->BufferSize() > 0 ? FSource->BufferSize() : kIOBufferSize;
        auto *buffer = static_cast<unsigned char *>(AV.av_malloc(bufferSize));
        if (!buffer) {
            FSource.reset();
            return fail(AVERROR(ENOMEM));
        }
        // A source that cannot seek gets a seek callback too, which refuses every move
        // (RefuseSeek); the context still reads it front to back only.
        FIO = AV.avio_alloc_context(buffer, bufferSize, 0, this, ReadPacket, nullptr, SeekPacket);
        if (!FIO) {
            AV.av_free(buffer);
            FSource.reset();
            return fail(AVERROR(ENOMEM));
        }
        if (!FSource->Seekable())
            FIO->seekable = 0;
        FSeekRefused = false;
        (*ps)->pb = FIO;
        (*ps)->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    const int r = AV.avformat_open_input(ps, url, fmt, options);
    if (r < 0) {
        FreeIO(); // the failed open has freed the format context, never a custom I/O context
        FSource.reset();
    }
    return r;
}

int TFFmpegInput::FindStreamInfo(AVFormatContext *ic, AVDictionary **options)
{
    TSourceErrorScope errors; // a refused seek is the cause, whatever the demuxer logs after it
    const int r = AV.avformat_find_stream_info(ic, options);
    // The demuxer had to go back to data a read-once source has passed (an MP4 whose index
    // follows its media data): nothing of it can be played.
    if (FSeekRefused)
        return AVERROR(ESPIPE);
    return r;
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
    FSource.reset(); // closes whatever the source opened (inner URLs, files)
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
    {
        std::lock_guard<std::mutex> lock(gRegistryLock);
        if (!formatName.empty()) {
            auto f = inputFactories().find(formatName);
            if (f != inputFactories().end())
                factory = f->second;
        }
    }
    if (factory)
        return factory();
    // A byte source is made inside the open, under its interrupt callback, options and lists.
    if (!findOpener(url).first.empty())
        return std::make_unique<TFFmpegInput>(TByteSourceOpener(OpenByteSource));
    return std::make_unique<TFFmpegInput>();
}

} // namespace avplayer
