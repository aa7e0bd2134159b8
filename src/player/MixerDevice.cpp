/*
 * Implements the shared mixer device. Under FLock, OpenChannel opens the device through TryOpen
 * when it is closed, hands the real rate to prepare, then turns the caller's zeroed buffer into a
 * looping chunk and registers the effect on whichever channel the mixer picked. CloseChannel
 * undoes one channel, and Shutdown closes the device but keeps the chosen rate index, so a later
 * open tries only that rate. The helper functions at the end convert player volume, buffer size
 * and channel side into mixer values.
 */
#include "player/MixerDevice.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace avplayer {

TMixerDevice::~TMixerDevice()
{
    Shutdown();
}

void TMixerDevice::SetFunctions(const TMixerFunctions &fn)
{
    std::lock_guard lock(FLock);
    FFn = fn;
}

bool TMixerDevice::HasFunctions() const
{
    std::lock_guard lock(FLock);
    return FFn.Mix_OpenAudio != nullptr;
}

std::string TMixerDevice::LastError() const
{
    // This reads FFn without taking FLock because its callers already hold it, and a std::mutex
    // cannot be locked twice by the same thread.
    const char *e = FFn.SDL_GetError ? FFn.SDL_GetError() : nullptr;
    return e ? std::string(e) : std::string();
}

// Opens the device at `rate` and makes sure it plays signed 16-bit stereo; the rate may differ
// from the one asked for (the mixer reports it).
bool TMixerDevice::TryOpen(int rate, const char *deviceName)
{
    // A named device is opened with frequency and channel changes allowed; without a name,
    // Mix_OpenAudio is used.
    const int res = deviceName
        ? FFn.Mix_OpenAudioDevice(rate, MixerFormat, MixerChannels, MixerChunkSamples, deviceName,
                                  SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE)
        : FFn.Mix_OpenAudio(rate, MixerFormat, MixerChannels, MixerChunkSamples);
    if (res < 0)
        return false;
    int freq = 0, channels = 0;
    Uint16 format = 0;
    // A zero return means no spec could be read, and the attempt counts as failed.
    if (FFn.Mix_QuerySpec(&freq, &format, &channels) == 0)
        return false;
    if (format != MixerFormat || channels != MixerChannels) {
        // The device took another layout: open again without allowing it (SDL then converts).
        FFn.Mix_CloseAudio();
        // deviceName may be nullptr here; this second open allows only a frequency change.
        if (FFn.Mix_OpenAudioDevice(rate, MixerFormat, MixerChannels, MixerChunkSamples, deviceName,
                                    SDL_AUDIO_ALLOW_FREQUENCY_CHANGE) < 0)
            return false;
        if (FFn.Mix_QuerySpec(&freq, &format, &channels) == 0)
            return false;
        if (format != MixerFormat || channels != MixerChannels) {
            FFn.Mix_CloseAudio();
            return false;
        }
    }
    // A nonpositive rate is refused because FRate is what prepare receives, and 0 stands for a
    // closed device.
    if (freq <= 0) {
        FFn.Mix_CloseAudio();
        return false;
    }
    // FRate is the reported frequency, which can differ from the requested one because frequency
    // changes are allowed.
    FRate = freq;
    FDeviceOpen = true;
    return true;
}

void TMixerDevice::OpenChannel(uint8_t *chunkBuffer, Mix_Chunk *&chunk, int &channel,
                               int audioDevice, Mix_EffectFunc_t effect, Mix_EffectDone_t done,
                               void *udata, const std::function<void(int rate)> &prepare)
{
    // The whole open runs under the lock, so two players cannot both see the device closed and
    // open it twice.
    std::lock_guard lock(FLock);
    chunk = nullptr;
    channel = -1;
    if (!FFn.Mix_OpenAudio)
        throw std::runtime_error("SDL_OpenAudio:SDL_mixer is not loaded");
    // The buffer is zeroed before the chunk is built, so the channel plays silence wherever the
    // effect leaves samples alone.
    std::memset(chunkBuffer, 0, MixerChunkBytes);

    std::string name;
    bool named = false;
    // A negative index, a missing function or a null name falls back to the default device; the
    // name is kept in a local string that outlives every TryOpen call.
    if (audioDevice >= 0 && FFn.SDL_GetAudioDeviceName) {
        if (const char *n = FFn.SDL_GetAudioDeviceName(audioDevice, 0)) {
            name = n;
            named = true;
        }
    }
    const char *deviceName = named ? name.c_str() : nullptr;

    if (!FDeviceOpen) {
        // On the first open, the rates are tried in order. If 44100 fails and 48000 opens, the
        // index becomes 1, and later opens try only 48000.
        if (FSampleRateIndex == -1) {
            for (int i = 0; i < 4; ++i) {
                if (TryOpen(MixerSampleRates[i], deviceName)) {
                    FSampleRateIndex = i;
                    break;
                }
            }
            if (FSampleRateIndex == -1)
                throw std::runtime_error("SDL_OpenAudio:" + LastError());
        } else if (!TryOpen(MixerSampleRates[FSampleRateIndex], deviceName)) {
            throw std::runtime_error("SDL_OpenAudio:" + LastError());
        }
    }

    if (prepare)
        prepare(FRate);

    chunk = FFn.Mix_QuickLoad_RAW(chunkBuffer, MixerChunkBytes);
    if (!chunk)
        throw std::runtime_error("no chunk movie avaiable:" + LastError());
    // Channel -1 takes the first free channel, loops -1 repeats the chunk forever, and ticks -1
    // sets no time limit.
    const int got = FFn.Mix_PlayChannelTimed(-1, chunk, -1, -1);
    if (got < 0) {
        // Nothing plays the chunk: give it back rather than keep it until a close that never comes.
        FFn.Mix_FreeChunk(chunk);
        chunk = nullptr;
        throw std::runtime_error("no free channel available");
    }
    FFn.Mix_RegisterEffect(got, effect, done, udata);
    channel = got;
    ++FOpenCount;
}

void TMixerDevice::SetPanning(const int &channel, int left, int right)
{
    std::lock_guard lock(FLock);
    // Nothing happens until some channel has been opened in the process.
    if (FOpenCount == 0 || channel < 0 || !FFn.Mix_SetPanning)
        return;
    // Values outside 0..255 wrap in the cast; 256 becomes 0.
    FFn.Mix_SetPanning(channel, static_cast<Uint8>(left), static_cast<Uint8>(right));
}

void TMixerDevice::CloseChannel(Mix_Chunk *&chunk, int &channel, Mix_EffectFunc_t effect)
{
    std::lock_guard lock(FLock);
    // A negative channel means the channel is already closed, so a repeated close only frees a
    // remaining chunk.
    if (channel >= 0) {
        if (FFn.Mix_UnregisterEffect(channel, effect) == 0) {
            const std::string err = LastError();
            if (err != MixerNoSuchEffect)
                throw std::runtime_error("Can not unregister audio mixer:" + err);
        }
        // The channel is set to -1 after halting, so a second close skips this block.
        FFn.Mix_HaltChannel(channel);
        channel = -1;
    }
    if (chunk) {
        FFn.Mix_FreeChunk(chunk);
        chunk = nullptr;
    }
}

void TMixerDevice::Shutdown()
{
    std::lock_guard lock(FLock);
    // FSampleRateIndex and FOpenCount stay as they are.
    if (!FDeviceOpen)
        return;
    if (FFn.Mix_CloseAudio)
        FFn.Mix_CloseAudio();
    FDeviceOpen = false;
    FRate = 0;
}

int TMixerDevice::SampleRateIndex() const
{
    std::lock_guard lock(FLock);
    return FSampleRateIndex;
}

int TMixerDevice::OpenCount() const
{
    std::lock_guard lock(FLock);
    return FOpenCount;
}

int TMixerDevice::Rate() const
{
    std::lock_guard lock(FLock);
    return FRate;
}

bool TMixerDevice::DeviceOpen() const
{
    std::lock_guard lock(FLock);
    return FDeviceOpen;
}

int MixerVolumeOf(double volume)
{
    // Worked values: 0.5 gives 64. 1/256 gives x = 0.5, and the even floor 0 is kept. 3/256 gives
    // x = 1.5, and the odd floor 1 becomes 2. An input of 1.5 is clamped to 128, and -0.2 is
    // clamped to 0.
    const double x = volume * 128.0;
    double r = std::floor(x);
    const double frac = x - r;
    if (frac > 0.5 || (frac == 0.5 && std::fmod(r, 2.0) != 0.0))
        r += 1.0;
    if (r < 0)
        r = 0;
    if (r > 128)
        r = 128;
    return static_cast<int>(r);
}

int AudioHWBufSizeOf(int rate)
{
    // rate/1000 is integer division. 44100 gives 44 × 46 = 2024, which rounds up to the power of
    // two 2048, and 2 × 2048 × 2 bytes = 8192. A rate of 0 gives 4.
    const int n = (rate / 1000) * 46;
    int p = 1;
    while (p < n)
        p *= 2;
    return MixerChannels * p * 2;
}

TPanning PanningOf(int audioChannel)
{
    // Any value other than 1 or 2, including 0, gives 127 on each side, about half of 255.
    switch (audioChannel) {
    case 1:
        return {255, 0};
    case 2:
        return {0, 255};
    default:
        return {127, 127};
    }
}

} // namespace avplayer
