// The player's sound device in the process: a device that opens at no rate leaves the movie
// silent and the next open tries again; a device that grants another rate than asked is played
// at the granted rate; a channel halted behind the player's back still closes cleanly. The real
// SDL_mixer is used, with its open call replaced in the player's function table.
#include "player/AVPlayer.h"
#include "player/MixerDevice.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ClipSupport.h"
#include "TestEnv.h"

using namespace avplayer;
using clipsupport::MakeClip;
using clipsupport::Pump;

namespace {

std::string gCapture;
std::vector<int> gAsked;          // rates the player asked for
int gGrant = 0;                   // 0: refuse; else open the real device at this rate
decltype(&::Mix_OpenAudio) gRealOpen = nullptr;

int FakeOpenAudio(int frequency, Uint16 format, int channels, int chunksize)
{
    gAsked.push_back(frequency);
    if (gGrant == 0)
        return -1;
    return gRealOpen(gGrant, format, channels, chunksize);
}

class TestPlayer : public TAVPlayer {
public:
    // Closed while still a TestPlayer (a failed check may leave a movie playing): the player's
    // threads make virtual calls on it until the close has joined them.
    ~TestPlayer() override { CloseMovie(); }
    using TAVPlayer::audio_tgt;
    using TAVPlayer::chunk_movie;
    using TAVPlayer::mix_movie_channel;
};

// Plays to the end of playback (or a time limit); true when the end was reported.
bool PlayToEnd(TAVPlayer &player, const std::string &clip)
{
    bool finished = false;
    player.OnPlaybackFinished = [&](QObject *) { finished = true; };
    player.OpenMovie(QString::fromStdString(clip), false, true);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!finished && std::chrono::steady_clock::now() < limit)
        Pump(20);
    return finished;
}

// Non-silent stereo frames written to the capture file from byte `from` on.
size_t SoundFrames(size_t from)
{
    std::ifstream in(gCapture, std::ios::binary);
    in.seekg(std::streamoff(from));
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto *f = reinterpret_cast<const int16_t *>(bytes.data());
    size_t first = 0, last = bytes.size() / 4, n = bytes.size() / 4;
    while (first < n && f[2 * first] == 0 && f[2 * first + 1] == 0)
        ++first;
    while (last > first && f[2 * (last - 1)] == 0 && f[2 * (last - 1) + 1] == 0)
        --last;
    return last - first;
}

size_t CaptureSize()
{
    std::ifstream in(gCapture, std::ios::binary | std::ios::ate);
    return in ? size_t(in.tellg()) : 0;
}

} // namespace

TEST(AudioDeviceFallback, RefusedDeviceThenGrantedAtAnotherRateThenHaltedChannel)
{
    gCapture = testenv::makeDir("sound") + "/out.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", gCapture.c_str(), 1);
    const std::string clip = MakeClip("clip.mp4", "--video h264 --audio aac --rate 44100 --duration 1");
    const std::string tone = MakeClip("tone.mov", "--video none --audio pcm --rate 44100 --channels 2 "
                                                  "--tone 500 --duration 1");

    TestPlayer player;  // loads the libraries
    // One decoding thread per codec: FFmpeg's own worker threads hand frames over with atomics
    // that the thread checker cannot see.
    player.SetOptions({"threads=1"});
    gRealOpen = AV.Mix_OpenAudio;
    AV.Mix_OpenAudio = FakeOpenAudio;

    // 1. No rate opens: the movie plays without sound; the device stays closed.
    gGrant = 0;
    EXPECT_TRUE(PlayToEnd(player, clip));
    EXPECT_EQ(gAsked, (std::vector<int>{44100, 48000, 96000, 192000}));
    EXPECT_EQ(player.AudioStreamIndex(), -1) << "the sound was dropped";
    EXPECT_EQ(player.VideoStreamIndex(), 0) << "the picture played on";
    EXPECT_FALSE(ProcessMixer().DeviceOpen());
    EXPECT_EQ(MixerOpenCount.load(), 0);
    player.CloseMovie();

    // 2. The next open tries again; the device grants 48000 Hz for the 44100 asked, and the
    //    player takes the granted rate: one second of sound comes out as 48000 frames.
    gAsked.clear();
    gGrant = 48000;
    const size_t from = CaptureSize();
    EXPECT_TRUE(PlayToEnd(player, tone));
    EXPECT_EQ(gAsked, (std::vector<int>{44100}));
    EXPECT_EQ(ProcessMixer().SampleRateIndex(), 0);
    EXPECT_EQ(ProcessMixer().Rate(), 48000);
    EXPECT_EQ(player.audio_tgt.freq, 48000);
    EXPECT_EQ(player.audio_tgt.bytes_per_sec, 48000 * 4);
    Pump(800);  // the queued rest of the sound
    player.CloseMovie();
    Pump(300);
    EXPECT_NEAR(double(SoundFrames(from)), 48000.0, 600.0);

    // 3. A channel halted behind the player's back (its effect goes with the halt) still
    //    closes: the chunk is given back and the channel released.
    player.OpenMovie(QString::fromStdString(tone), false, true);
    ASSERT_GE(player.mix_movie_channel, 0);
    ASSERT_NE(player.chunk_movie, nullptr);
    AV.Mix_HaltChannel(player.mix_movie_channel);
    EXPECT_NO_THROW(player.CloseMovie());
    EXPECT_EQ(player.mix_movie_channel, -1);
    EXPECT_EQ(player.chunk_movie, nullptr);

    AV.Mix_OpenAudio = gRealOpen;
}
