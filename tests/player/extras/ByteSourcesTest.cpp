// The byte sources behind "stream:", "buffer:" and "download:" and the stream classes, read
// directly as the player's input reads them.
#include "player/AVLib.h"
#include "player/extras/AESKey.h"
#include "player/extras/AVStreams.h"
#include "player/extras/DownloadProtocol.h"
#include "player/extras/ExtrasCommon.h"

#include "ByteSourceSupport.h"
#include "HttpTestServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace avplayer;
using namespace bytesources;
using Clock = std::chrono::steady_clock;

namespace {

long long MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class ByteSources : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        LoadAVLib();
        RegisterScripted();
    }
    static std::unique_ptr<IAVByteSource> Open(const std::string &url, const std::string &whitelist = {})
    {
        TByteSourceOpen open;
        open.url = url;
        open.whitelist = whitelist;
        return OpenByteSource(open);
    }
    static std::string OpenError(const std::string &url, const std::string &whitelist = {})
    {
        try {
            Open(url, whitelist);
        } catch (const std::exception &e) {
            return e.what();
        }
        return {};
    }
};

TEST_F(ByteSources, MemoryStreamKeepsItsBytesInOrder)
{
    const std::string data = RandomBytes(700000, 9); // several storage blocks
    TMemoryStream m;
    for (size_t at = 0; at < data.size(); at += 7001)
        ASSERT_EQ(m.Write(data.data() + at, int(std::min<size_t>(7001, data.size() - at))),
                  int(std::min<size_t>(7001, data.size() - at)));
    EXPECT_EQ(m.Size(), 700000);
    m.SetPosition(0);
    std::string back(data.size(), '\0');
    for (size_t at = 0; at < back.size();)
        at += size_t(m.Read(back.data() + at, 65536));
    EXPECT_TRUE(back == data);
    // Overwriting in the middle, and writing past the end (zeros in between).
    m.SetPosition(262140);
    m.Write("ABCDEFGH", 8);
    m.SetPosition(700010);
    m.Write("Z", 1);
    EXPECT_EQ(m.Size(), 700011);
    std::string mid(8, '\0'), tail(11, '\1');
    m.SetPosition(262140);
    EXPECT_EQ(m.Read(mid.data(), 8), 8);
    EXPECT_EQ(mid, "ABCDEFGH");
    m.SetPosition(700000);
    EXPECT_EQ(m.Read(tail.data(), 100), 11);
    EXPECT_EQ(tail, std::string(10, '\0') + "Z");
    EXPECT_EQ(m.Read(tail.data(), 1), 0);
}

// ---- TAVAsyncStream ----

TEST_F(ByteSources, AsyncStreamWaitsOnItsDataWithoutHoldingUpTheProducer)
{
    TAVAsyncStream s;
    s.SetWaitTimeout(3000);
    char buf[16] = {};
    std::atomic<long long> writeMs{-1};
    const auto start = Clock::now();
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto w = Clock::now();
        s.Write("abc", 3);
        writeMs = MsSince(w);
    });
    // The read returns as soon as the data is there, not after WaitTimeout.
    EXPECT_EQ(s.Read(buf, sizeof buf), 3);
    EXPECT_LT(MsSince(start), 1500);
    producer.join();
    EXPECT_LT(writeMs.load(), 500); // the producer did not wait for the reader's sleep
    EXPECT_EQ(std::string(buf, 3), "abc");

    // No data: AVERROR(EAGAIN) after WaitTimeout.
    s.SetWaitTimeout(150);
    const auto t = Clock::now();
    EXPECT_EQ(s.Read(buf, sizeof buf), AVERROR(EAGAIN));
    EXPECT_GE(MsSince(t), 140);

    // EOF wakes a waiting reader at once.
    s.SetWaitTimeout(5000);
    std::thread ender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s.SetEOF(true);
    });
    const auto e = Clock::now();
    EXPECT_EQ(s.Read(buf, sizeof buf), AVERROR_EOF);
    EXPECT_LT(MsSince(e), 2000);
    ender.join();
}

// EOF says no more data will be written: what is left is still read, then the end comes at
// once, without a wait and without Retry; a read at an earlier position still has its data.
TEST_F(ByteSources, AsyncStreamDeliversWhatIsLeftAfterEof)
{
    for (const bool retry : {true, false}) {
        SCOPED_TRACE(retry ? "Retry" : "no Retry");
        TAVAsyncStream s;
        s.SetRetry(retry);
        s.SetWaitTimeout(5000);
        s.Write("0123456789", 10);
        char buf[8];
        EXPECT_EQ(s.Read(buf, 4), 4);
        s.SetEOF(true);
        EXPECT_EQ(s.Read(buf, 4), 4);
        EXPECT_EQ(std::string(buf, 4), "4567");
        EXPECT_EQ(s.Read(buf, 8), 2);
        EXPECT_EQ(std::string(buf, 2), "89");
        const auto t = Clock::now();
        EXPECT_EQ(s.Read(buf, 8), AVERROR_EOF);
        EXPECT_EQ(s.Read(buf, 8), AVERROR_EOF);
        EXPECT_LT(MsSince(t), 1000);
        s.SetPosition(3);
        EXPECT_EQ(s.Read(buf, 8), 7);
        EXPECT_EQ(std::string(buf, 7), "3456789");
        EXPECT_EQ(s.Size(), 10);
    }
}

TEST_F(ByteSources, AsyncStreamRetryCountsOnlyConsecutiveEmptyReads)
{
    TAVAsyncStream s;
    s.SetWaitTimeout(0);
    char buf[8];
    // A late piece after eleven empty reads keeps the stream alive, eleven more times.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 11; ++i)
            ASSERT_EQ(s.Read(buf, 8), AVERROR(EAGAIN)) << "round " << round << " read " << i;
        s.Write("x", 1);
        ASSERT_EQ(s.Read(buf, 8), 1);
    }
    // Twelve in a row end it.
    for (int i = 0; i < 11; ++i)
        ASSERT_EQ(s.Read(buf, 8), AVERROR(EAGAIN));
    EXPECT_EQ(s.Read(buf, 8), AVERROR_EOF);

    // Without Retry it asks again for as long as nothing comes.
    TAVAsyncStream patient;
    patient.SetWaitTimeout(0);
    patient.SetRetry(false);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(patient.Read(buf, 8), AVERROR(EAGAIN));
    patient.SetEOF(true);
    EXPECT_EQ(patient.Read(buf, 8), AVERROR_EOF);
}

TEST_F(ByteSources, AsyncStreamWaitEndsWhenInterrupted)
{
    TAVAsyncStream s;
    s.SetWaitTimeout(10000);
    std::atomic<bool> stop{false};
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = true;
    });
    char buf[8];
    const auto t = Clock::now();
    EXPECT_EQ(s.ReadWaiting(buf, 8, [&] { return stop.load(); }), AVERROR_EXIT);
    EXPECT_LT(MsSince(t), 1000);
    closer.join();
}

TEST_F(ByteSources, StreamSourceOfAGrowingStreamHasNoSizeYet)
{
    TAVAsyncStream s;
    s.Write("0123456789", 10);
    auto src = Open("stream:" + ObjectNumber(&s));
    EXPECT_EQ(src->Seek(0, AVSEEK_SIZE), -1);
    EXPECT_EQ(src->Seek(0, SEEK_END), -1);
    EXPECT_EQ(src->Seek(11, SEEK_SET), -1);
    EXPECT_EQ(src->Seek(10, SEEK_SET), 10); // exactly the current size
    EXPECT_EQ(src->Seek(4, SEEK_SET), 4);
    uint8_t buf[16];
    EXPECT_EQ(src->Read(buf, 16), 6);

    // An ordinary stream is rewound by the open and knows its size.
    TMemoryStream m;
    m.Write("abcdef", 6);
    auto msrc = Open("stream:" + ObjectNumber(&m) + ".mp4");
    EXPECT_EQ(msrc->Seek(0, AVSEEK_SIZE), 6);
    EXPECT_EQ(msrc->Read(buf, 16), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 6), "abcdef");
    EXPECT_EQ(msrc->Read(buf, 16), AVERROR_EOF);
}

// ---- Names in URLs ----

TEST_F(ByteSources, StreamNumbersResolveOnlyToLiveStreams)
{
    TMemoryStream live;
    const std::string n = ObjectNumber(&live);
    EXPECT_EQ(GetStreamFromURL("stream:" + n), &live);
    EXPECT_EQ(GetStreamFromURL("stream:" + n + ".mp4"), &live);

    std::string freedNumber;
    {
        TMemoryStream gone;
        freedNumber = ObjectNumber(&gone);
    }
    struct Case {
        std::string url;
        std::string error;
    };
    const Case cases[] = {
        {"stream:12345", "No stream object has the number 12345"},
        {"stream:" + freedNumber, "No stream object has the number " + freedNumber},
        {"stream:abc", "'abc' is not a valid integer value"},
        {"stream:-5", "'-5' is not a valid integer value"},
        {"stream:0x10", "'0x10' is not a valid integer value"},
        {"stream:", "'' is not a valid integer value"},
        {"stream:99999999999999999999999", "'99999999999999999999999' is not a valid integer value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(OpenError(c.url), c.error);
    }
}

// ---- AES ----

class AESFiles : public ByteSources {
protected:
    void SetUp() override
    {
        plain = RandomBytes(1000);
        plainPath = WriteFile("plain.bin", plain);
        encPath = Encrypt(plainPath);
        enc = ReadFile(encPath);
        ASSERT_EQ(enc.size(), 1000u);
    }
    std::string plain, plainPath, encPath, enc;
};

TEST_F(AESFiles, BlocksAreEncryptedAndTheShortTailIsPlain)
{
    EXPECT_NE(enc.substr(0, 992), plain.substr(0, 992));
    for (int b = 0; b < 62; ++b) // no block left as it was
        EXPECT_NE(enc.substr(size_t(b) * 16, 16), plain.substr(size_t(b) * 16, 16)) << b;
    EXPECT_EQ(enc.substr(992), plain.substr(992));
    // Blocks are independent: equal plain blocks give equal encrypted blocks.
    const std::string twice = std::string(16, 'A') + std::string(16, 'A');
    const std::string e = ReadFile(Encrypt(WriteFile("twice.bin", twice)));
    EXPECT_EQ(e.substr(0, 16), e.substr(16, 16));
}

TEST_F(AESFiles, ReadsFollowTheChunkTable)
{
    TAVAESStream s(encPath, TFileMode::fmOpenRead, kKey);
    struct Case {
        int64_t pos;
        int count;
        int expected;
    };
    const Case cases[] = {
        {0, 1000, 1000}, {0, 4096, 1000}, {200, 100, 56}, {250, 300, 262}, {256, 256, 256},
        {768, 256, 232},  {990, 100, 10},   {1000, 100, 0}, {1200, 10, 0},  {7, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.pos) + "+" + std::to_string(c.count));
        s.SetPosition(c.pos);
        std::string buf(size_t(c.count), '\0');
        const int n = s.Read(buf.data(), c.count);
        ASSERT_EQ(n, c.expected);
        EXPECT_EQ(buf.substr(0, size_t(n)), plain.substr(size_t(std::min<int64_t>(c.pos, 1000)), size_t(n)));
        EXPECT_EQ(s.Position(), c.pos + n);
    }
    char b;
    EXPECT_THROW(s.Write(&b, 1), std::runtime_error);
    EXPECT_THROW(s.Encrypt(), std::runtime_error);
}

TEST_F(AESFiles, DecryptsTheStandardTestVector)
{
    // AES-128 with key 000102..0f turns 00112233..ff into 69c4e0d8..c55a. The key text is
    // chosen so that the key transformation yields that key.
    std::string keyText(16, '\0');
    for (int i = 0; i < 16; ++i)
        keyText[size_t(i)] = char(uint8_t(uint8_t(i ^ AESKeyMask) - AESKeyAddend));
    const auto prepared = PrepareAESKey(keyText);
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(prepared[size_t(i)], i);
    const uint8_t cipher[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    const std::string path =
        WriteFile("vector.bin", std::string(reinterpret_cast<const char *>(cipher), 16) + "xyz");
    TAVAESStream s(path, TFileMode::fmOpenRead, keyText);
    uint8_t out[19] = {};
    ASSERT_EQ(s.Read(out, 19), 19);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(out[i], uint8_t(i * 0x11)) << i;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out) + 16, 3), "xyz");
}

TEST_F(AESFiles, KeyMustBeSixteenBytes)
{
    for (const std::string key : {"", "short", "seventeen-bytes!!", "ünicode-16-chars"}) {
        SCOPED_TRACE(key);
        try {
            TAVAESStream s(encPath, TFileMode::fmOpenRead, key);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(std::string(e.what()),
                      "The AES key must be 16 bytes long, not " + std::to_string(key.size()));
        }
        EXPECT_THROW(TAVAESNetStream("file:" + encPath, key), std::invalid_argument);
    }
}

// The net stream over an inner URL that ends or fails in the middle of a chunk.
TEST_F(AESFiles, NetStreamShortReadReturnsItsBytes)
{
    struct Case {
        const char *what;
        long errorAt;
        int first;      // the first read's result
        int second;     // the next read's result
    };
    const Case cases[] = {
        {"inner ends", -1, 1000, 0},
        {"inner fails at 1000", 1000, 992, AVERROR(EIO)},
        {"inner fails at 300", 300, 288, AVERROR(EIO)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Script script;
        script.bytes = enc;
        script.errorAt = c.errorAt;
        Scripts()["aes"] = script;
        TAVAESNetStream net("scripted:aes", kKey);
        auto src = Open("stream:" + ObjectNumber(&net));
        ASSERT_NE(net.Handle(), nullptr);
        std::string buf(4096, '\0');
        const int n = src->Read(reinterpret_cast<uint8_t *>(buf.data()), 4096);
        ASSERT_EQ(n, c.first);
        EXPECT_EQ(buf.substr(0, size_t(n)), plain.substr(0, size_t(n)));
        const int m = src->Read(reinterpret_cast<uint8_t *>(buf.data()), 4096);
        EXPECT_EQ(m, c.second == 0 ? AVERROR_EOF : c.second);
        src.reset();
        EXPECT_EQ(net.Handle(), nullptr); // the inner URL closed with the input
    }
}

TEST_F(AESFiles, NetStreamOverAFileReadsLikeTheFileStream)
{
    TAVAESNetStream net("file:" + encPath, kKey);
    auto src = Open("stream:" + ObjectNumber(&net));
    EXPECT_EQ(src->Seek(0, AVSEEK_SIZE), 1000);
    EXPECT_EQ(ReadAll(*src, 100), plain); // unaligned reads throughout
    EXPECT_EQ(src->Seek(200, SEEK_SET), 200);
    uint8_t buf[100];
    EXPECT_EQ(src->Read(buf, 100), 56);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 56), plain.substr(200, 56));
    // One input at a time.
    EXPECT_EQ(OpenError("stream:" + ObjectNumber(&net)),
              "The stream object " + ObjectNumber(&net) + " is already open");
}

// ---- Seeks and reads against a model ----

// A server that answers Range requests (206 from the asked offset, 416 past the end), or one
// that always sends the whole body (200), as simple servers do.
void ServeBytes(testhttp::HttpServer &server, const std::string &path, const std::string &body,
                bool ranges)
{
    server.setHandler([=](const testhttp::Request &request) {
        if (request.target != path)
            return testhttp::Answer::NotFound();
        const std::optional<std::string> range = request.header("range");
        if (!ranges || !range || range->rfind("bytes=", 0) != 0) {
            testhttp::Answer a = testhttp::Answer::Ok(body);
            if (ranges)
                a.headers.emplace_back("Accept-Ranges", "bytes");
            return a;
        }
        const size_t from = std::stoul(range->substr(6));
        const std::string total = std::to_string(body.size());
        if (from >= body.size()) {
            testhttp::Answer a;
            a.status = 416;
            a.reason = "Range Not Satisfiable";
            a.headers.emplace_back("Content-Range", "bytes */" + total);
            return a;
        }
        testhttp::Answer a = testhttp::Answer::Ok(body.substr(from));
        a.status = 206;
        a.reason = "Partial Content";
        a.headers.emplace_back("Accept-Ranges", "bytes");
        a.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(body.size() - 1) + "/" + total);
        return a;
    });
}

// Every source, whatever it refuses, keeps its position consistent with the bytes it returns:
// a seek that succeeds lands where it was asked to, one that fails leaves the position where it
// was, a read returns the bytes at the position (the file read with std::ifstream, encrypted
// with the aescrypt tool for the AES streams) and an empty read moves nothing.
TEST_F(ByteSources, SeeksAndReadsFollowTheModel)
{
    const std::string plainPath = WriteFile("model.bin", RandomBytes(70000, 21));
    const std::string plain = ReadFile(plainPath);
    const int64_t size = int64_t(plain.size());
    const std::string encPath = Encrypt(plainPath);
    testhttp::HttpServer ranged, whole;
    ServeBytes(ranged, "/model.aes", ReadFile(encPath), true);
    ServeBytes(whole, "/model.aes", ReadFile(encPath), false);
    testhttp::HttpServer rangedPlain, wholePlain;
    ServeBytes(rangedPlain, "/model.bin", plain, true);
    ServeBytes(wholePlain, "/model.bin", plain, false);
    TAVAESNetStream aesFile("file:" + encPath, kKey);
    TAVAESNetStream aesHttp(ranged.url("/model.aes"), kKey);
    TAVAESNetStream aesWhole(whole.url("/model.aes"), kKey);
    TAVAESNetStream aesBuffered("buffer:" + ranged.url("/model.aes"), kKey);
    // Streams of the application, which may be sought past their end.
    TMemoryStream memory, encMemory;
    memory.Write(plain.data(), int(plain.size()));
    const std::string enc = ReadFile(encPath);
    encMemory.Write(enc.data(), int(enc.size()));
    TAVAESNetStream aesMemory("stream:" + ObjectNumber(&encMemory), kKey);
    struct Source {
        const char *what;
        std::string url;
        bool seekable; // every seek inside the data succeeds
    };
    const Source sources[] = {
        {"file", plainPath, true},
        {"file: URL", "file:" + plainPath, true},
        {"buffered file", "buffer:" + plainPath, true},
        {"HTTP with Range", rangedPlain.url("/model.bin"), true},
        {"HTTP without Range", wholePlain.url("/model.bin"), false},
        {"buffered HTTP", "buffer:" + rangedPlain.url("/model.bin"), true},
        {"AES over a file", "stream:" + ObjectNumber(&aesFile), true},
        {"AES over HTTP", "stream:" + ObjectNumber(&aesHttp), true},
        {"AES over HTTP without Range", "stream:" + ObjectNumber(&aesWhole), false},
        {"AES over buffered HTTP", "stream:" + ObjectNumber(&aesBuffered), true},
        {"memory stream", "stream:" + ObjectNumber(&memory), true},
        {"AES over a memory stream", "stream:" + ObjectNumber(&aesMemory), true},
    };
    enum Op { Set, Cur, End, Read };
    struct Step {
        Op op;
        int64_t arg;
    };
    const Step steps[] = {
        {Set, 20480}, {Read, 100},  {Set, size + 100}, {Read, 100}, {Set, size + 100},
        {Read, 10},   {Set, size},  {Read, 10},        {Set, 5},    {Read, 3000},
        {Cur, 40000}, {Read, 700},  {End, 100},        {Read, 50},  {End, -300},
        {Read, 1000}, {Read, 1000}, {Set, -1},         {Cur, -1000000}, {Read, 256},
        {Set, 1000},  {Cur, 70000}, {Read, 4096},      {Set, 69999}, {Read, 4096},
    };
    // One source's failure ends its own run only.
    const auto run = [&](const Source &src) {
        auto in = Open(src.url);
        int64_t pos = 0;
        for (size_t i = 0; i < std::size(steps); ++i) {
            const Step &st = steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            if (st.op == Read) {
                std::string buf(size_t(st.arg), '\0');
                const int n = in->Read(reinterpret_cast<uint8_t *>(buf.data()), int(st.arg));
                if (n > 0) {
                    ASSERT_LE(n, st.arg);
                    ASSERT_LT(pos, size);
                    ASSERT_TRUE(buf.substr(0, size_t(n)) == plain.substr(size_t(pos), size_t(n)))
                        << n << " bytes at " << pos << " differ from the file's";
                    pos += n;
                } else {
                    EXPECT_GE(pos, size) << "a read inside the data returned " << n;
                }
            } else {
                const int whence = st.op == Set ? SEEK_SET : st.op == Cur ? SEEK_CUR : SEEK_END;
                const int64_t target = st.arg + (st.op == Cur ? pos : st.op == End ? size : 0);
                const int64_t r = in->Seek(st.arg, whence);
                if (r >= 0) {
                    EXPECT_EQ(r, target);
                    pos = r;
                } else {
                    EXPECT_FALSE(src.seekable && target >= 0 && target <= size)
                        << "a seek to " << target << " failed with " << r;
                }
            }
            ASSERT_EQ(in->Seek(0, SEEK_CUR), pos) << "the position after the step";
        }
    };
    for (const Source &src : sources) {
        SCOPED_TRACE(src.what);
        run(src);
    }
}

// ---- Reads of any count ----

// An AES read asks for at most what is left (or a fixed piece) whatever count says: checked in a
// child process whose address space allows little more than it already uses.
TEST_F(AESFiles, ReadsOfAnyCountAllocateLittle)
{
    const std::string small = RandomBytes(257, 9);
    const std::string smallEnc = Encrypt(WriteFile("small.bin", small));
    TAVAESStream file(smallEnc, TFileMode::fmOpenRead, kKey);
    TAVAESNetStream net("file:" + smallEnc, kKey);
    auto netSource = Open("stream:" + ObjectNumber(&net));
    struct Case {
        int count;
        int64_t pos;
        int expected;
    };
    const Case cases[] = {
        {INT_MAX, 0, 257},     {INT_MAX, 7, 250},     {INT_MAX - 255, 256, 1},
        {1 << 28, 0, 257},     {(1 << 28) + 1, 3, 254}, {1 << 30, 257, 0},
        {INT_MAX, 100000, 0},  {300, 0, 257},         {100, 200, 56},
    };
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const bool limitMemory = false; // the sanitizers' own mappings need the address space
#else
    const bool limitMemory = true;
#endif
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (limitMemory) {
            long pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (64u << 20);
            const rlimit r{limit, limit};
            if (setrlimit(RLIMIT_AS, &r) != 0)
                _exit(90);
        }
        std::vector<uint8_t> out(4096);
        int failures = 0;
        try {
            for (const Case &c : cases) {
                // The caller's buffer only needs room for what comes back.
                file.SetPosition(c.pos);
                if (file.Read(out.data(), c.count) != c.expected ||
                    std::memcmp(out.data(), small.data() + std::min<int64_t>(c.pos, 257),
                                size_t(c.expected)) != 0)
                    failures |= 1;
                // A seek past the end is refused: the end is as far as it goes.
                const int64_t at = std::min<int64_t>(c.pos, 257);
                if (netSource->Seek(at, SEEK_SET) != at)
                    failures |= 4;
                const int n = netSource->Read(out.data(), c.count);
                if ((c.expected > 0 ? n != c.expected : n != AVERROR_EOF) ||
                    std::memcmp(out.data(), small.data() + std::min<int64_t>(c.pos, 257),
                                size_t(c.expected)) != 0)
                    failures |= 2;
            }
        } catch (...) { // std::bad_alloc under the limit
            _exit(80);
        }
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died with signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "80: an allocation failed under the limit; 1: file stream, 2: net stream, 4: seek";
}

// ---- Net streams that name each other ----

TEST_F(AESFiles, NetStreamsNamingEachOtherAreRefused)
{
    // a reads "stream:<b>" and b reads "stream:<a>"; s reads "stream:<s>". a and s are built in
    // storage whose number is known before they exist.
    alignas(TAVAESNetStream) unsigned char aPlace[sizeof(TAVAESNetStream)];
    alignas(TAVAESNetStream) unsigned char sPlace[sizeof(TAVAESNetStream)];
    TAVAESNetStream b("stream:" + ObjectNumber(aPlace), kKey);
    auto *a = new (aPlace) TAVAESNetStream("stream:" + ObjectNumber(&b), kKey);
    auto *self = new (sPlace) TAVAESNetStream("stream:" + ObjectNumber(sPlace), kKey);
    struct Case {
        std::string opened;
        std::string refused; // the stream whose second open is refused
    };
    const Case cases[] = {
        {ObjectNumber(a), ObjectNumber(a)},
        // b, not a: the first failure took back every mark of its chain.
        {ObjectNumber(&b), ObjectNumber(&b)},
        {ObjectNumber(a), ObjectNumber(a)},
        {ObjectNumber(self), ObjectNumber(self)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("stream:" + c.opened);
        EXPECT_EQ(OpenError("stream:" + c.opened), "The stream object " + c.refused + " is already open");
        EXPECT_EQ(a->Handle(), nullptr);
        EXPECT_EQ(b.Handle(), nullptr);
    }
    a->~TAVAESNetStream();
    self->~TAVAESNetStream();

    // A stream whose inner URL is another, free stream opens through it (a file encrypted twice);
    // the inner one is then open, and a second open of it is refused.
    TAVAESNetStream inner("file:" + Encrypt(encPath), kKey);
    TAVAESNetStream outer("stream:" + ObjectNumber(&inner), kKey);
    auto src = Open("stream:" + ObjectNumber(&outer));
    EXPECT_NE(inner.Handle(), nullptr);
    EXPECT_EQ(OpenError("stream:" + ObjectNumber(&inner)),
              "The stream object " + ObjectNumber(&inner) + " is already open");
    EXPECT_EQ(ReadAll(*src, 100), plain);
    src.reset();
    EXPECT_EQ(inner.Handle(), nullptr);
    EXPECT_EQ(outer.Handle(), nullptr);
}

// ---- buffer: ----

TEST_F(ByteSources, BufferReadsFullPiecesUntilTheLast)
{
    const std::string data = RandomBytes(200000, 3);
    Script script;
    script.bytes = data;
    Scripts()["buffered"] = script;
    const std::string path = WriteFile("buffered.bin", data);
    const std::string utf8 = WriteFile("r\xC3\xB8dgr\xC3\xB8d.bin", data); // URLs are UTF-8
    for (const std::string &inner :
         std::vector<std::string>{"scripted:buffered", "file:" + path, path, utf8}) {
        SCOPED_TRACE(inner);
        auto src = Open("buffer:" + inner);
        EXPECT_EQ(src->BufferSize(), 65536);
        std::vector<int> sizes;
        EXPECT_EQ(ReadAll(*src, 65536, &sizes), data);
        EXPECT_EQ(sizes, (std::vector<int>{65536, 65536, 65536, 200000 - 3 * 65536, AVERROR_EOF}));
    }
}

TEST_F(ByteSources, BufferInnerErrorDropsThatCallsBytes)
{
    Script script;
    script.bytes = RandomBytes(200000, 4);
    script.errorAt = 100000;
    Scripts()["failing"] = script;
    auto src = Open("buffer:scripted:failing");
    std::vector<int> sizes;
    int last = 0;
    EXPECT_EQ(ReadAll(*src, 65536, &sizes, &last), script.bytes.substr(0, 65536));
    EXPECT_EQ(last, AVERROR(EIO));
}

// ---- download: ----

TEST_F(ByteSources, DownloadCopiesWhatIsRead)
{
    const std::string data = RandomBytes(150000, 5);
    const std::string path = WriteFile("source.bin", data);
    const std::string copy = testenv::makeDir("dl") + "/copy.bin";
    SetDownloadFileName(copy);
    Script script;
    script.bytes = data;
    Scripts()["dl"] = script;
    for (const std::string &inner : std::vector<std::string>{path, "scripted:dl", "buffer:scripted:dl"}) {
        SCOPED_TRACE(inner);
        auto src = Open("download:" + inner);
        EXPECT_EQ(ReadAll(*src, 5000), data);
        src.reset();
        EXPECT_EQ(ReadFile(copy), data);
    }
}

TEST_F(ByteSources, DownloadFailures)
{
    const std::string dir = testenv::makeDir("dlfail");
    const std::string copy = dir + "/copy.bin";
    {
        std::ofstream old(copy);
        old << "an older download";
    }
    SetDownloadFileName(copy);
    // The inner open fails: the file has been emptied already.
    const std::string error = OpenError("download:" + dir + "/missing.mp4");
    EXPECT_EQ(error.rfind("Can not open " + dir + "/missing.mp4: ", 0), 0u) << error;
    EXPECT_TRUE(std::ifstream(copy).good());
    EXPECT_EQ(ReadFile(copy), "");

    // No name, or one that cannot be created.
    SetDownloadFileName("");
    EXPECT_EQ(OpenError("download:" + copy), "No download file name is set");
    SetDownloadFileName(dir + "/no/such/folder/x.bin");
    EXPECT_EQ(OpenError("download:" + copy),
              "Cannot create file \"" + dir + "/no/such/folder/x.bin\". No such file or directory");

    // A write that fails ends the read with an error, and every read after it.
    const std::string data = RandomBytes(10000, 6);
    const std::string path = WriteFile("small.bin", data);
    SetDownloadFileName("/dev/full");
    auto src = Open("download:" + path);
    uint8_t buf[4096];
    EXPECT_EQ(src->Read(buf, 4096), AVERROR(ENOSPC));
    EXPECT_EQ(src->Read(buf, 4096), AVERROR(ENOSPC));
    SetDownloadFileName("");
}

// ---- Protocol lists ----

TEST_F(ByteSources, ProtocolListsApplyToOurPrefixesAndInnerUrls)
{
    const std::string path = WriteFile("listed.bin", "some bytes");
    EXPECT_EQ(OpenError("buffer:file:" + path, "file"), "Protocol 'buffer' not on whitelist 'file'!");
    EXPECT_EQ(OpenError("buffer:file:" + path, "buffer,file"), "");
    EXPECT_EQ(OpenError("buffer:download:file:" + path, "buffer,file"),
              "Protocol 'download' not on whitelist 'buffer,file'!");
    const std::string http = OpenError("buffer:http://127.0.0.1:9/x", "buffer,file");
    EXPECT_EQ(http.rfind("Can not open http://127.0.0.1:9/x: ", 0), 0u) << http;

    TByteSourceOpen open;
    open.url = "buffer:file:" + path;
    open.blacklist = "buffer";
    EXPECT_THROW(OpenByteSource(open), std::runtime_error);
}

// A callback's exception stops at the callback: it is reported and becomes an error code.
TEST_F(ByteSources, GuardedCallbackTurnsAnExceptionIntoAnErrorCode)
{
    const int r = GuardCallback(AVERROR_EXTERNAL, []() -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(r, AVERROR_EXTERNAL);
    EXPECT_EQ(GuardCallback(-1, [] { return 5; }), 5);
}

} // namespace
