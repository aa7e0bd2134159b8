// The sound path end to end: generated clips played by the player through SDL_mixer into SDL's
// disk audio driver, whose file holds exactly what the device played.
#include "player/AVPlayer.h"
#include "player/MixerDevice.h"
#include "platform/PlayerThread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ClipSupport.h"
#include "TestEnv.h"

using namespace avplayer;
using clipsupport::MakeClip;
using clipsupport::Pump;

namespace {

std::string gCapture;  // the disk driver's output file

struct Frame {
    int16_t l, r;
};

std::vector<Frame> ReadCapture(size_t fromByte)
{
    std::ifstream in(gCapture, std::ios::binary);
    in.seekg(0, std::ios::end);
    const size_t size = size_t(in.tellg());
    std::vector<Frame> out;
    if (size <= fromByte)
        return out;
    in.seekg(std::streamoff(fromByte));
    out.resize((size - fromByte) / sizeof(Frame));
    in.read(reinterpret_cast<char *>(out.data()), std::streamsize(out.size() * sizeof(Frame)));
    return out;
}

size_t CaptureSize()
{
    std::ifstream in(gCapture, std::ios::binary | std::ios::ate);
    return in ? size_t(in.tellg()) : 0;
}

// The clip's ramp (mediagen --wave ramp): first channel, the second is its negative.
int Ramp(int n)
{
    return 1000 + 3 * (n % 10000);
}

// What the mixer's panning makes of a sample at a channel volume of 0..255.
int16_t Panned(int v, int pan)
{
    return int16_t(float(v) * (float(pan) / 255.0f));
}

// What the player's volume scaling makes of a sample (SDL's mix at 0..128).
int Scaled(int v, int mixVolume)
{
    return v * mixVolume / 128;
}

struct Played {
    std::vector<Frame> frames;  // from the first non-silent frame to the last one
    size_t leading = 0;         // silent frames before it
};

// Plays `clip` with the given settings; returns what reached the device.
Played Play(const std::string &clip, double volume, TAVAudioChannel side, size_t expectFrames)
{
    const size_t from = CaptureSize();
    TAVPlayer player;
    player.SetVolume(volume);
    player.SetAudioChannel(side);
    bool finished = false;
    player.OnPlaybackFinished = [&](QObject *) { finished = true; };
    player.OpenMovie(QString::fromStdString(clip), false, true);
    player.SetAudioChannel(side);
    // Until the whole clip has come out and silence follows it (or a time limit).
    std::vector<Frame> got;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        Pump(100);
        got = ReadCapture(from);
        size_t last = got.size();
        while (last > 0 && got[last - 1].l == 0 && got[last - 1].r == 0)
            --last;
        size_t first = 0;
        while (first < got.size() && got[first].l == 0 && got[first].r == 0)
            ++first;
        const bool tailSilent = last > first && got.size() - last > 22050;
        if ((finished && tailSilent && last - first >= expectFrames * 9 / 10) ||
            std::chrono::steady_clock::now() > limit)
            break;
    }
    player.CloseMovie();
    Played p;
    while (p.leading < got.size() && got[p.leading].l == 0 && got[p.leading].r == 0)
        ++p.leading;
    size_t last = got.size();
    while (last > p.leading && got[last - 1].l == 0 && got[last - 1].r == 0)
        --last;
    p.frames.assign(got.begin() + std::ptrdiff_t(p.leading), got.begin() + std::ptrdiff_t(last));
    EXPECT_TRUE(finished) << "the end of playback was reported";
    return p;
}

class AudioOutput : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        gCapture = testenv::makeDir("sound") + "/out.raw";
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", gCapture.c_str(), 1);
    }
};

} // namespace

TEST_F(AudioOutput, StereoRampComesOutInOrderScaledByVolumeAndSide)
{
    const int rate = 44100;
    const std::string clip = MakeClip("ramp.mov", "--video none --audio pcm --rate 44100 --channels 2 "
                                                  "--wave ramp --duration 1");
    struct Case {
        const char *name;
        double volume;
        TAVAudioChannel side;
        int mixVolume;  // the player's scaling, 0..128
        int left, right;  // the mixer's panning
    };
    const Case cases[] = {
        {"volume 1.0, both sides", 1.0, TAVAudioChannel::Stero, 128, 127, 127},
        {"volume 0.5, both sides", 0.5, TAVAudioChannel::Stero, 64, 127, 127},
        {"volume 1.0, left only", 1.0, TAVAudioChannel::Left, 128, 255, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Played p = Play(clip, c.volume, c.side, rate);
        ASSERT_EQ(ProcessMixer().Rate(), rate) << "the device plays at the first rate asked for";
        ASSERT_EQ(p.frames.size(), size_t(rate)) << "every frame of the clip, once";
        size_t bad = 0;
        for (size_t n = 0; n < p.frames.size(); ++n) {
            const int16_t wantL = Panned(Scaled(Ramp(int(n)), c.mixVolume), c.left);
            const int16_t wantR = Panned(Scaled(-Ramp(int(n)), c.mixVolume), c.right);
            if (p.frames[n].l != wantL || p.frames[n].r != wantR) {
                if (bad++ < 5)
                    ADD_FAILURE() << "frame " << n << ": " << p.frames[n].l << "," << p.frames[n].r
                                  << " instead of " << wantL << "," << wantR;
            }
        }
        EXPECT_EQ(bad, 0u);
        if (c.right == 0) {
            for (const Frame &f : p.frames)
                ASSERT_EQ(f.r, 0) << "the right channel is silent";
        }
    }
}

TEST_F(AudioOutput, MonoToneAtAnotherRateComesOutOnBothSidesAtTheDeviceRate)
{
    const std::string clip = MakeClip("tone.mov", "--video none --audio pcm --rate 48000 --channels 1 "
                                                  "--tone 1000 --duration 1");
    const Played p = Play(clip, 1.0, TAVAudioChannel::Stero, 44100);
    const int rate = ProcessMixer().Rate();
    ASSERT_EQ(rate, 44100);
    // One second of sound at the device's rate (the resampler may hold back a few samples).
    EXPECT_NEAR(double(p.frames.size()), 44100.0, 300.0);
    size_t unequal = 0, crossings = 0;
    int peak = 0;
    for (size_t n = 0; n < p.frames.size(); ++n) {
        if (p.frames[n].l != p.frames[n].r)
            ++unequal;
        peak = std::max(peak, std::abs(int(p.frames[n].l)));
        if (n > 0 && (p.frames[n - 1].l < 0) != (p.frames[n].l < 0))
            ++crossings;
    }
    EXPECT_EQ(unequal, 0u) << "both sides carry the same sound";
    EXPECT_GT(peak, 4000) << "the tone is audible";
    // 1000 Hz: two sign changes per period, counted over the frames played at the device rate.
    const double hz = double(crossings) / 2.0 / (double(p.frames.size()) / rate);
    EXPECT_NEAR(hz, 1000.0, 10.0);
}

TEST_F(AudioOutput, AudioFiltersChangedWhilePlayingTakeEffectWithoutBreakingTheSound)
{
    const std::string clip = MakeClip("long.mov", "--video none --audio pcm --rate 44100 --channels 2 "
                                                  "--tone 500 --duration 2");
    const size_t from = CaptureSize();
    TAVPlayer player;
    bool finished = false;
    player.OnPlaybackFinished = [&](QObject *) { finished = true; };
    player.OpenMovie(QString::fromStdString(clip), false, true);
    // Once the sound has been heard for a while, the chain turns it down to a quarter: the
    // decoding thread drops the samples made with the old chain while the mixer plays on.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool changed = false;
    while (!finished && std::chrono::steady_clock::now() < limit) {
        Pump(20);
        if (!changed && player.Position() > 0.8) {
            player.SetAudioFilters("volume=0.25");
            changed = true;
        }
    }
    Pump(800);
    player.CloseMovie();
    Pump(300);
    ASSERT_TRUE(changed);
    EXPECT_TRUE(finished);

    std::vector<Frame> got = ReadCapture(from);
    size_t first = 0, last = got.size();
    while (first < got.size() && got[first].l == 0 && got[first].r == 0)
        ++first;
    while (last > first && got[last - 1].l == 0 && got[last - 1].r == 0)
        --last;
    const size_t rate = 44100;
    ASSERT_GT(last - first, rate);
    auto peak = [&](size_t a, size_t b) {
        int p = 0;
        for (size_t i = a; i < b; ++i)
            p = std::max(p, std::abs(int(got[i].l)));
        return p;
    };
    // 0.5 × 32767 through the mixer's panning at 127/255: about 8159; a quarter of it after.
    EXPECT_NEAR(peak(first, first + rate / 2), 8159, 30);
    EXPECT_NEAR(peak(last - rate / 2, last), 8159 / 4, 30);
    // Some of the queued sound is dropped with the old chain, none is played twice.
    EXPECT_LE(last - first, 2 * rate);
    EXPECT_GT(last - first, 2 * rate * 8 / 10);
}
