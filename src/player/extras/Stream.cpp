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
    TLiveObjects<TStream>::Add(this);
}

TStream::~TStream()
{
    TLiveObjects<TStream>::Remove(this);
}

int64_t TStream::Size()
{
    const int64_t position = Position();
    const int64_t size = Seek(0, TSeekOrigin::soEnd);
    Seek(position, TSeekOrigin::soBeginning);
    return size;
}

// ---- Memory ----

int TMemoryStream::Read(void *buffer, int count)
{
    const int64_t left = int64_t(FData.size()) - FPosition;
    if (count <= 0 || left <= 0)
        return 0;
    const int n = int(std::min<int64_t>(count, left));
    std::memcpy(buffer, FData.data() + FPosition, size_t(n));
    FPosition += n;
    return n;
}

int TMemoryStream::Write(const void *buffer, int count)
{
    if (count <= 0)
        return 0;
    const size_t end = size_t(FPosition) + size_t(count);
    if (end > FData.size()) {
        if (end > FData.capacity())
            FData.reserve(std::max(end, FData.capacity() * 2));
        FData.resize(end);
    }
    std::memcpy(FData.data() + FPosition, buffer, size_t(count));
    FPosition = int64_t(end);
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin)
{
    int64_t to = offset;
    if (origin == TSeekOrigin::soCurrent)
        to += FPosition;
    else if (origin == TSeekOrigin::soEnd)
        to += int64_t(FData.size());
    if (to < 0)
        return -1;
    FPosition = to;
    return to;
}

// ---- File ----

TFileStream::TFileStream(const std::string &fileName, TFileMode mode) : FFileName(fileName)
{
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
    const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
                       : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                          : SEEK_END;
    const off_t r = ::lseek(FHandle, off_t(offset), whence);
    return r < 0 ? -1 : int64_t(r);
}

} // namespace avplayer
