// The stream base class and its memory and file implementations.
#include "player/extras/Stream.h"

#include "player/extras/ExtrasCommon.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace avplayer {

TStream::TStream()
{
    // Every stream, of any derived type, joins the registry of live streams here and leaves it in
    // the destructor.
    TLiveObjects<TStream>::Add(this);
}

TStream::~TStream()
{
    TLiveObjects<TStream>::Remove(this);
}

int64_t TStream::Size()
{
    // The size is found by seeking to the end and back through the derived Seek, so the position
    // is left where it was.
    const int64_t position = Position();
    const int64_t size = Seek(0, TSeekOrigin::soEnd);
    Seek(position, TSeekOrigin::soBeginning);
    return size;
}

// ---- Memory ----

int TMemoryStream::Read(void *buffer, int count)
{
    // A position past the end, which Seek allows, makes left negative, and the read returns 0 as
    // it does at the end.
    const int64_t left = FSize - FPosition;
    if (count <= 0 || left <= 0)
        return 0;
    const int n = int(std::min<int64_t>(count, left));
    auto *out = static_cast<uint8_t *>(buffer);
    // The copy goes block by block. With 262144-byte blocks, 10 bytes read at position 262140 take
    // 4 bytes from the end of block 0 and 6 from the start of block 1.
    for (int done = 0; done < n;) {
        const int64_t at = FPosition + done;
        const int64_t inBlock = at % kBlockSize;
        const int part = int(std::min<int64_t>(n - done, kBlockSize - inBlock));
        std::memcpy(out + done, FBlocks[size_t(at / kBlockSize)].get() + inBlock, size_t(part));
        done += part;
    }
    FPosition += n;
    return n;
}

int TMemoryStream::Write(const void *buffer, int count)
{
    if (count <= 0)
        return 0;
    const int64_t end = FPosition + count;
    // Blocks are added until they cover the new end. They come uninitialised, so every byte below
    // FSize must have been written or zeroed before a read can reach it.
    while (int64_t(FBlocks.size()) * kBlockSize < end)
        FBlocks.push_back(std::make_unique_for_overwrite<uint8_t[]>(size_t(kBlockSize)));
    // A write past the end leaves zeros in between.
    for (int64_t at = FSize; at < FPosition;) {
        const int64_t inBlock = at % kBlockSize;
        const int64_t part = std::min(FPosition - at, kBlockSize - inBlock);
        std::memset(FBlocks[size_t(at / kBlockSize)].get() + inBlock, 0, size_t(part));
        at += part;
    }
    const auto *in = static_cast<const uint8_t *>(buffer);
    for (int done = 0; done < count;) {
        const int64_t at = FPosition + done;
        const int64_t inBlock = at % kBlockSize;
        const int part = int(std::min<int64_t>(count - done, kBlockSize - inBlock));
        std::memcpy(FBlocks[size_t(at / kBlockSize)].get() + inBlock, in + done, size_t(part));
        done += part;
    }
    // The position ends after the written bytes; the size grows only when the write reached past
    // the old end.
    FPosition = end;
    FSize = std::max(FSize, end);
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin)
{
    int64_t to = offset;
    if (origin == TSeekOrigin::soCurrent)
        to += FPosition;
    else if (origin == TSeekOrigin::soEnd)
        to += FSize;
    // A target before the start is refused and leaves the position unchanged. A target past the
    // end is accepted, and a later write fills the gap with zeros.
    if (to < 0)
        return -1;
    FPosition = to;
    return to;
}

// ---- File ----

TFileStream::TFileStream(const std::string &fileName, TFileMode mode) : FFileName(fileName)
{
    // Only fmCreate adds O_CREAT, the one case in which the 0644 mode below is used. O_CLOEXEC
    // keeps the descriptor out of child processes.
    int flags = O_CLOEXEC;
    switch (mode) {
    case TFileMode::fmOpenRead:
        flags |= O_RDONLY;
        break;
    case TFileMode::fmOpenReadWrite:
        flags |= O_RDWR;
        break;
    case TFileMode::fmCreate:
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        break;
    }
    FHandle = ::open(fileName.c_str(), flags, 0644);
    if (FHandle < 0)
        throw std::runtime_error("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
}

TFileStream::~TFileStream()
{
    if (FHandle >= 0)
        ::close(FHandle);
}

int TFileStream::Read(void *buffer, int count)
{
    int done = 0;
    // The loop runs because read may return fewer bytes than asked. EINTR is retried, and an error
    // after some bytes returns the bytes already read, so the caller still gets them.
    while (done < count) {
        const ssize_t n = ::read(FHandle, static_cast<char *>(buffer) + done, size_t(count - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return done > 0 ? done : AVERROR(errno);
        }
        if (n == 0)
            break;
        done += int(n);
    }
    return done;
}

int TFileStream::Write(const void *buffer, int count)
{
    int done = 0;
    // A short write continues from where it stopped; only a failure other than EINTR ends the
    // loop, by throwing.
    while (done < count) {
        const ssize_t n =
            ::write(FHandle, static_cast<const char *>(buffer) + done, size_t(count - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("Cannot write file \"" + FFileName + "\". " +
                                     std::strerror(errno));
        }
        done += int(n);
    }
    return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin)
{
    // The three origins map one to one onto lseek's whence values; any failure becomes -1 instead
    // of an errno.
    const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
                       : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                          : SEEK_END;
    const off_t r = ::lseek(FHandle, off_t(offset), whence);
    return r < 0 ? -1 : int64_t(r);
}

} // namespace avplayer
