// Opening inputs that cannot be played: every failure reaches the caller as one clear error,
// blocking or not, and option lines reach the input format.
#include "player/AVPlayer.h"

#include "HttpTestServer.h"
#include "PlaybackSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <fstream>
#include <memory>
#include <random>
#include <string>

using namespace avplayer;
using playback::MakeClip;
using playback::WaitUntil;

namespace {

// Writes the bytes unchanged (binary mode) to a file of that name in the "inputs" test directory
// and returns its path; the stream closes when the function returns, so the bytes are on disk
// before the caller opens the path.
std::string WriteFile(const std::string &name, const std::string &bytes)
{
    const std::string path = testenv::makeDir("inputs") + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return path;
}

std::string RandomBytes(size_t n)
{
    // A fixed seed gives the same 64 KiB of noise on every run, so the "random bytes" case fails
    // the same way each time.
    std::mt19937 gen(12345);
    std::string s(n, '\0');
    for (char &c : s)
        c = char(gen() & 0xFF);
    return s;
}

// Opens blocking and returns the error text, or "" when the open succeeded.
std::string OpenError(TAVPlayer &player, const std::string &path)
{
    // The third argument true makes the open blocking, so a failure arrives here as an exception
    // whose what() text is the error; nothing thrown means the open succeeded.
    try {
        player.OpenMovie(QString::fromStdString(path), false, true);
    } catch (const std::exception &e) {
        return e.what();
    }
    return {};
}

const std::string &AvClip()
{
    // A function-local static: the clip is made on the first call only, and every later case and
    // test reuses the same path.
    static const std::string path = MakeClip("av.mp4", {"--duration", "1"});
    return path;
}

// One row of the blocking table: its options and disable flags are set on a fresh player before
// the path is opened.
struct ErrorCase {
    const char *what;
    std::string path;
    QStringList options;
    bool disableVideo = false;
    bool disableAudio = false;
    std::string expectedStart; // the error text begins with this; empty: the open succeeds
};

class OpenErrors : public ::testing::Test {
protected:
    void SetUp() override { player = std::make_unique<TAVPlayer>(); }
    void TearDown() override
    {
        // Closes whatever the test left open before the player itself is destroyed.
        player->CloseMovie();
        player.reset();
    }
    std::unique_ptr<TAVPlayer> player;
};

TEST_F(OpenErrors, BlockingTable)
{
    const std::string missing = testenv::root() + "/no/such/file.mp4";
    // Only the common prefix is checked for this file, since the rest of the text depends on how
    // the probe rejects the noise.
    const std::string random = WriteFile("random.mp4", RandomBytes(64 * 1024));
    // A valid subtitle file: it opens as an input but has neither audio nor video, so the open
    // fails at opening codecs.
    const std::string textOnly =
        WriteFile("text.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n2\n00:00:01,500 --> "
                              "00:00:02,000\nAgain\n\n");
    const std::string av = AvClip();

    // Each option line is name=value. The mp4 clip fails a whitelist of matroska and webm at the
    // open itself, so its text matches a missing file's; a codec whitelist naming no decoder fails
    // later, at the codecs.
    const ErrorCase cases[] = {
        {"missing file", missing, {}, false, false,
         "Failed to open the file:Can not open file " + missing + " with error!"},
        {"random bytes", random, {}, false, false, "Failed to open the file:"},
        {"neither audio nor video", textOnly, {}, false, false,
         "Failed to open the file:Could not open codecs"},
        {"both kinds disabled", av, {}, true, true, "Failed to open the file:Could not open codecs"},
        {"format option the input does not use", av, {"fix_teletext_pts=1"}, false, false,
         "Failed to open the file:Option fix_teletext_pts not found!"},
        {"input format not on the whitelist", av, {"format_whitelist=matroska,webm"}, false, false,
         "Failed to open the file:Can not open file " + av + " with error!"},
        {"no decoder may open", av, {"codec_whitelist=nothing"}, false, false,
         "Failed to open the file:Could not open codecs"},
        // Options a downloaded video is opened with: local files of the MP4 family only.
        {"protocol and format whitelists", av,
         {"protocol_whitelist=file", "format_whitelist=mov,mp4,m4a,3gp,3g2,mj2"}, false, false, ""},
        {"a name no option has is dropped", av, {"nosuchoption=1", "no line form"}, false, false,
         ""},
        {"video disabled", av, {}, true, false, ""},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh player each time: codec options stay with a player from one open to the next.
        player = std::make_unique<TAVPlayer>();
        // Options and both disable flags are all set before the open that reads them.
        player->SetOptions(c.options);
        player->SetDisableVideo(c.disableVideo);
        player->SetDisableAudio(c.disableAudio);
        const std::string error = OpenError(*player, c.path);
        if (c.expectedStart.empty()) {
            EXPECT_EQ(error, "");
            EXPECT_TRUE(player->Playing());
        } else {
            // rfind with start position 0 can only match at position 0, so it returns 0 exactly
            // when the error begins with the expected text, and npos otherwise; the full error is
            // printed on a mismatch.
            EXPECT_EQ(error.rfind(c.expectedStart, 0), 0u) << error;
            EXPECT_FALSE(player->Playing());
        }
    }
}

TEST_F(OpenErrors, ErrorTextOfAnEarlierOpenIsNotRepeated)
{
    // The whitelist refusal logs an error line, which becomes part of that open's error.
    player->SetOptions({"format_whitelist=matroska"});
    const std::string first = OpenError(*player, AvClip());
    // Only "whitelist" is looked for, since the rest of that line comes from the format library's
    // log.
    EXPECT_NE(first.find("whitelist"), std::string::npos) << first;

    // The next failure logs nothing of its own: its text must not carry the old line.
    player->CloseMovie();
    player->SetOptions({});
    const std::string textOnly = WriteFile("only.srt", "1\n00:00:00,000 --> 00:00:01,000\nHi\n\n");
    const std::string second = OpenError(*player, textOnly);
    EXPECT_EQ(second.rfind("Failed to open the file:Could not open codecs", 0), 0u) << second;
    // Had the first open's log line been kept, "whitelist" would show up here.
    EXPECT_EQ(second.find("whitelist"), std::string::npos) << second;
}

TEST_F(OpenErrors, NonBlockingMissingFileReportsOnTheMainThread)
{
    const std::string missing = testenv::root() + "/gone.mp4";
    // The counter is atomic because WaitUntil polls it; onMain records whether the report came on
    // the main thread and from this very player.
    std::atomic<int> reports{0};
    bool onMain = false;
    QString text;
    player->OnConnectionError = [&](QObject *sender, const QString &error) {
        onMain = playback::OnMainThread() && sender == player.get();
        text = error;
        ++reports;
    };
    // With false as the third argument the failure comes back through OnConnectionError, not as an
    // exception.
    player->OpenMovie(QString::fromStdString(missing), false, false); // returns at once
    ASSERT_TRUE(WaitUntil([&] { return reports > 0; }, 10000));
    EXPECT_TRUE(onMain);
    // Unlike the exception of a blocking open, the reported text has no "Failed to open the file:"
    // prefix.
    EXPECT_EQ(text.toStdString(), "Can not open file " + missing + " with error!");
    // Running events for 200 ms more gives a second report the chance to be counted before
    // checking for exactly one.
    playback::RunEvents(200);
    EXPECT_EQ(reports, 1);
    EXPECT_FALSE(player->Playing());
}

TEST_F(OpenErrors, ServerThatNeverAnswersTimesOut)
{
    testhttp::HttpServer server;
    server.setAnswer("/video.mp4", testhttp::Answer::Stall());
    // With a timeout of 1, the bounds below expect the stalled open to give up no sooner than 900
    // ms and before 2500 ms.
    player->SetTimeout(1);
    QElapsedTimer t;
    t.start();
    const std::string error = OpenError(*player, server.url("/video.mp4"));
    const qint64 ms = t.elapsed();
    EXPECT_EQ(error.rfind("Failed to open the file:Can not open file " + server.url("/video.mp4"), 0),
              0u)
        << error;
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 2500);
    // At least one request reached the server, so the time was spent waiting for an answer, not on
    // connecting.
    EXPECT_GE(server.requestCount(), 1u);
}

TEST_F(OpenErrors, NonBlockingOpenClosedAtOnceReportsNothing)
{
    testhttp::HttpServer server;
    server.setAnswer("/video.mp4", testhttp::Answer::Stall());
    std::atomic<int> reports{0};
    player->OnConnectionError = [&](QObject *, const QString &) { ++reports; };
    player->OpenMovie(QString::fromStdString(server.url("/video.mp4")), false, false);
    // Waits until the request has arrived, so the open is blocked on the stalled answer when
    // CloseMovie runs.
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(10)));
    QElapsedTimer t;
    t.start();
    player->CloseMovie(); // breaks the blocked open off
    EXPECT_LT(t.elapsed(), 2000);
    playback::RunEvents(200);
    // An open broken off by a close is not reported as a connection error, even after 200 ms more
    // of events.
    EXPECT_EQ(reports, 0);
}

} // namespace
