#pragma once
// The player's own stream classes: a small seekable byte stream with a memory and a file
// implementation. Every stream enters the registry of live streams when it is made and leaves it
// when it is freed, so that a "stream:" URL can name it by number (AVStreams.h).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace avplayer {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
public:
    TStream();
    virtual ~TStream();
    TStream(const TStream &) = delete;
    TStream &operator=(const TStream &) = delete;

    // Up to count bytes into buffer: the count read (0 at the end) or a negative FFmpeg error.
    virtual int Read(void *buffer, int count) = 0;
    // count bytes from buffer: the count written. Throws when the stream cannot be written.
    virtual int Write(const void *buffer, int count) = 0;
    // The new position, or a negative value when the stream cannot go there.
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
    virtual int64_t Size();

    int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(int64_t position) { Seek(position, TSeekOrigin::soBeginning); }
};

// Bytes in memory; writes at the position grow the stream. Kept in blocks, so that growing never
// moves what is already there.
class TMemoryStream : public TStream {
public:
    int Read(void *buffer, int count) override;
    int Write(const void *buffer, int count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return FSize; }

protected:
    // The position and size without a virtual call (for derived classes that lock around them).
    int64_t MemoryPosition() const { return FPosition; }
    int64_t MemorySize() const { return FSize; }

private:
    static constexpr int64_t kBlockSize = 256 * 1024;
    std::vector<std::unique_ptr<uint8_t[]>> FBlocks;
    int64_t FSize = 0;
    int64_t FPosition = 0;
};

enum class TFileMode { fmOpenRead, fmOpenReadWrite, fmCreate };

// A file. Throws "Cannot open file "<name>". <reason>" when it cannot be opened or created.
class TFileStream : public TStream {
public:
    TFileStream(const std::string &fileName, TFileMode mode);
    ~TFileStream() override;

    // Reads until count bytes or the end of the file.
    int Read(void *buffer, int count) override;
    int Write(const void *buffer, int count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;

    const std::string &FileName() const { return FFileName; }

private:
    std::string FFileName;
    int FHandle = -1;
};

} // namespace avplayer
