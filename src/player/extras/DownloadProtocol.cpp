// The "download:" byte source.
#include "player/extras/DownloadProtocol.h"

#include "player/extras/ExtrasCommon.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace avplayer {

namespace {

// Guards the one path shared by every download source, which the application may set while another
// thread opens a source.
std::mutex gNameLock;
std::string &downloadFileName()
{
    // A function-local static, built on first use.
    static std::string name;
    return name;
}

class TDownloadSource final : public IAVByteSource {
public:
    // The path is copied once here: a later SetDownloadFileName does not redirect a source that is
    // already open.
    explicit TDownloadSource(const TByteSourceOpen &open) : FName(DownloadFileName())
    {
        if (FName.empty())
            throw std::runtime_error("No download file name is set");
        // O_TRUNC empties an existing file, and this happens before the inner URL is opened.
        FFile = ::open(FName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (FFile < 0)
            throw std::runtime_error("Cannot create file \"" + FName + "\". " +
                                     std::strerror(errno));
        // If the inner open throws, the descriptor is closed and the exception passes on, leaving
        // the created, empty file behind.
        try {
            // substr(9) drops the nine characters of "download:", leaving the inner URL.
            FInner = OpenByteSource(open.WithUrl(open.url.substr(9)));
        } catch (...) {
            ::close(FFile);
            throw;
        }
    }
    ~TDownloadSource() override { ::close(FFile); }

    int Read(uint8_t *buf, int size) override
    {
        // Once a write has failed, every later read returns the same error instead of reading on.
        if (FWriteError != 0)
            return FWriteError; // the copy has a hole: reading on would hide it
        const int n = FInner->Read(buf, size);
        // Only a positive count is written; 0, AVERROR_EOF and inner errors pass through
        // untouched.
        if (n > 0 && !WriteAll(buf, n))
            return FWriteError;
        return n;
    }
    int64_t Seek(int64_t pos, int whence) override { return FInner->Seek(pos, whence); }
    bool Seekable() const override { return FInner->Seekable(); }

private:
    bool WriteAll(const uint8_t *buf, int size)
    {
        while (size > 0) {
            // A short write loops for the rest; EINTR retries the same bytes.
            const ssize_t w = ::write(FFile, buf, size_t(size));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                // write returning 0 sets no errno, so that case is reported as EIO.
                const int err = w < 0 ? errno : EIO;
                FWriteError = AVERROR(err);
                ReportSourceError(("Cannot write the download file \"" + FName + "\". " +
                                   std::strerror(err))
                                      .c_str());
                return false;
            }
            buf += w;
            size -= int(w);
        }
        return true;
    }

    std::string FName;
    int FFile = -1;
    std::unique_ptr<IAVByteSource> FInner;
    int FWriteError = 0;
};

} // namespace

std::string DownloadFileName()
{
    std::lock_guard lock(gNameLock);
    return downloadFileName();
}

void SetDownloadFileName(const std::string &path)
{
    std::lock_guard lock(gNameLock);
    downloadFileName() = path;
}

std::unique_ptr<IAVByteSource> OpenDownloadSource(const TByteSourceOpen &open)
{
    return std::make_unique<TDownloadSource>(open);
}

} // namespace avplayer
