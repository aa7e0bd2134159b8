// Player extras: the programs of an MPEG-TS input (names, selection heard in the played sound),
// network radio metadata over a loopback ICY server, IsStreamed, and the extras against a
// concurrent open and close.
#include "player/AVPlayer.h"

#include "HttpTestServer.h"
#include "PlaybackSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace avplayer;
using playback::MakeClip;
using playback::RunEvents;
using playback::WaitUntil;

namespace {

std::string gCapture; // the disk audio driver's output file

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The capture as interleaved 16-bit stereo frames (first channel only).
std::vector<int16_t> CapturedLeft(size_t fromByte)
{
    const std::string bytes = ReadFile(gCapture);
    std::vector<int16_t> left;
    for (size_t i = fromByte; i + 4 <= bytes.size(); i += 4)
        left.push_back(int16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8)));
    return left;
}

// Frequency of a tone from its rising zero crossings over samples [from, to).
double ToneHz(const std::vector<int16_t> &s, size_t from, size_t to, int rate)
{
    int rising = 0;
    for (size_t i = from + 1; i < to; ++i)
        rising += s[i - 1] < 0 && s[i] >= 0;
    return double(rising) * rate / double(to - from);
}

// The container stream number of the selected stream of a kind, -1 for none.
int Selected(const std::vector<std::unique_ptr<TAVStreamProperties>> &props, int index)
{
    return index >= 0 && index < int(props.size()) ? props[size_t(index)]->Stream()->index : -1;
}

class PlayerExtras : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        gCapture = testenv::makeDir("sound") + "/out.raw";
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", gCapture.c_str(), 1);
    }
};

// Two programs: video, 440 Hz audio and bitmap subtitles in "Alpha"; video and 880 Hz audio in
// "Beta". Streams: 0 video, 1 audio 440, 2 subtitles, 3 audio 880. A subtitle every 0.1 s: the
// read thread reads ahead until the subtitle queues are full (about 2 s here; a queue short of
// packets keeps it reading), so the second program's sound is still to be read when the test
// switches to it: a switch of the sound stream reads on from where the reading is.
std::string TwoProgramClip()
{
    QStringList args{"--duration", "5", "--tone", "440", "--tone2", "880", "--subtitles", "bitmap",
                     "--programs", "Alpha,Beta"};
    for (int i = 0; i < 48; ++i)
        args << "--cue" << QString("%1-%2:A").arg(i * 0.1, 0, 'f', 2).arg(i * 0.1 + 0.05, 0, 'f', 2);
    return MakeClip("two.ts", args);
}

} // namespace

TEST_F(PlayerExtras, ProgramNamesAndNumbersOutOfRange)
{
    TAVPlayer player;
    player.SetDisableAudio(true);
    // Nothing open: '' and nothing.
    EXPECT_EQ(player.ProgramCount(), 0);
    EXPECT_EQ(player.GetProgramName(0), QString());
    player.SetProgramIndex(0);
    player.OpenMovie(QString::fromStdString(TwoProgramClip()), true, true);
    ASSERT_EQ(player.ProgramCount(), 2);
    const struct {
        int index;
        const char *name;
    } cases[] = {{0, "Alpha"}, {1, "Beta"}, {2, ""}, {-1, ""}, {INT_MIN, ""}, {INT_MAX, ""}};
    for (const auto &c : cases)
        EXPECT_EQ(player.GetProgramName(c.index), QString::fromUtf8(c.name)) << c.index;
    const int video = player.VideoStreamIndex();
    const int subtitle = player.SubtitleStreamIndex();
    for (int bad : {2, -1, INT_MIN, INT_MAX}) {
        player.SetProgramIndex(bad);
        EXPECT_EQ(player.VideoStreamIndex(), video) << bad;
        EXPECT_EQ(player.SubtitleStreamIndex(), subtitle) << bad;
    }
    player.CloseMovie();
    EXPECT_EQ(player.ProgramCount(), 0);
    EXPECT_EQ(player.GetProgramName(0), QString());
}

TEST_F(PlayerExtras, SetProgramIndexSwitchesToTheProgramsSoundAndDropsItsSubtitles)
{
    const std::string clip = TwoProgramClip();
    const size_t from = ReadFile(gCapture).size();
    TAVPlayer player;
    bool finished = false;
    player.OnPlaybackFinished = [&](QObject *) { finished = true; };
    player.OpenMovie(QString::fromStdString(clip), false, true);
    // The first program's streams play: video, the 440 Hz sound and the subtitles.
    EXPECT_EQ(Selected(player.VideoStreamProperties(), player.VideoStreamIndex()), 0);
    EXPECT_EQ(Selected(player.AudioStreamProperties(), player.AudioStreamIndex()), 1);
    EXPECT_EQ(Selected(player.SubtitleStreamProperties(), player.SubtitleStreamIndex()), 2);
    const int video = player.VideoStreamIndex();

    RunEvents(1000);
    player.SetProgramIndex(1);
    EXPECT_EQ(Selected(player.AudioStreamProperties(), player.AudioStreamIndex()), 3);
    EXPECT_EQ(player.SubtitleStreamIndex(), -1);
    EXPECT_EQ(player.VideoStreamIndex(), video);
    EXPECT_TRUE(WaitUntil([&] { return finished; }, 30000));
    RunEvents(300);
    // The switch has been carried out by the read thread and stays so.
    EXPECT_EQ(Selected(player.AudioStreamProperties(), player.AudioStreamIndex()), 3);
    EXPECT_EQ(player.SubtitleStreamIndex(), -1);
    EXPECT_EQ(player.VideoStreamIndex(), video);
    player.CloseMovie();

    // What the device played: the first program's tone, then the second one's.
    std::vector<int16_t> s = CapturedLeft(from);
    size_t first = 0, last = s.size();
    while (first < s.size() && std::abs(s[first]) < 500)
        ++first;
    while (last > first && std::abs(s[last - 1]) < 500)
        --last;
    const int rate = 44100; // the disk device opens at the first rate tried
    ASSERT_GT(last - first, size_t(rate)) << "too little sound was played";
    const size_t window = rate / 5;
    EXPECT_NEAR(ToneHz(s, first, first + window, rate), 440.0, 25.0);
    EXPECT_NEAR(ToneHz(s, last - window, last, rate), 880.0, 25.0);
}

namespace {

// An ICY stream: the audio bytes with a metadata block after every metaint bytes. Block k holds
// titles[k] when it has one, else nothing (a zero length byte). chunkStarts: where each audio
// chunk begins in the stream.
std::string IcyStream(const std::string &audio, size_t metaint, const std::map<size_t, std::string> &titles,
                      std::vector<size_t> &chunkStarts)
{
    std::string out;
    chunkStarts.clear();
    for (size_t pos = 0; pos + metaint <= audio.size(); pos += metaint) {
        const size_t block = chunkStarts.size();
        chunkStarts.push_back(out.size());
        out.append(audio, pos, metaint);
        const auto it = titles.find(block);
        if (it == titles.end()) {
            out.push_back('\0');
            continue;
        }
        std::string meta = "StreamTitle='" + it->second + "';";
        meta.resize((meta.size() + 15) / 16 * 16, '\0');
        out.push_back(char(meta.size() / 16));
        out += meta;
    }
    return out;
}

} // namespace

TEST_F(PlayerExtras, IcyHeadersAndTitleOfAnHttpRadioStream)
{
    const std::string audio = ReadFile(MakeClip("radio.aac", {"--video", "none", "--format", "adts", "--duration", "6"}));
    const size_t metaint = 4096;
    const size_t half = audio.size() / metaint / 2;
    std::vector<size_t> chunkStarts;
    // The first title after the first chunk, the second one after the first chunk of the second
    // segment, which the server holds back until the test lets it go.
    const std::string stream = IcyStream(audio, metaint, {{0, "First song"}, {half, "Second song"}}, chunkStarts);
    ASSERT_GT(chunkStarts.size(), 8u);
    const size_t cut = chunkStarts[half];
    testhttp::HttpServer server;
    testhttp::Answer live;
    live.headers = {{"Content-Type", "audio/aac"}, {"icy-metaint", std::to_string(metaint)},
                    {"icy-name", "Orvalen Test Radio"}, {"icy-genre", "Testing"}};
    live.segments = {stream.substr(0, cut), stream.substr(cut)};
    server.setAnswer("/radio", live);

    TAVPlayer player;
    player.OpenMovie(QString::fromStdString(server.url("/radio")), false, true);
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::milliseconds(1000)));
    // The client asked for the metadata blocks, as a radio server expects.
    EXPECT_EQ(server.requests()[0].header("icy-metadata").value_or(""), "1");
    EXPECT_TRUE(player.IsStreamed());
    EXPECT_NE(player.GetProtocol(), nullptr);
    const QString headers = player.GetShoutcastMetaHeader();
    EXPECT_TRUE(headers.contains(QStringLiteral("icy-name: Orvalen Test Radio"))) << headers.toStdString();
    EXPECT_TRUE(headers.contains(QStringLiteral("icy-genre: Testing"))) << headers.toStdString();
    EXPECT_TRUE(WaitUntil([&] { return player.GetShoutcastMeta() == "StreamTitle='First song';"; }, 5000))
        << player.GetShoutcastMeta().toStdString();
    // The second block is still held back by the server: the title stays.
    RunEvents(300);
    EXPECT_EQ(player.GetShoutcastMeta(), QStringLiteral("StreamTitle='First song';"));
    server.releaseSegments(2);
    EXPECT_TRUE(WaitUntil([&] { return player.GetShoutcastMeta() == "StreamTitle='Second song';"; }, 8000))
        << player.GetShoutcastMeta().toStdString();
    player.CloseMovie();
    // Closed: nothing is left to read.
    EXPECT_EQ(player.GetShoutcastMeta(), QString());
    EXPECT_EQ(player.GetShoutcastMetaHeader(), QString());
    EXPECT_EQ(player.GetProtocol(), nullptr);
    EXPECT_FALSE(player.IsStreamed());
}

TEST_F(PlayerExtras, LocalFileHasNoIcyDataAndIsNotStreamed)
{
    TAVPlayer player;
    player.SetDisableAudio(true);
    player.OpenMovie(QString::fromStdString(TwoProgramClip()), true, true);
    EXPECT_NE(player.GetProtocol(), nullptr);
    EXPECT_FALSE(player.IsStreamed());
    EXPECT_EQ(player.GetShoutcastMetaHeader(), QString());
    EXPECT_EQ(player.GetShoutcastMeta(), QString());
    player.CloseMovie();
}

TEST_F(PlayerExtras, ExtrasDuringOpenAndCloseGiveNothingOrTheOpenInputsValues)
{
    const QString clip = QString::fromStdString(TwoProgramClip());
    TAVPlayer player;
    player.SetDisableAudio(true);
    std::atomic<bool> stop{false};
    std::atomic<int> named{0};
    std::atomic<int> wrong{0};
    std::thread caller([&] {
        while (!stop) {
            const QString name = player.GetProgramName(0);
            if (name == "Alpha")
                ++named;
            else if (!name.isEmpty())
                ++wrong;
            const int count = player.ProgramCount();
            if (count != 0 && count != 2)
                ++wrong;
            if (!player.GetShoutcastMeta().isEmpty() || player.IsStreamed())
                ++wrong;
            player.GetProtocol();
            player.SetProgramIndex(7); // out of range: nothing
        }
    });
    for (int i = 0; i < 6; ++i) {
        player.OpenMovie(clip, false, i % 2 == 0); // blocking and non-blocking opens
        RunEvents(60);
        player.CloseMovie();
    }
    stop = true;
    caller.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(named.load(), 0) << "the extras never saw an open input";
}
