// The "buffer:" byte source.
#include "player/extras/BufferProtocol.h"

namespace avplayer {

namespace {

class TBufferSource final : public IAVByteSource {
public:
    explicit TBufferSource(const TByteSourceOpen &open)
        : FInner(OpenByteSource(open.WithUrl(open.url.substr(7))))
    {
    }

    // size bytes, fewer only at the inner end. An inner error drops this call's bytes and is
    // reported as it stands.
    int Read(uint8_t *buf, int size) override
    {
        int got = 0;
        while (got < size) {
            const int n = FInner->Read(buf + got, size - got);
            if (n == 0 || n == AVERROR_EOF)
                return got > 0 ? got : AVERROR_EOF;
            if (n < 0)
                return n;
            got += n;
        }
        return got;
    }
    int64_t Seek(int64_t pos, int whence) override { return FInner->Seek(pos, whence); }
    bool Seekable() const override { return FInner->Seekable(); }
    int BufferSize() const override { return BufferPieceSize; }

private:
    std::unique_ptr<IAVByteSource> FInner;
};

} // namespace

std::unique_ptr<IAVByteSource> OpenBufferSource(const TByteSourceOpen &open)
{
    return std::make_unique<TBufferSource>(open);
}

} // namespace avplayer
