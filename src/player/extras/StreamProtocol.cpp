// The "stream:" byte source over the application's stream objects.
#include "player/extras/StreamProtocol.h"

#include "player/extras/AVStreams.h"

#include <stdexcept>

namespace avplayer {

namespace {

class TStreamSource final : public IAVByteSource {
public:
    explicit TStreamSource(const TByteSourceOpen &open)
        : FStream(GetStreamFromURL(open.url)), FInterrupt(open.interrupt)
    {
        FAsync = dynamic_cast<TAVAsyncStream *>(FStream);
        FNet = dynamic_cast<TAVAESNetStream *>(FStream);
        if (FNet) {
            // Marked open before its inner URL opens, so that an inner URL naming this stream
            // again (directly or through others) is refused instead of recursing.
            if (!FNet->MarkOpen())
                throw std::runtime_error("The stream object " + open.url.substr(7) +
                                         " is already open");
            try {
                FInner = OpenByteSource(open.WithUrl(FNet->Url()));
            } catch (...) {
                FNet->MarkClosed();
                throw;
            }
            FNet->SetHandle(FInner.get());
        } else {
            FStream->Seek(0, TSeekOrigin::soBeginning);
        }
    }
    ~TStreamSource() override
    {
        if (FNet) {
            FNet->SetHandle(nullptr); // the inner URL closes with this source
            FNet->MarkClosed();
        }
    }

    int Read(uint8_t *buf, int size) override
    {
        int n;
        if (FAsync)
            n = FAsync->ReadWaiting(buf, size, [this] {
                return FInterrupt.callback && FInterrupt.callback(FInterrupt.opaque) != 0;
            });
        else
            n = FStream->Read(buf, size);
        return n == 0 ? AVERROR_EOF : n;
    }

    int64_t Seek(int64_t pos, int whence) override
    {
        if (FInner)
            return FInner->Seek(pos, whence);
        switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET:
            if (FAsync && FAsync->Size() < pos)
                return -1;
            return FStream->Seek(pos, TSeekOrigin::soBeginning);
        case SEEK_CUR:
            return FStream->Seek(pos, TSeekOrigin::soCurrent);
        case SEEK_END:
            return FAsync ? -1 : FStream->Seek(pos, TSeekOrigin::soEnd);
        case AVSEEK_SIZE:
            return FAsync ? -1 : FStream->Size(); // a growing stream has no final size yet
        default:
            return AVERROR(EINVAL);
        }
    }

    bool Seekable() const override { return FInner ? FInner->Seekable() : true; }

private:
    TStream *FStream;
    AVIOInterruptCB FInterrupt;
    TAVAsyncStream *FAsync = nullptr;
    TAVAESNetStream *FNet = nullptr;
    std::unique_ptr<IAVByteSource> FInner;
};

} // namespace

std::unique_ptr<IAVByteSource> OpenStreamSource(const TByteSourceOpen &open)
{
    return std::make_unique<TStreamSource>(open);
}

} // namespace avplayer
