// The memory stream a producer fills, the AES-128 decrypting streams, and the resolution of a
// "stream:" URL to a live stream object.
#include "player/extras/AVStreams.h"

#include "player/extras/AESKey.h"
#include "player/extras/ExtrasCommon.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace avplayer {

// ---- TAVAsyncStream ----

int TAVAsyncStream::Read(void *buffer, int count)
{
    return ReadWaiting(buffer, count, nullptr);
}

int TAVAsyncStream::ReadWaiting(void *buffer, int count, const std::function<bool()> &interrupted)
{
    using namespace std::chrono;
    std::unique_lock lock(FMutex);
    // Something to answer at once: unread data, or EOF (no more data will be written; what is
    // left is still delivered).
    const auto hasData = [this] { return FEOF || MemorySize() > MemoryPosition(); };
    if (!hasData()) {
        const auto deadline = steady_clock::now() + milliseconds(std::max(0, FWaitTimeout.load()));
        // Slices of at most 10 ms, so that an interrupt is seen soon; a write or EOF wakes the
        // wait at once.
        while (!hasData()) {
            const auto now = steady_clock::now();
            if (now >= deadline)
                break;
            FDataCome.wait_until(lock, std::min(deadline, now + milliseconds(10)));
            if (interrupted && !hasData()) {
                lock.unlock();
                const bool stop = interrupted();
                lock.lock();
                if (stop)
                    return AVERROR_EXIT;
            }
        }
    }
    if (MemorySize() <= MemoryPosition()) {
        if (FEOF)
            return AVERROR_EOF;
        if (FRetry && FRetryCount > 10) {
            FRetryCount = 0;
            return AVERROR_EOF;
        }
        ++FRetryCount;
        return AVERROR(EAGAIN);
    }
    FRetryCount = 0; // only consecutive empty reads count
    return TMemoryStream::Read(buffer, count);
}

int TAVAsyncStream::Write(const void *buffer, int count)
{
    int n;
    {
        std::lock_guard lock(FMutex);
        const int64_t position = MemoryPosition();
        TMemoryStream::Seek(0, TSeekOrigin::soEnd);
        n = TMemoryStream::Write(buffer, count);
        TMemoryStream::Seek(position, TSeekOrigin::soBeginning);
    }
    FDataCome.notify_all();
    return n;
}

int64_t TAVAsyncStream::Seek(int64_t offset, TSeekOrigin origin)
{
    std::lock_guard lock(FMutex);
    return TMemoryStream::Seek(offset, origin);
}

int64_t TAVAsyncStream::Size()
{
    std::lock_guard lock(FMutex);
    return MemorySize();
}

bool TAVAsyncStream::IsEOF() const
{
    std::lock_guard lock(FMutex);
    return FEOF;
}

void TAVAsyncStream::SetEOF(bool value)
{
    {
        std::lock_guard lock(FMutex);
        FEOF = value;
    }
    FDataCome.notify_all();
}

// ---- AES ----

TAESDecryptor::TAESDecryptor(std::string_view key)
{
    const std::array<uint8_t, 16> prepared = PrepareAESKey(key);
    LoadAVLib(); // an application may make its stream before its first player
    FPaes = AV.av_aes_alloc();
    if (!FPaes)
        throw std::runtime_error("Could not allocate the AES context");
    if (AV.av_aes_init(FPaes, prepared.data(), 128, 1) < 0) {
        AV.av_free(FPaes);
        throw std::runtime_error("Could not set up the AES key");
    }
}

TAESDecryptor::~TAESDecryptor()
{
    AV.av_free(FPaes);
}

void TAESDecryptor::DecryptBlocks(uint8_t *data, size_t size)
{
    size_t blocks = size / AESBlockSize;
    while (blocks > 0) {
        const int n = int(std::min<size_t>(blocks, INT_MAX / AESBlockSize));
        AV.av_aes_crypt(FPaes, data, data, n, nullptr, 1);
        data += size_t(n) * AESBlockSize;
        blocks -= size_t(n);
    }
}

namespace {

// The most bytes one read gathers and decrypts, whatever count asks for: a larger read returns
// this many and the caller reads again for the rest.
constexpr int64_t kMaxReadWork = 1024 * 1024;
static_assert(kMaxReadWork % AESChunkSize == 0);

// The bytes a read of count at pos gathers from the aligned chunk start: count itself when both
// are chunk-aligned, else whole chunks past count; never more than the whole chunks up to size
// (when it is known, i.e. not negative) or kMaxReadWork.
int64_t ChunkedWant(int64_t pos, int count, int64_t size)
{
    int64_t want = count % AESChunkSize == 0 && pos % AESChunkSize == 0
                       ? count
                       : (int64_t(count) / AESChunkSize + 1) * AESChunkSize;
    const int64_t aligned = pos & ~int64_t(AESChunkSize - 1);
    if (size >= 0)
        want = std::min(want, std::max<int64_t>(0, size - aligned + AESChunkSize - 1) &
                                  ~int64_t(AESChunkSize - 1));
    return std::min(want, kMaxReadWork);
}

} // namespace

TAVAESStream::TAVAESStream(const std::string &fileName, TFileMode mode, std::string_view key)
    : TFileStream(fileName, mode), FAes(key)
{
}

int TAVAESStream::Read(void *buffer, int count)
{
    if (count <= 0)
        return 0;
    const int64_t pos = Position();
    if (pos < 0)
        return AVERROR(EIO);
    const int64_t aligned = pos & ~int64_t(AESChunkSize - 1);
    if (TFileStream::Seek(aligned, TSeekOrigin::soBeginning) != aligned)
        throw std::runtime_error("Cannot seek in \"" + FileName() + "\"");
    const int64_t want = ChunkedWant(pos, count, Size());
    FBuffer.resize(size_t(want));
    // One read for all the chunks; only the last chunk of the file can be short.
    const int got = TFileStream::Read(FBuffer.data(), int(want));
    if (got < 0) {
        TFileStream::Seek(pos, TSeekOrigin::soBeginning);
        return got;
    }
    FAes.DecryptBlocks(FBuffer.data(), size_t(got));
    const int64_t skip = pos - aligned;
    const int result = int(std::clamp<int64_t>(got - skip, 0, count));
    if (result > 0)
        std::memcpy(buffer, FBuffer.data() + skip, size_t(result));
    TFileStream::Seek(pos + result, TSeekOrigin::soBeginning);
    return result;
}

int TAVAESStream::Write(const void *, int)
{
    throw std::runtime_error("no write support");
}

void TAVAESStream::Encrypt()
{
    throw std::runtime_error("no encrypt support");
}

TAVAESNetStream::TAVAESNetStream(const std::string &url, std::string_view key)
    : FUrl(url), FAes(key)
{
}

int TAVAESNetStream::Read(void *buffer, int count)
{
    if (!FHandle)
        return AVERROR(EBADF);
    if (count <= 0)
        return 0;
    const int64_t pos = FHandle->Seek(0, SEEK_CUR);
    if (pos < 0)
        return int(pos);
    const int64_t aligned = pos & ~int64_t(AESChunkSize - 1);
    if (aligned != pos) {
        const int64_t r = FHandle->Seek(aligned, SEEK_SET);
        if (r != aligned)
            return r < 0 ? int(r) : AVERROR(EIO);
    }
    const int64_t want = ChunkedWant(pos, count, FHandle->Seek(0, AVSEEK_SIZE));
    FBuffer.resize(size_t(want));
    // Every chunk filled completely; the inner URL may deliver any amount per read.
    int64_t got = 0;
    int stop = 0; // why gathering stopped early: 0 or AVERROR_EOF at the end, else an error
    while (got < want) {
        const int n = FHandle->Read(FBuffer.data() + got, int(want - got));
        if (n <= 0) {
            stop = n;
            break;
        }
        got += n;
    }
    const bool atEnd = stop == 0 || stop == AVERROR_EOF;
    // At the end of the data a tail shorter than a block is plain; after an error it is part of
    // a block that never came whole, and is not delivered.
    const int64_t usable = atEnd ? got : got - got % AESBlockSize;
    FAes.DecryptBlocks(FBuffer.data(), size_t(usable));
    const int64_t skip = pos - aligned;
    const int result = int(std::clamp<int64_t>(usable - skip, 0, count));
    if (result == 0) {
        // Nothing to deliver: the end (0) or the error now.
        if (aligned + got != pos)
            FHandle->Seek(pos, SEEK_SET);
        return atEnd ? 0 : stop;
    }
    std::memcpy(buffer, FBuffer.data() + skip, size_t(result));
    // The bytes gathered are delivered even when the inner URL ended or failed early; the end
    // or the error comes with the next read.
    if (aligned + got != pos + result)
        FHandle->Seek(pos + result, SEEK_SET);
    return result;
}

int64_t TAVAESNetStream::Seek(int64_t offset, TSeekOrigin origin)
{
    if (!FHandle)
        return AVERROR(EBADF);
    const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
                       : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                          : SEEK_END;
    return FHandle->Seek(offset, whence);
}

int64_t TAVAESNetStream::Size()
{
    if (!FHandle)
        return AVERROR(EBADF);
    return FHandle->Seek(0, AVSEEK_SIZE);
}

int TAVAESNetStream::Write(const void *, int)
{
    throw std::runtime_error("no write support");
}

void TAVAESNetStream::Encrypt()
{
    throw std::runtime_error("no encrypt support");
}

// ---- "stream:" URLs ----

TStream *GetStreamFromURL(const std::string &url)
{
    std::string text = url;
    const size_t at = text.find("stream:");
    if (at != std::string::npos)
        text.erase(at, 7);
    const size_t dot = text.rfind('.');
    const size_t slash = text.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        text.erase(dot);
    const std::optional<std::uint64_t> number = ParseObjectNumber(text);
    if (!number)
        throw std::runtime_error("'" + text + "' is not a valid integer value");
    TStream *stream = TLiveObjects<TStream>::Find(*number);
    if (!stream)
        throw std::runtime_error("No stream object has the number " + text);
    return stream;
}

} // namespace avplayer
