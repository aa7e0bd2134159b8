#pragma once
// Streams meant to be played through a "stream:" URL: a memory stream that a producer fills
// while the player reads it, and AES-128 decrypting streams over a file or over any URL.
// GetStreamFromURL resolves the number in a "stream:" URL to a live stream object.
#include "player/AVInput.h"
#include "player/extras/Stream.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct AVAES;

namespace avplayer {

// A memory stream filled by a producer thread while a reader reads it. A read that finds no
// unread data waits up to WaitTimeout milliseconds for some (on a condition variable: a write or
// EOF wakes it at once) and then answers AVERROR(EAGAIN). With Retry set, the twelfth empty read
// in a row reports the end instead; any read that returns data starts the count again. EOF says
// that no more data will be written: reads deliver what is left and then report the end. Bytes
// already read are kept until the stream is freed.
class TAVAsyncStream : public TMemoryStream {
public:
    TAVAsyncStream() = default;

    int Read(void *buffer, int count) override;
    // As Read; the wait for data also ends, with AVERROR_EXIT, when interrupted() holds (checked
    // at least every 10 ms).
    int ReadWaiting(void *buffer, int count, const std::function<bool()> &interrupted);
    // Appends at the end; the read position stays.
    int Write(const void *buffer, int count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override;

    bool IsEOF() const;
    void SetEOF(bool value);
    bool Retry() const { return FRetry; }
    void SetRetry(bool value) { FRetry = value; }
    int WaitTimeout() const { return FWaitTimeout; }
    void SetWaitTimeout(int ms) { FWaitTimeout = ms; }

private:
    mutable std::mutex FMutex;
    std::condition_variable FDataCome;
    bool FEOF = false;
    std::atomic<int> FWaitTimeout{100};
    int FRetryCount = 0;
    std::atomic<bool> FRetry{true};
};

// The decrypting side of the AES-128 media format (AESKey.h) for one key.
class TAESDecryptor {
public:
    // Throws std::invalid_argument for a key that is not 16 bytes long.
    explicit TAESDecryptor(std::string_view key);
    ~TAESDecryptor();
    TAESDecryptor(const TAESDecryptor &) = delete;
    TAESDecryptor &operator=(const TAESDecryptor &) = delete;
    // Decrypts the whole 16-byte blocks of data in place; a shorter tail stays as it is.
    void DecryptBlocks(uint8_t *data, size_t size);

private:
    AVAES *FPaes = nullptr;
};

// A file in the AES-128 media format, decrypted as it is read in 256-byte chunks. A read that
// starts inside a chunk and asks for less than the rest of the data may return fewer bytes than
// asked, and no read returns more than 1 MiB; read again for the rest. A read's work is bounded
// by the data left, whatever the count.
class TAVAESStream : public TFileStream {
public:
    // Throws when the file cannot be opened or the key is not 16 bytes long.
    TAVAESStream(const std::string &fileName, TFileMode mode, std::string_view key);

    int Read(void *buffer, int count) override;
    // Throws "no write support".
    int Write(const void *buffer, int count) override;
    virtual void Decrypt() {}
    // Throws "no encrypt support".
    virtual void Encrypt();

private:
    TAESDecryptor FAes;
    std::vector<uint8_t> FBuffer;
};

// The AES-128 media format over any URL the player can open (http:, file:, buffer:…). The URL
// is opened when a "stream:" URL naming this object is opened and closed with it; in between it
// reads and seeks there. Reads return as TAVAESStream's do; one stream is open through one
// "stream:" URL at a time.
class TAVAESNetStream : public TStream {
public:
    // Opens nothing. Throws when the key is not 16 bytes long.
    TAVAESNetStream(const std::string &url, std::string_view key);

    const std::string &Url() const { return FUrl; }
    // The opened URL, or nullptr after it is closed; set by the "stream:" source.
    void SetHandle(IAVByteSource *handle) { FHandle = handle; }
    IAVByteSource *Handle() const { return FHandle; }
    // Set by the "stream:" source from before its inner URL is opened until it is closed; false
    // when the stream was open already.
    bool MarkOpen() { return !FOpen.exchange(true); }
    void MarkClosed() { FOpen = false; }

    int Read(void *buffer, int count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override;
    // Throws "no write support".
    int Write(const void *buffer, int count) override;
    virtual void Decrypt() {}
    // Throws "no encrypt support".
    virtual void Encrypt();

private:
    IAVByteSource *FHandle = nullptr;
    std::atomic<bool> FOpen{false};
    std::string FUrl;
    TAESDecryptor FAes;
    std::vector<uint8_t> FBuffer;
};

// The live stream object a "stream:" URL names: "stream:" + its number in decimal, optionally
// followed by an extension (".mp4"). Throws "'<text>' is not a valid integer value" for text
// that is not a number, and "No stream object has the number <n>" for a number that names no
// live stream.
TStream *GetStreamFromURL(const std::string &url);

} // namespace avplayer
