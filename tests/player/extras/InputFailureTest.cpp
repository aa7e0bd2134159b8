// Inputs that keep failing or stall, through a real player: reads that fail for the player's
// Timeout end the input once, with the cause kept and the error line not flooded; an MP4 with
// its index at the end over a source that cannot seek never leaves the player spinning; a
// blocking open that stalls while it reads the stream information ends at the Timeout or at a
// CloseMovie from another thread.
#include "player/AVPlayer.h"
#include "player/AVView.h"
#include "player/extras/AVStreams.h"
#include "player/extras/BitmapCap.h"
#include "player/extras/DownloadProtocol.h"
#include "player/extras/ExtrasCommon.h"
#include "player/extras/RawVideoInput.h"

#include "ByteSourceSupport.h"
#include "HttpTestServer.h"
#include "PlayerRig.h"
#include "../PlaybackSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using namespace avplayer;
using namespace bytesources;
using playback::MakeClip;
using playback::RunEvents;

namespace {

// A player with one view; counts end reports and error lines by text.
struct Rig : PlayerRig {
    Rig()
    {
        player->OnLog = [this](QObject *, int level, const QString &line) {
            if (level > AV_LOG_ERROR)
                return;
            std::lock_guard lock(linesLock);
            ++errorLines[line.trimmed().toStdString()];
        };
    }
    // The most times one error line was logged, and that line.
    std::pair<int, std::string> MostRepeated()
    {
        std::lock_guard lock(linesLock);
        std::pair<int, std::string> most{0, ""};
        for (const auto &[line, n] : errorLines)
            if (n > most.first)
                most = {n, line};
        return most;
    }

    std::mutex linesLock;
    std::map<std::string, int> errorLines;
};

// Clips with their index at the end (the default): a small one that fits in the 64 KiB a
// "buffer:" source reads at once, and one of 4 s that does not.
const std::string &SmallIndexLastBytes()
{
    static const std::string bytes =
        ReadFile(MakeClip("small.mp4", {"--duration", "2", "--moov", "end"}));
    return bytes;
}
const std::string &IndexLastBytes()
{
    static const std::string bytes = ReadFile(MakeClip(
        "index-last.mp4", {"--duration", "4", "--width", "640", "--height", "480", "--moov", "end"}));
    return bytes;
}

} // namespace

// A server without range requests (the loopback server answers every request with the whole
// file) and an MP4 whose index comes after its media data: the demuxer has to go back to data
// the source has already passed. Every one of these sources reads its HTTP answer forward only.
// The small clip still plays: "buffer:" fills the input's 64 KiB buffer with the whole file at
// its first read, so the demuxer's moves back stay inside that buffer. Every other source must
// fail its open naming the cause, well before the player's Timeout, and no error line floods
// the log.
TEST(FailingReads, IndexAtEndOverSourcesThatCannotSeek)
{
    ASSERT_LT(SmallIndexLastBytes().size(), 64u * 1024);
    ASSERT_GT(IndexLastBytes().size(), 64u * 1024 + 8 * 1024);
    testhttp::HttpServer server;
    server.setAnswer("/small.mp4", testhttp::Answer::Ok(SmallIndexLastBytes()));
    server.setAnswer("/clip.mp4", testhttp::Answer::Ok(IndexLastBytes()));
    server.setAnswer("/clip.aes",
                     testhttp::Answer::Ok(ReadFile(Encrypt(WriteFile("clip.mp4", IndexLastBytes())))));
    TAVAESNetStream aesHttp(server.url("/clip.aes"), kKey);
    TAVAESNetStream aesBuffered("buffer:" + server.url("/clip.aes"), kKey);
    SetDownloadFileName(testenv::makeDir("dl") + "/copy.mp4");
    enum Outcome { Plays, CannotSeekBack };
    struct Case {
        const char *what;
        std::string url;
        Outcome outcome;
        int frames; // the clip's pictures
    };
    const Case cases[] = {
        {"small clip, buffered HTTP", "buffer:" + server.url("/small.mp4"), Plays, 50},
        {"buffered HTTP", "buffer:" + server.url("/clip.mp4"), CannotSeekBack, 100},
        {"downloaded HTTP", "download:" + server.url("/clip.mp4"), CannotSeekBack, 100},
        {"decrypting stream over HTTP", "stream:" + ObjectNumber(&aesHttp), CannotSeekBack, 100},
        {"decrypting stream over buffered HTTP", "stream:" + ObjectNumber(&aesBuffered),
         CannotSeekBack, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig; // Timeout stays at its default of 30 s
        QElapsedTimer t;
        t.start();
        const std::string error = rig.Open(c.url);
        bool ended = false;
        if (c.outcome == Plays) {
            EXPECT_EQ(error, "") << "the open failed";
            ended = error.empty() && rig.WaitForEnd(12000);
            EXPECT_TRUE(ended) << "did not play to its end";
        } else {
            EXPECT_EQ(error.rfind("Failed to open the file:", 0), 0u) << error;
            EXPECT_NE(error.find("cannot seek back"), std::string::npos) << error;
        }
        const qint64 elapsed = t.elapsed();
        RunEvents(500);
        EXPECT_LT(elapsed, 12000);
        const auto [most, line] = rig.MostRepeated();
        EXPECT_LE(most, 2 + int(elapsed / 1000)) << "\"" << line << "\" logged " << most << " times";
        if (ended) {
            EXPECT_EQ(rig.finished, 1);
            EXPECT_GE(rig.Shown(), c.frames - 8); // played, not ended at once
        }
    }
    SetDownloadFileName("");
}

// A "bmpcap2" callback that throws, as an application's camera code might when the camera goes
// away. Failures shorter than Timeout do not end the input; failures that last Timeout end it:
// the end is reported once, the input is no longer read, the player's last error is the
// callback's, and its line was not logged more than once a second.
TEST(FailingReads, ThrowingCallbackEndsTheInputOnce)
{
    struct Case {
        const char *what;
        int goodMs;      // pictures at first
        int shortFailMs; // then failures for this long, then pictures again for 1 s (0: none)
    };
    const Case cases[] = {
        {"throws from the first picture", 0, 0},
        {"throws after pictures, once briefly, then for good", 1000, 1000},
    };
    constexpr int kTimeout = 3;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TBitmap picture(64, 48);
        picture.Image().fill(QColor(0, 200, 0));
        BitmapData record;
        record.bmp = &picture;
        std::atomic<bool> failing{true};
        std::atomic<int> calls{0}, pictures{0};
        record.callback = [&](TBitmap *&input, bool &handled) {
            ++calls;
            if (failing)
                throw std::runtime_error("camera unplugged");
            input = &picture;
            handled = true;
            ++pictures;
        };
        Rig rig;
        rig.player->SetInputFormat("bmpcap2");
        rig.player->SetTimeout(kTimeout);
        failing = c.goodMs == 0;
        ASSERT_EQ(rig.Open(ObjectNumber(&record)), "");
        QElapsedTimer t;
        t.start();
        if (c.goodMs > 0) {
            RunEvents(c.goodMs);
            failing = true;
            RunEvents(c.shortFailMs);
            failing = false;
            const int before = pictures;
            RunEvents(1000);
            EXPECT_EQ(rig.finished, 0) << "a failure shorter than Timeout ended the input";
            EXPECT_GT(pictures - before, 5) << "no pictures after the failure";
            failing = true;
            t.restart();
        }
        ASSERT_TRUE(rig.WaitForEnd((kTimeout + 5) * 1000))
            << "failing reads never ended the input";
        const qint64 elapsed = t.elapsed();
        EXPECT_GE(elapsed, kTimeout * 1000 - 300);
        const int callsAtEnd = calls;
        RunEvents(1500);
        EXPECT_EQ(rig.finished, 1);
        EXPECT_LE(calls - callsAtEnd, 2) << "the input is still read after its end";
        EXPECT_TRUE(rig.player->LastErrorMessage().contains("camera unplugged"))
            << rig.player->LastErrorMessage().toStdString();
        const auto [most, line] = rig.MostRepeated();
        EXPECT_EQ(line, "camera unplugged");
        EXPECT_LE(most, 3 + int(t.elapsed() / 1000)) << "logged " << most << " times";
    }
}

// An input whose reads fail without a word (an error code, nothing logged): the input ends
// after Timeout all the same, and the player's last error names the code.
class TSilentlyFailingInput : public TRawVideoInput {
protected:
    void ReadHeader(const std::string &, int &width, int &height, const char *&rate) override
    {
        width = 64;
        height = 48;
        rate = "pal";
    }
    int ReadPicture(uint8_t *, AVFormatContext *) override { return AVERROR(EIO); }
};

TEST(FailingReads, SilentFailuresEndTheInputWithTheirCode)
{
    RegisterInputFactory("test-failing", [] { return std::make_unique<TSilentlyFailingInput>(); });
    Rig rig;
    rig.player->SetInputFormat("test-failing");
    rig.player->SetTimeout(1);
    ASSERT_EQ(rig.Open("0"), "");
    ASSERT_TRUE(rig.WaitForEnd(6000)) << "failing reads never ended the input";
    RunEvents(300);
    EXPECT_EQ(rig.finished, 1);
    EXPECT_EQ(rig.player->LastErrorMessage().trimmed().toStdString(),
              "Reading the input failed: " + av_error_text(AVERROR(EIO)));
}

// A producer that stops halfway through an MKV while a blocking open reads the stream
// information (Retry off: the stream waits for more data for ever). At 5 pictures a second the
// first half holds too few pictures for the stream information. The open fails with a time-out
// error within Timeout + 1 s, and a CloseMovie from another thread ends it sooner.
TEST(OpenTimeout, StalledProducerDuringTheStreamInformation)
{
    const std::string mkv = ReadFile(MakeClip("clip.mkv", {"--duration", "2", "--fps", "5"}));
    ASSERT_GT(mkv.size(), 10000u);
    struct Case {
        const char *what;
        int closeAfterMs; // CloseMovie from another thread after this long; 0: never
    };
    const Case cases[] = {{"Timeout", 0}, {"CloseMovie from another thread", 1000}};
    constexpr int kTimeout = 3;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TAVAsyncStream stream;
        stream.SetRetry(false);
        stream.Write(mkv.data(), int(mkv.size() / 2));
        Rig rig;
        rig.player->SetTimeout(kTimeout);
        std::atomic<bool> opened{false};
        // Ends a hung open after 15 s, so that the test fails instead of hanging.
        std::thread watchdog([&] {
            for (int i = 0; i < 1500 && !opened; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            stream.SetEOF(true);
        });
        std::thread closer;
        if (c.closeAfterMs > 0)
            closer = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.closeAfterMs));
                rig.player->CloseMovie();
            });
        QElapsedTimer t;
        t.start();
        const std::string error = rig.Open("stream:" + ObjectNumber(&stream));
        const qint64 elapsed = t.elapsed();
        opened = true;
        // The stall came after the header: the open was reading packets.
        EXPECT_EQ(stream.Position(), stream.Size());
        EXPECT_EQ(error.rfind("Failed to open the file:", 0), 0u) << error;
        if (c.closeAfterMs > 0) {
            EXPECT_LT(elapsed, c.closeAfterMs + 1500);
        } else {
            EXPECT_GE(elapsed, kTimeout * 1000 - 100);
            EXPECT_LE(elapsed, kTimeout * 1000 + 1000);
            EXPECT_NE(error.find("Timed out"), std::string::npos) << error;
        }
        rig.player->CloseMovie(); // waits for a close under way on the other thread
        EXPECT_FALSE(rig.player->Playing());
        if (closer.joinable())
            closer.join();
        watchdog.join();
    }
}
