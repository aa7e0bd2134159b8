// Players reading their input through the "stream:", "buffer:" and "download:" byte sources:
// clips play to their end (pictures and sound), open failures carry their cause, and a player's
// Timeout and CloseMovie end reads that block inside a source.
#include "player/AVPlayer.h"
#include "player/AVView.h"
#include "player/AVPacketQue.h"
#include "player/extras/AVStreams.h"
#include "player/extras/AirAudio.h"
#include "player/extras/DownloadProtocol.h"
#include "player/extras/ExtrasCommon.h"

#include "ByteSourceSupport.h"
#include "HttpTestServer.h"
#include "PlayerRig.h"
#include "../PlaybackSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

using namespace avplayer;
using namespace bytesources;
using playback::MakeClip;
using playback::RunEvents;
using playback::WaitUntil;

namespace {

constexpr int kFps = 25;

// A player with one view that counts end reports and sound.
struct Rig : PlayerRig {
    Rig()
    {
        player->OnAudioBuffer = [this](QObject *, void *buf, int size) {
            const auto *p = static_cast<const uint8_t *>(buf);
            for (int i = 0; i < size; ++i)
                if (p[i] != 0) {
                    ++soundBuffers;
                    break;
                }
        };
    }

    std::atomic<int> soundBuffers{0};
};

// A 1-second clip with its index first (readable front to back) and its bytes.
const std::string &ClipPath()
{
    static const std::string path = MakeClip("clip.mp4", {"--duration", "1", "--moov", "start"});
    return path;
}
const std::string &ClipBytes()
{
    static const std::string bytes = ReadFile(ClipPath());
    return bytes;
}
// A 3-second one: its open does not read it to the end.
const std::string &MidClipBytes()
{
    static const std::string bytes =
        ReadFile(MakeClip("mid.mp4", {"--duration", "3", "--moov", "start"}));
    return bytes;
}
// A longer one, for sources that stall part of the way through (the open has read enough of it
// by then).
const std::string &LongClipBytes()
{
    static const std::string bytes =
        ReadFile(MakeClip("long.mp4", {"--duration", "6", "--moov", "start"}));
    return bytes;
}

void ExpectPlayedThrough(Rig &rig, int seconds = 1)
{
    ASSERT_TRUE(rig.WaitForEnd(seconds * 1000 + 12000));
    RunEvents(300);
    EXPECT_EQ(rig.finished, 1);
    EXPECT_GE(rig.Shown(), seconds * kFps - 1 - 6); // the pictures up to the last few
    EXPECT_GT(rig.soundBuffers.load(), 0);
}

class SourcePlayback : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GT(ClipBytes().size(), 10000u); }
};

TEST_F(SourcePlayback, MemoryStreamPlaysFromItsStart)
{
    for (const char *suffix : {"", ".mp4"}) {
        SCOPED_TRACE(std::string("suffix '") + suffix + "'");
        TMemoryStream stream;
        stream.Write(ClipBytes().data(), int(ClipBytes().size())); // leaves it at its end
        Rig rig;
        ASSERT_EQ(rig.Open("stream:" + ObjectNumber(&stream) + suffix), "");
        ExpectPlayedThrough(rig);
    }
}

// A stream whose reads throw after some bytes, as an application's stream might.
class TBrokenStream : public TMemoryStream {
public:
    explicit TBrokenStream(int64_t goodBytes) : FGood(goodBytes) {}
    int Read(void *buffer, int count) override
    {
        if (Position() >= FGood)
            throw std::runtime_error("the stream broke down");
        return TMemoryStream::Read(buffer, int(std::min<int64_t>(count, FGood - Position())));
    }

private:
    int64_t FGood;
};

TEST_F(SourcePlayback, FailedOpensCarryTheirCause)
{
    std::string freed;
    {
        TMemoryStream gone;
        freed = ObjectNumber(&gone);
    }
    TBrokenStream broken(0), brokenInHeader(200), brokenBeforeIndex(200);
    broken.Write("0123456789", 10);
    brokenInHeader.Write(ClipBytes().data(), int(ClipBytes().size()));
    const std::string indexLast = ReadFile(MakeClip("index-last.mp4", {"--duration", "1"}));
    brokenBeforeIndex.Write(indexLast.data(), int(indexLast.size()));
    const std::string refused = "http://127.0.0.1:" + std::to_string(testhttp::HttpServer::refusedPort()) + "/x.mp4";
    TAVAESNetStream unreachable(refused, kKey);
    TMemoryStream plain;
    plain.Write(ClipBytes().data(), int(ClipBytes().size()));
    struct Case {
        std::string url;
        QStringList options;
        std::string cause;
    };
    const Case cases[] = {
        {"stream:4242", {}, "No stream object has the number 4242"},
        {"stream:" + freed + ".mp4", {}, "No stream object has the number " + freed},
        {"stream:twelve", {}, "'twelve' is not a valid integer value"},
        {"stream:" + ObjectNumber(&broken), {}, "the stream broke down"},
        // FFmpeg's own complaint about the cut header comes later; the cause is still named.
        {"stream:" + ObjectNumber(&brokenInHeader), {}, "the stream broke down"},
        {"stream:" + ObjectNumber(&brokenBeforeIndex), {}, "the stream broke down"},
        {"stream:" + ObjectNumber(&unreachable), {}, "Can not open " + refused + ": Connection refused"},
        {"stream:" + ObjectNumber(&plain), {"protocol_whitelist=file"},
         "Protocol 'stream' not on whitelist 'file'!"},
        {"buffer:" + ClipPath(), {"protocol_whitelist=buffer"},
         "Can not open " + ClipPath() + ": "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        Rig rig;
        rig.player->SetOptions(c.options);
        const std::string error = rig.Open(c.url);
        EXPECT_EQ(error.rfind("Failed to open the file:", 0), 0u) << error;
        EXPECT_NE(error.find(c.cause), std::string::npos) << error;
        EXPECT_FALSE(rig.player->Playing());
    }
}

// Opens that FFmpeg fails without logging a cause name the error code's; "air" lines the ALAC
// decoder would refuse name the field.
TEST_F(SourcePlayback, FailedOpensNameTheirCause)
{
    const std::string invalid = "Invalid data found when processing input";
    const std::string emptyPath = WriteFile("empty.bin", "");
    const std::string garbage = RandomBytes(3000, 31);
    const std::string garbagePath = WriteFile("garbage.bin", garbage);
    // Fixed bytes, not an encoded clip: a clip's bytes depend on the encoder's thread count (the
    // machine's cores), and what the wrong key makes of them could then be something FFmpeg's
    // probe takes for a format and fails on with a message of its own.
    const std::string encPath = Encrypt(garbagePath);
    const std::string wrongKey = "not-the-rightkey";
    TAVAESStream wrongFile(encPath, TFileMode::fmOpenRead, wrongKey);
    TAVAESNetStream wrongNet("file:" + encPath, wrongKey);
    TMemoryStream empty, junk, shortJunk;
    junk.Write(garbage.data(), int(garbage.size()));
    // Too short for the probe to refuse it: it fails while the stream information is read.
    const std::string shortGarbage = RandomBytes(257, 1);
    shortJunk.Write(shortGarbage.data(), int(shortGarbage.size()));
    TAVPacketQueue queue(nullptr);
    queue.Start();
    AirAudioInputData eightBits("96 352 0 8 40 10 14 2 255 0 0 44100", &queue);
    AirAudioInputData longFrames("96 99999999 0 16 40 10 14 2 255 0 0 44100", &queue);
    struct Case {
        const char *what;
        std::string url;
        std::string cause; // the error text ends with it (and blanks)
        const char *format = "";
    };
    const Case cases[] = {
        {"empty file", emptyPath, invalid},
        {"garbage file", garbagePath, invalid},
        {"empty stream", "stream:" + ObjectNumber(&empty), invalid},
        {"garbage stream", "stream:" + ObjectNumber(&junk), invalid},
        {"short garbage stream", "stream:" + ObjectNumber(&shortJunk),
         "Failed to initialize Video! End of file"},
        {"AES file, wrong key", "stream:" + ObjectNumber(&wrongFile), invalid},
        {"AES URL, wrong key", "stream:" + ObjectNumber(&wrongNet), invalid},
        {"air, 8 bits", ObjectNumber(&eightBits),
         "Invalid \"air\" audio format line \"96 352 0 8 40 10 14 2 255 0 0 44100\": the ALAC "
         "decoder takes 16, 24 or 32 bits per sample (fourth number), not 8",
         "air"},
        {"air, 99999999 samples per frame", ObjectNumber(&longFrames),
         "Invalid \"air\" audio format line \"96 99999999 0 16 40 10 14 2 255 0 0 44100\": the "
         "ALAC decoder takes 1 to 16777216 samples per frame (second number)",
         "air"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.player->SetInputFormat(c.format);
        std::string error = rig.Open(c.url);
        EXPECT_EQ(error.rfind("Failed to open the file:", 0), 0u) << error;
        while (!error.empty() && std::isspace(static_cast<unsigned char>(error.back())))
            error.pop_back(); // a log line's own line end
        EXPECT_TRUE(error.size() >= c.cause.size() &&
                    error.compare(error.size() - c.cause.size(), c.cause.size(), c.cause) == 0)
            << error << "\ndoes not end with\n" << c.cause;
        EXPECT_FALSE(rig.player->Playing());
    }
    queue.Abort();
}

// A producer thread writes a clip in small pieces at an uneven pace while the player reads. EOF
// is set as soon as everything is written, whatever the player is doing (probing, seeking back
// in what it has read): the data left is still played.
TEST_F(SourcePlayback, ProducerThreadFeedsAPlayingStream)
{
    struct Case {
        const char *what;
        bool retry;
        int waitTimeout;
        bool beforeOpen; // the whole clip written and EOF set before the open
    };
    const Case cases[] = {
        {"ended by Retry", true, 200, false},
        {"Retry off, EOF after the last piece", false, 20, false},
        {"Retry off, written and EOF before the open", false, 20, true},
        {"Retry on, written and EOF before the open", true, 5000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TAVAsyncStream stream;
        stream.SetRetry(c.retry);
        stream.SetWaitTimeout(c.waitTimeout);
        const std::string &bytes = MidClipBytes();
        std::atomic<bool> stop{false};
        const auto produce = [&] {
            std::mt19937 gen(11);
            size_t at = 0;
            while (at < bytes.size() && !stop) {
                const size_t n = std::min(bytes.size() - at, size_t(500 + gen() % 6000));
                stream.Write(bytes.data() + at, int(n));
                at += n;
                // Mostly quick, now and then a pause of a few hundred milliseconds.
                const int pause = c.beforeOpen ? 0 : gen() % 10 == 0 ? 250 : int(gen() % 8);
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            }
            if (!c.retry)
                stream.SetEOF(true);
        };
        if (c.beforeOpen) {
            produce();
            stream.SetEOF(true);
        }
        std::thread producer(c.beforeOpen ? std::function<void()>([] {}) : std::function<void()>(produce));
        {
            Rig rig;
            QElapsedTimer t;
            t.start();
            EXPECT_EQ(rig.Open("stream:" + ObjectNumber(&stream) + ".mp4"), "");
            if (c.beforeOpen)
                EXPECT_LT(t.elapsed(), 2000); // no empty reads to wait for
            ExpectPlayedThrough(rig, 3);
            stop = true;
        }
        producer.join();
    }
}

TEST_F(SourcePlayback, WrappedSourcesPlayToTheEnd)
{
    testhttp::HttpServer server;
    const std::string encPath = Encrypt(ClipPath());
    server.setAnswer("/clip.aes", testhttp::Answer::Ok(ReadFile(encPath)));
    server.setAnswer("/clip.mp4", testhttp::Answer::Ok(ClipBytes()));
    TAVAESStream aesFile(encPath, TFileMode::fmOpenRead, kKey);
    TAVAESNetStream aesHttp(server.url("/clip.aes"), kKey);
    TAVAESNetStream aesBuffered("buffer:" + server.url("/clip.aes"), kKey);
    const std::string copy = testenv::makeDir("dl") + "/copy.mp4";
    SetDownloadFileName(copy);
    struct Case {
        const char *what;
        std::string url;
        bool copies;
    };
    const Case cases[] = {
        {"decrypting file stream", "stream:" + ObjectNumber(&aesFile) + ".mp4", false},
        {"decrypting stream over HTTP", "stream:" + ObjectNumber(&aesHttp), false},
        {"decrypting stream over buffered HTTP", "stream:" + ObjectNumber(&aesBuffered), false},
        {"buffered file", "buffer:" + ClipPath(), false},
        {"buffered HTTP", "buffer:" + server.url("/clip.mp4"), false},
        {"downloaded file", "download:" + ClipPath(), true},
        {"downloaded HTTP", "download:" + server.url("/clip.mp4"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(copy.c_str());
        {
            Rig rig;
            ASSERT_EQ(rig.Open(c.url), "");
            ExpectPlayedThrough(rig);
        }
        if (c.copies)
            EXPECT_TRUE(ReadFile(copy) == ClipBytes()) << "the copy differs";
    }
    EXPECT_EQ(aesHttp.Handle(), nullptr); // closed with the input
    SetDownloadFileName("");
}

// A server that sends half of the clip and then nothing: the player's Timeout ends the read
// (the end is reported), and so does CloseMovie.
TEST_F(SourcePlayback, StalledServerIsEndedByTimeoutAndByClose)
{
    testhttp::HttpServer server;
    const std::string enc = ReadFile(Encrypt(WriteFile("long.mp4", LongClipBytes())));
    testhttp::Answer half = testhttp::Answer::Ok(enc);
    half.stallAfter = enc.size() / 3;
    server.setAnswer("/stall.aes", half);
    TAVAESNetStream net(server.url("/stall.aes"), kKey);
    {
        Rig rig;
        rig.player->SetTimeout(1);
        QElapsedTimer t;
        t.start();
        ASSERT_EQ(rig.Open("stream:" + ObjectNumber(&net)), "");
        ASSERT_TRUE(rig.WaitForEnd(8000));
        EXPECT_GE(t.elapsed(), 900);
    }
    {
        Rig rig;
        ASSERT_EQ(rig.Open("stream:" + ObjectNumber(&net)), "");
        RunEvents(1500); // well into the stall
        QElapsedTimer t;
        t.start();
        rig.player->CloseMovie();
        EXPECT_LT(t.elapsed(), 2000);
        EXPECT_TRUE(server.waitForAbandonedStalls(2, std::chrono::seconds(5)));
    }
    EXPECT_EQ(net.Handle(), nullptr);
}

// Two players whose sources block (a producer that stopped, a server that stalls) are closed
// and destroyed while they wait.
TEST_F(SourcePlayback, TwoPlayersClosedWhileTheirSourcesBlock)
{
    testhttp::HttpServer server;
    testhttp::Answer stalled = testhttp::Answer::Ok(LongClipBytes());
    stalled.stallAfter = LongClipBytes().size() / 3;
    server.setAnswer("/stall.mp4", stalled);
    auto stream = std::make_unique<TAVAsyncStream>();
    stream->SetRetry(false);
    stream->SetWaitTimeout(5000);
    stream->Write(LongClipBytes().data(), int(LongClipBytes().size() / 3));
    SetDownloadFileName(testenv::makeDir("dl2") + "/copy.mp4");

    auto a = std::make_unique<Rig>();
    auto b = std::make_unique<Rig>();
    ASSERT_EQ(a->Open("stream:" + ObjectNumber(stream.get())), "");
    ASSERT_EQ(b->Open("download:" + server.url("/stall.mp4")), "");
    // Both read until their source has nothing more and then wait in it.
    ASSERT_TRUE(WaitUntil([&] { return stream->Position() == stream->Size(); }, 8000));
    RunEvents(500);
    QElapsedTimer t;
    t.start();
    a->player->CloseMovie();
    b.reset(); // closed by its destruction
    EXPECT_LT(t.elapsed(), 3000);
    a.reset();
    stream.reset(); // the application frees its stream once the player has let go of it
    EXPECT_TRUE(server.waitForAbandonedStalls(1, std::chrono::seconds(5)));
    SetDownloadFileName("");
}

} // namespace
