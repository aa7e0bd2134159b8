#pragma once
// The process's one SDL_mixer output device and the players' channels on it.
//
// The device is opened by the first player that takes a channel, at the first rate of
// MixerSampleRates that opens, as signed 16-bit little-endian stereo with 1024-sample chunks, and
// stays open until Shutdown(). Each player then plays a looping chunk of 1024 silent bytes on a
// channel of its own whose sound the player's effect callback replaces.
//
// Every SDL/SDL_mixer call goes through a TMixerFunctions table (filled from the player's library
// table), so that a test can put fakes in place of the real library.
#include <SDL_mixer.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace avplayer {

inline constexpr int MixerSampleRates[4] = {44100, 48000, 96000, 192000};
inline constexpr int MixerChannels = 2;
inline constexpr int MixerChannelLayout = 3;   // front left + front right
inline constexpr int MixerChunkSamples = 1024;  // samples per device buffer
inline constexpr int MixerChunkBytes = 1024;    // bytes of a player's silent chunk
inline constexpr Uint16 MixerFormat = AUDIO_S16LSB;

// SDL_mixer's error text when the effect to remove is not (any longer) on the channel, as after
// the channel was halted: the effect is gone, which is what unregistering wants.
inline constexpr const char *MixerNoSuchEffect = "No such effect registered";

struct TMixerFunctions {
    decltype(&::Mix_OpenAudio) Mix_OpenAudio = nullptr;
    decltype(&::Mix_OpenAudioDevice) Mix_OpenAudioDevice = nullptr;
    decltype(&::Mix_QuerySpec) Mix_QuerySpec = nullptr;
    decltype(&::Mix_CloseAudio) Mix_CloseAudio = nullptr;
    decltype(&::Mix_QuickLoad_RAW) Mix_QuickLoad_RAW = nullptr;
    decltype(&::Mix_PlayChannelTimed) Mix_PlayChannelTimed = nullptr;
    decltype(&::Mix_RegisterEffect) Mix_RegisterEffect = nullptr;
    decltype(&::Mix_UnregisterEffect) Mix_UnregisterEffect = nullptr;
    decltype(&::Mix_HaltChannel) Mix_HaltChannel = nullptr;
    decltype(&::Mix_FreeChunk) Mix_FreeChunk = nullptr;
    decltype(&::Mix_SetPanning) Mix_SetPanning = nullptr;
    decltype(&::SDL_GetError) SDL_GetError = nullptr;
    decltype(&::SDL_GetAudioDeviceName) SDL_GetAudioDeviceName = nullptr;  // may be missing
};

class TMixerDevice {
public:
    TMixerDevice() = default;
    explicit TMixerDevice(const TMixerFunctions &fn) : FFn(fn) {}
    TMixerDevice(const TMixerDevice &) = delete;
    TMixerDevice &operator=(const TMixerDevice &) = delete;
    // Closes the device when it is still open.
    ~TMixerDevice();

    void SetFunctions(const TMixerFunctions &fn);
    bool HasFunctions() const;

    // Opens the device when it is not open yet (audioDevice >= 0 names the SDL output device),
    // then zeroes the MixerChunkBytes bytes at chunkBuffer, makes them a chunk (`chunk`) and
    // plays it in a loop on a free channel (`channel`) with `effect` registered for `udata`.
    // `prepare`, when given, is called with the device's real rate once the device is open and
    // before the channel plays: whatever the effect reads is set up there, before the mixing
    // thread can call the effect. An exception from it leaves nothing playing.
    // Throws std::runtime_error with "SDL_OpenAudio:%s", "no chunk movie avaiable:%s" or "no free
    // channel available"; after a failure chunk is nullptr and channel -1.
    void OpenChannel(uint8_t *chunkBuffer, Mix_Chunk *&chunk, int &channel, int audioDevice,
                     Mix_EffectFunc_t effect, Mix_EffectDone_t done, void *udata,
                     const std::function<void(int rate)> &prepare = {});

    // Sets the channel's left and right volume (0..255) while a channel of the process is open
    // and `channel` is one. The channel number is read under the device's lock.
    void SetPanning(const int &channel, int left, int right);

    // Removes the effect, halts the channel and frees the chunk. An effect that is already gone
    // (the channel was halted) counts as removed. Throws "Can not unregister audio mixer:%s" when
    // the effect cannot be removed; the channel is then left as it was.
    void CloseChannel(Mix_Chunk *&chunk, int &channel, Mix_EffectFunc_t effect);

    // Closes the device when it is open. The mixing thread has ended when this returns.
    void Shutdown();

    // Position in MixerSampleRates of the rate the device was opened at; -1 before any open.
    int SampleRateIndex() const;
    // Channels opened so far in the process (never decreases).
    int OpenCount() const;
    // The rate the device really plays at (what the mixer reports); 0 while it is closed.
    int Rate() const;
    bool DeviceOpen() const;

private:
    bool TryOpen(int rate, const char *deviceName);
    std::string LastError() const;

    TMixerFunctions FFn;
    mutable std::mutex FLock;  // guards the fields below against two players opening at once
    int FSampleRateIndex = -1;
    int FOpenCount = 0;
    int FRate = 0;
    bool FDeviceOpen = false;
};

// The process's device (made at its first use; its functions come from the player's table).
TMixerDevice &ProcessMixer();
// Closes the process's device once no effect callback runs; called before the libraries go.
void ShutdownProcessMixer();

// Mixer volume (0..128) for a player volume in 0..1: volume × 128 rounded half to even.
int MixerVolumeOf(double volume);

// Assumed size in bytes of the audio hardware buffer at the given output rate.
int AudioHWBufSizeOf(int rate);

// Left and right mixer volumes for an audio channel side: 0 both, 1 left, 2 right.
struct TPanning {
    int left, right;
};
TPanning PanningOf(int audioChannel);

} // namespace avplayer
