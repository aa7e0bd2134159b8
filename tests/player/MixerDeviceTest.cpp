// The mixer device and the players' channels, driven through a fake SDL_mixer.
#include <gtest/gtest.h>

#include "player/MixerDevice.h"

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace avplayer;

namespace {

// What the fake mixer does and what it saw.
struct FakeMixer {
    std::set<int> refused;            // rates whose open fails
    int grantedRate = 0;              // 0: the rate asked for
    int grantedChannels = 2;          // what the first open grants
    Uint16 grantedFormat = AUDIO_S16LSB;
    // chunkFails makes the chunk load return null and noFreeChannel makes play return -1;
    // nextChannel is the channel number every successful play returns.
    bool chunkFails = false;
    bool noFreeChannel = false;
    int nextChannel = 3;

    std::vector<int> askedRates;
    std::vector<std::string> devices;  // "" for the default device
    std::vector<int> allowedChanges;
    // opens counts successful opens and closes counts every close call; openDepth is the number of
    // opens not yet closed, which FakeQuerySpec returns as the open count.
    int opens = 0, closes = 0, openDepth = 0;
    // The spec granted by the last successful open, read back through FakeQuerySpec.
    int specRate = 0, specChannels = 0;
    Uint16 specFormat = 0;
    std::string error;
    Mix_Chunk chunk{};
    int chunksLoaded = 0, chunksFreed = 0;
    const Uint8 *chunkBytes = nullptr;
    std::vector<int> halted;
    int effectChannel = -1;           // channel whose effect is registered
    void *effectArg = nullptr;
    std::vector<std::pair<int, std::pair<int, int>>> pannings;
};
// A single global instance, because the fakes are plain function pointers with no context
// argument; the fixture resets it before each test.
FakeMixer fake;

// Records each request, refused ones included, so the tests can compare the sequence of rates,
// device names and allowed flags.
int OpenAt(int rate, int channels, const char *device, int allowed)
{
    fake.askedRates.push_back(rate);
    fake.devices.push_back(device ? device : "");
    fake.allowedChanges.push_back(allowed);
    // A refused rate stores an error text and fails without counting an open, so the device reads
    // that text through SDL_GetError.
    if (fake.refused.count(rate)) {
        fake.error = "refused " + std::to_string(rate);
        return -1;
    }
    ++fake.opens;
    ++fake.openDepth;
    fake.specRate = fake.grantedRate ? fake.grantedRate : rate;
    // Only an open that allows channel changes gets a layout other than the one asked for.
    fake.specChannels = (allowed & SDL_AUDIO_ALLOW_CHANNELS_CHANGE) ? fake.grantedChannels : channels;
    // Without SDL_AUDIO_ALLOW_FORMAT_CHANGE the fake grants AUDIO_S16LSB, whatever format was
    // asked for.
    fake.specFormat = (allowed & SDL_AUDIO_ALLOW_FORMAT_CHANGE) ? fake.grantedFormat : AUDIO_S16LSB;
    return 0;
}
int FakeOpenAudio(int f, Uint16, int ch, int)
{
    // The plain open allows both rate and channel changes, so a fake with grantedChannels other
    // than 2 can hand back a different layout.
    return OpenAt(f, ch, nullptr, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
}
int FakeOpenAudioDevice(int f, Uint16, int ch, int, const char *dev, int allowed)
{
    return OpenAt(f, ch, dev, allowed);
}
int FakeQuerySpec(int *f, Uint16 *fmt, int *ch)
{
    // With nothing open it returns 0 and leaves the outputs untouched, as for a closed device.
    if (fake.openDepth == 0)
        return 0;
    *f = fake.specRate;
    *fmt = fake.specFormat;
    *ch = fake.specChannels;
    return fake.openDepth;
}
void FakeCloseAudio()
{
    ++fake.closes;
    // The depth never drops below zero, so a close with nothing open is counted but changes
    // nothing else.
    if (fake.openDepth > 0)
        --fake.openDepth;
}
Mix_Chunk *FakeQuickLoad(Uint8 *mem, Uint32 len)
{
    if (fake.chunkFails) {
        fake.error = "out of memory";
        return nullptr;
    }
    ++fake.chunksLoaded;
    // The chunk points straight at the caller's bytes, which lets the tests check that the device
    // used the channel's own chunk_buffer.
    fake.chunkBytes = mem;
    fake.chunk.abuf = mem;
    fake.chunk.alen = len;
    return &fake.chunk;
}
int FakePlay(int, Mix_Chunk *, int, int)
{
    // Every successful play gets the same channel, 3 unless a test changes nextChannel.
    return fake.noFreeChannel ? -1 : fake.nextChannel;
}
int FakeRegister(int chan, Mix_EffectFunc_t, Mix_EffectDone_t, void *arg)
{
    fake.effectChannel = chan;
    fake.effectArg = arg;
    return 1;
}
int FakeUnregister(int chan, Mix_EffectFunc_t)
{
    // Two distinct failures: a channel other than the one handed out gives "Invalid channel
    // number", while the right channel with no effect registered gives "No such effect
    // registered"; the tests below expect CloseChannel to tolerate only the second.
    if (chan != fake.nextChannel) {
        fake.error = "Invalid channel number";
        return 0;
    }
    if (fake.effectChannel != chan) {
        fake.error = "No such effect registered";
        return 0;
    }
    fake.effectChannel = -1;
    return 1;
}
int FakeHalt(int chan)
{
    fake.halted.push_back(chan);
    if (fake.effectChannel == chan)
        fake.effectChannel = -1;  // halting a channel drops its effects
    return 0;
}
void FakeFreeChunk(Mix_Chunk *)
{
    ++fake.chunksFreed;
}
int FakeSetPanning(int chan, Uint8 l, Uint8 r)
{
    fake.pannings.push_back({chan, {l, r}});
    return 1;
}
const char *FakeGetError()
{
    // The pointer refers to fake.error's buffer and holds only until that text next changes.
    return fake.error.c_str();
}
const char *FakeDeviceName(int index, int)
{
    // The returned pointer refers to one static string that the next call overwrites, so a caller
    // must use each name before asking for another.
    static std::string name;
    name = "device-" + std::to_string(index);
    return name.c_str();
}

// Fills the function table with the fakes, so TMixerDevice drives them in place of SDL_mixer; each
// test builds its device from a fresh table.
TMixerFunctions FakeFunctions()
{
    TMixerFunctions f;
    f.Mix_OpenAudio = FakeOpenAudio;
    f.Mix_OpenAudioDevice = FakeOpenAudioDevice;
    f.Mix_QuerySpec = FakeQuerySpec;
    f.Mix_CloseAudio = FakeCloseAudio;
    f.Mix_QuickLoad_RAW = FakeQuickLoad;
    f.Mix_PlayChannelTimed = FakePlay;
    f.Mix_RegisterEffect = FakeRegister;
    f.Mix_UnregisterEffect = FakeUnregister;
    f.Mix_HaltChannel = FakeHalt;
    f.Mix_FreeChunk = FakeFreeChunk;
    f.Mix_SetPanning = FakeSetPanning;
    f.SDL_GetError = FakeGetError;
    f.SDL_GetAudioDeviceName = FakeDeviceName;
    return f;
}

// A player's hold on the mixer.
struct TMixerChannel {
    // The device hands this buffer to Mix_QuickLoad_RAW as the chunk's bytes.
    uint8_t chunk_buffer[MixerChunkBytes] = {};
    Mix_Chunk *chunk_movie = nullptr;
    // -1 together with a null chunk_movie means the player holds no channel; a failed open or a
    // completed close leaves the fields in that state.
    int mix_movie_channel = -1;
};

// No-op effect callbacks: the fake never calls them and only records the argument registered with
// them.
void Effect(int, void *, int, void *) {}
void Done(int, void *) {}

class MixerDeviceTest : public ::testing::Test {
protected:
    // Resets the global fake, so no state carries from one test to the next.
    void SetUp() override { fake = FakeMixer{}; }
};

// Returns the runtime_error text thrown by OpenChannel, or an empty string when the open succeeds.
std::string OpenError(TMixerDevice &dev, TMixerChannel &ch, int audioDevice = -1)
{
    try {
        dev.OpenChannel(ch.chunk_buffer, ch.chunk_movie, ch.mix_movie_channel, audioDevice, Effect,
                       Done, &ch);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return {};
}

} // namespace

TEST_F(MixerDeviceTest, FirstRateThatOpensIsKeptAndItsGrantedRateUsed)
{
    struct Case {
        const char *name;
        std::set<int> refused;
        int granted;
        std::vector<int> asked;
        int index, rate;
    };
    // Rates are tried in the order 44100, 48000, 96000, 192000, and the first that opens ends the
    // search, with index its position in that list: with 44100 refused, two rates are asked and
    // index 1 is kept. When the mixer grants 22050 for 44100, Rate reports 22050 while the index
    // stays 0.
    const Case cases[] = {
        {"44100 opens", {}, 0, {44100}, 0, 44100},
        {"44100 refused, 48000 granted", {44100}, 0, {44100, 48000}, 1, 48000},
        {"only 192000 opens", {44100, 48000, 96000}, 0, {44100, 48000, 96000, 192000}, 3, 192000},
        {"granted rate other than asked", {}, 22050, {44100}, 0, 22050},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake = FakeMixer{};
        fake.refused = c.refused;
        fake.grantedRate = c.granted;
        TMixerDevice dev(FakeFunctions());
        TMixerChannel ch;
        // A non-zero byte planted in the buffer shows that the open fills the chunk's bytes with
        // silence.
        ch.chunk_buffer[5] = 0x55;
        EXPECT_EQ(OpenError(dev, ch), "");
        EXPECT_EQ(fake.askedRates, c.asked);
        EXPECT_EQ(dev.SampleRateIndex(), c.index);
        EXPECT_EQ(dev.Rate(), c.rate);
        EXPECT_EQ(dev.OpenCount(), 1);
        EXPECT_TRUE(dev.DeviceOpen());
        EXPECT_EQ(ch.mix_movie_channel, 3);
        EXPECT_EQ(ch.chunk_movie, &fake.chunk);
        EXPECT_EQ(fake.chunkBytes, ch.chunk_buffer);
        EXPECT_EQ(fake.chunk.alen, 1024u);
        EXPECT_EQ(ch.chunk_buffer[5], 0) << "the chunk's bytes are silence";
        EXPECT_EQ(fake.effectChannel, 3);
        EXPECT_EQ(fake.effectArg, &ch);
    }
}

TEST_F(MixerDeviceTest, AllRatesRefusedFailsAndTheNextOpenTriesThemAgain)
{
    fake.refused = {44100, 48000, 96000, 192000};
    TMixerDevice dev(FakeFunctions());
    TMixerChannel ch;
    // When every rate fails, the message carries the error of the last attempt, 192000, and no
    // chunk or channel is taken.
    EXPECT_EQ(OpenError(dev, ch), "SDL_OpenAudio:refused 192000");
    EXPECT_EQ(fake.askedRates, (std::vector<int>{44100, 48000, 96000, 192000}));
    EXPECT_EQ(dev.SampleRateIndex(), -1);
    EXPECT_EQ(dev.OpenCount(), 0);
    EXPECT_FALSE(dev.DeviceOpen());
    EXPECT_EQ(ch.mix_movie_channel, -1);
    EXPECT_EQ(ch.chunk_movie, nullptr);
    EXPECT_EQ(fake.chunksLoaded, 0);

    // Sound is back: the next open starts again from the first rate.
    fake.refused = {44100};
    fake.askedRates.clear();
    EXPECT_EQ(OpenError(dev, ch), "");
    EXPECT_EQ(fake.askedRates, (std::vector<int>{44100, 48000}));
    EXPECT_EQ(dev.SampleRateIndex(), 1);
    EXPECT_EQ(dev.Rate(), 48000);
    EXPECT_EQ(dev.OpenCount(), 1);
}

TEST_F(MixerDeviceTest, DeviceThatIsNotSixteenBitStereoIsOpenedAgainWithoutLayoutChange)
{
    // The first open allows channel changes and the fake grants 6 channels, so the device must
    // close and open again allowing only rate changes, ending with 2 channels and exactly one
    // open.
    fake.grantedChannels = 6;
    TMixerDevice dev(FakeFunctions());
    TMixerChannel ch;
    EXPECT_EQ(OpenError(dev, ch), "");
    EXPECT_EQ(fake.closes, 1);
    ASSERT_EQ(fake.allowedChanges.size(), 2u);
    EXPECT_EQ(fake.allowedChanges[1], SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    EXPECT_EQ(fake.askedRates, (std::vector<int>{44100, 44100}));
    EXPECT_EQ(fake.specChannels, 2);
    EXPECT_EQ(dev.Rate(), 44100);
    EXPECT_EQ(fake.openDepth, 1) << "the device is open once";
}

TEST_F(MixerDeviceTest, LaterChannelsReuseTheDeviceAndNamedDeviceOpensThroughItsName)
{
    TMixerDevice dev(FakeFunctions());
    TMixerChannel a, b;
    // Device index 1 is turned into its name through SDL_GetAudioDeviceName, here "device-1", and
    // opened by that name; the second player's open with index 2 opens nothing, since the device
    // is already open.
    EXPECT_EQ(OpenError(dev, a, 1), "");
    ASSERT_EQ(fake.devices.size(), 1u);
    EXPECT_EQ(fake.devices[0], "device-1");
    EXPECT_EQ(fake.allowedChanges[0],
              SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
    EXPECT_EQ(OpenError(dev, b, 2), "");
    EXPECT_EQ(fake.opens, 1) << "the second player only takes a channel";
    EXPECT_EQ(dev.OpenCount(), 2);
}

TEST_F(MixerDeviceTest, ChunkOrChannelFailureAfterTheDeviceOpened)
{
    struct Case {
        const char *name;
        bool chunkFails, noChannel;
        std::string message;
        int freed;
    };
    // A failed chunk load leaves nothing to free, while a failed play frees the chunk already
    // loaded, so chunksFreed is 0 and 1; in both cases the device stays open but counts no
    // channel.
    const Case cases[] = {
        {"no chunk", true, false, "no chunk movie avaiable:out of memory", 0},
        {"no channel", false, true, "no free channel available", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake = FakeMixer{};
        fake.chunkFails = c.chunkFails;
        fake.noFreeChannel = c.noChannel;
        TMixerDevice dev(FakeFunctions());
        TMixerChannel ch;
        EXPECT_EQ(OpenError(dev, ch), c.message);
        EXPECT_EQ(dev.OpenCount(), 0);
        EXPECT_TRUE(dev.DeviceOpen());
        EXPECT_EQ(ch.chunk_movie, nullptr);
        EXPECT_EQ(ch.mix_movie_channel, -1);
        EXPECT_EQ(fake.chunksFreed, c.freed);
        // The next open keeps the device as it is and only takes a channel.
        fake.chunkFails = fake.noFreeChannel = false;
        EXPECT_EQ(OpenError(dev, ch), "");
        EXPECT_EQ(fake.opens, 1);
        EXPECT_EQ(dev.OpenCount(), 1);
        dev.Shutdown();
        EXPECT_EQ(fake.openDepth, 0) << "closing at the end releases the one open";
    }
}

TEST_F(MixerDeviceTest, CloseChannelReleasesEverythingAlsoAfterTheChannelWasHalted)
{
    struct Case {
        const char *name;
        bool haltFirst;
    };
    for (const Case c : {Case{"effect registered", false}, Case{"channel halted before", true}}) {
        SCOPED_TRACE(c.name);
        fake = FakeMixer{};
        TMixerDevice dev(FakeFunctions());
        TMixerChannel ch;
        ASSERT_EQ(OpenError(dev, ch), "");
        // Halting first drops the registered effect, so CloseChannel's unregister fails with "No
        // such effect registered"; it must tolerate that and still halt, free and reset.
        if (c.haltFirst)
            FakeHalt(ch.mix_movie_channel);
        EXPECT_NO_THROW(dev.CloseChannel(ch.chunk_movie, ch.mix_movie_channel, Effect));
        EXPECT_EQ(ch.mix_movie_channel, -1);
        EXPECT_EQ(ch.chunk_movie, nullptr);
        EXPECT_EQ(fake.chunksFreed, 1);
        EXPECT_EQ(fake.halted.back(), 3);
        EXPECT_EQ(fake.effectChannel, -1);
        EXPECT_TRUE(dev.DeviceOpen()) << "the device outlives the channel";
        // After the first close the channel reads -1 and the chunk null, so a second close finds
        // nothing to release.
        EXPECT_NO_THROW(dev.CloseChannel(ch.chunk_movie, ch.mix_movie_channel, Effect)) << "closing again does nothing";
        EXPECT_EQ(fake.chunksFreed, 1);
    }
}

TEST_F(MixerDeviceTest, UnregisterFailureOtherThanMissingEffectLeavesTheChannel)
{
    TMixerDevice dev(FakeFunctions());
    TMixerChannel ch;
    ASSERT_EQ(OpenError(dev, ch), "");
    // Channel 7 is not the fake's channel 3, so unregister fails with "Invalid channel number" and
    // CloseChannel throws before halting or freeing, leaving the fields as they were.
    ch.mix_movie_channel = 7;  // a channel the mixer does not know
    try {
        dev.CloseChannel(ch.chunk_movie, ch.mix_movie_channel, Effect);
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Can not unregister audio mixer:Invalid channel number");
    }
    EXPECT_EQ(ch.mix_movie_channel, 7);
    EXPECT_NE(ch.chunk_movie, nullptr);
    EXPECT_TRUE(fake.halted.empty());
    EXPECT_EQ(fake.chunksFreed, 0);
}

TEST_F(MixerDeviceTest, PanningActsOnlyOnceAChannelOfTheProcessIsOpen)
{
    TMixerDevice dev(FakeFunctions());
    TMixerChannel ch;
    // With no channel open the channel is -1, and nothing reaches the mixer.
    dev.SetPanning(ch.mix_movie_channel, 255, 0);
    EXPECT_TRUE(fake.pannings.empty());
    ASSERT_EQ(OpenError(dev, ch), "");
    // PanningOf gives side 0 the centre 127/127, side 1 left only 255/0 and side 2 right only
    // 0/255, each applied to channel 3.
    for (int side : {0, 1, 2}) {
        const TPanning p = PanningOf(side);
        dev.SetPanning(ch.mix_movie_channel, p.left, p.right);
    }
    const std::vector<std::pair<int, std::pair<int, int>>> want = {
        {3, {127, 127}}, {3, {255, 0}}, {3, {0, 255}}};
    EXPECT_EQ(fake.pannings, want);
}

TEST_F(MixerDeviceTest, ShutdownClosesTheDeviceOnce)
{
    {
        TMixerDevice dev(FakeFunctions());
        TMixerChannel ch;
        ASSERT_EQ(OpenError(dev, ch), "");
        dev.Shutdown();
        EXPECT_FALSE(dev.DeviceOpen());
        EXPECT_EQ(fake.closes, 1);
    }
    EXPECT_EQ(fake.closes, 1) << "the destructor does not close a closed device";
    {
        TMixerDevice dev(FakeFunctions());
        TMixerChannel ch;
        ASSERT_EQ(OpenError(dev, ch), "");
    }
    EXPECT_EQ(fake.closes, 2) << "the destructor closes an open device";
}

TEST(MixerFigures, VolumeAndHardwareBuffer)
{
    // Volumes scale 0..1 onto 0..128: 0.5 gives 64 and 0.75 gives 96, while 0.00390625 is half a
    // step (0.5) giving 0 and 0.01171875 is 1.5 steps giving 2, so halves go to the even
    // neighbour.
    const std::pair<double, int> volumes[] = {{1.0, 128}, {0.0, 0},      {0.5, 64},
                                              {0.00390625, 0}, {0.01171875, 2}, {0.75, 96}};
    for (auto [v, want] : volumes)
        EXPECT_EQ(MixerVolumeOf(v), want) << v;
    // Each rate in the list gets twice the buffer of the one before it, from 8192 at 44100 to
    // 65536 at 192000.
    const std::pair<int, int> buffers[] = {{44100, 8192}, {48000, 16384}, {96000, 32768},
                                           {192000, 65536}};
    for (auto [rate, want] : buffers)
        EXPECT_EQ(AudioHWBufSizeOf(rate), want) << rate;
}

// What the effect reads is set up before the mixing thread can call it: the preparation sees the
// granted rate while nothing plays and no effect is registered yet; a failed preparation leaves
// no chunk and no channel behind.
TEST_F(MixerDeviceTest, PreparationRunsAtTheGrantedRateBeforeTheEffectIsRegistered)
{
    fake.grantedRate = 48000;
    TMixerDevice dev(FakeFunctions());
    TMixerChannel ch;
    int seenRate = 0, chunksAtPrepare = -1, effectAtPrepare = 0;
    dev.OpenChannel(ch.chunk_buffer, ch.chunk_movie, ch.mix_movie_channel, -1, Effect, Done, &ch,
                    [&](int rate) {
                        seenRate = rate;
                        chunksAtPrepare = fake.chunksLoaded;
                        effectAtPrepare = fake.effectChannel;
                    });
    EXPECT_EQ(seenRate, 48000);
    EXPECT_EQ(chunksAtPrepare, 0);
    EXPECT_EQ(effectAtPrepare, -1);
    EXPECT_EQ(fake.effectChannel, fake.nextChannel);
    EXPECT_EQ(ch.mix_movie_channel, fake.nextChannel);
    dev.CloseChannel(ch.chunk_movie, ch.mix_movie_channel, Effect);

    TMixerChannel failed;
    // A throwing preparation ends OpenChannel with that exception; the channel's fields stay
    // empty, chunksLoaded still counts only the first channel's chunk, no effect remains, and
    // OpenCount reads 1.
    EXPECT_THROW(dev.OpenChannel(failed.chunk_buffer, failed.chunk_movie, failed.mix_movie_channel,
                                 -1, Effect, Done, &failed,
                                 [](int) { throw std::runtime_error("no target"); }),
                 std::runtime_error);
    EXPECT_EQ(failed.chunk_movie, nullptr);
    EXPECT_EQ(failed.mix_movie_channel, -1);
    EXPECT_EQ(fake.chunksLoaded, 1);
    EXPECT_EQ(fake.effectChannel, -1);
    EXPECT_EQ(dev.OpenCount(), 1);
}
