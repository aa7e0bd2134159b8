// Run-time loading of FFmpeg, SDL2 and SDL2_mixer into the player's function table.
#include "player/AVLib.h"

#include "player/AVPlayer.h"
#include "player/MixerDevice.h"
#include "player/extras/Extras.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace avplayer {

TAVFunctions AV;

namespace {

// Versioned file names of the libraries, in TAVLibIndex order (the order they are loaded in, so
// that each library finds the ones it needs already loaded).
const std::array<const char *, libCount> kLibraryFiles = {
    "libavutil.so.57",  "libswresample.so.4", "libswscale.so.6",
    "libavcodec.so.59", "libavformat.so.59",  "libavfilter.so.8",
    "libavdevice.so.59", "libSDL2-2.0.so.0",  "libSDL2_mixer-2.0.so.0",
};

// Functions whose absence is not an error.
bool isOptional(const char *name)
{
    return std::string_view(name) == "SDL_GetAudioDeviceName";
}

std::mutex gLoadLock; // serialises loading and unloading
std::array<void *, libCount> gHandles{};
std::atomic<bool> gAVLoaded{false};
std::atomic<bool> gSDLLoaded{false};

std::string formatText(const char *format, const std::string &a, const std::string &b = {})
{
    const int n = std::snprintf(nullptr, 0, format, a.c_str(), b.c_str());
    std::string out(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0)
        std::snprintf(out.data(), out.size() + 1, format, a.c_str(), b.c_str());
    return out;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
template <class Fn>
void resolveInto(Fn &entry, int lib, const char *name)
{
    void *p = nullptr;
    if (isOptional(name))
        p = dlsym(gHandles[lib], name);
    else
        p = ResolveFunction(gHandles[lib], name);
    entry = reinterpret_cast<Fn>(p);
}

// Fills the table entries of the libraries in [first, last).
void resolveLibraries(int first, int last)
{
#define AVPLAYER_RESOLVE(lib, name)                                                                     \
    if ((lib) >= first && (lib) < last)                                                                 \
        resolveInto(AV.name, lib, #name);
    AVPLAYER_FFMPEG_FUNCTIONS(AVPLAYER_RESOLVE)
    AVPLAYER_SDL_ALL_FUNCTIONS(AVPLAYER_RESOLVE)
#undef AVPLAYER_RESOLVE
}

void clearLibraries(int first, int last)
{
#define AVPLAYER_CLEAR(lib, name)                                                                       \
    if ((lib) >= first && (lib) < last)                                                                 \
        AV.name = nullptr;
    AVPLAYER_FFMPEG_FUNCTIONS(AVPLAYER_CLEAR)
    AVPLAYER_SDL_ALL_FUNCTIONS(AVPLAYER_CLEAR)
#undef AVPLAYER_CLEAR
}
#pragma GCC diagnostic pop

// Forgets the libraries in [first, last). Libraries that loaded completely stay mapped: FFmpeg's
// codec libraries and SDL keep threads, thread-local data and exit handlers of their own, which
// must not point into unmapped code. A library that failed its checks is closed again.
void closeLibraries(int first, int last, bool unmap = false)
{
    clearLibraries(first, last);
    for (int i = last - 1; i >= first; --i) {
        if (gHandles[i] && unmap)
            dlclose(gHandles[i]);
        gHandles[i] = nullptr;
    }
}

// Opens one library of the table and checks its major version before anything else is taken
// from it.
void openLibrary(int lib)
{
    const std::string file = kLibraryFiles[lib];
    gHandles[lib] = LoadSharedLibrary(file, ExecutableFolder());
    void *h = gHandles[lib];
    auto version = [&](const char *fn) {
        return reinterpret_cast<unsigned (*)()>(ResolveFunction(h, fn))();
    };
    switch (lib) {
    case libAVUtil:
        CheckMajorVersion(file, version("avutil_version"), LIBAVUTIL_VERSION_MAJOR);
        break;
    case libSwResample:
        CheckMajorVersion(file, version("swresample_version"), LIBSWRESAMPLE_VERSION_MAJOR);
        break;
    case libSwScale:
        CheckMajorVersion(file, version("swscale_version"), LIBSWSCALE_VERSION_MAJOR);
        break;
    case libAVCodec:
        CheckMajorVersion(file, version("avcodec_version"), LIBAVCODEC_VERSION_MAJOR);
        break;
    case libAVFormat:
        CheckMajorVersion(file, version("avformat_version"), LIBAVFORMAT_VERSION_MAJOR);
        break;
    case libAVFilter:
        CheckMajorVersion(file, version("avfilter_version"), LIBAVFILTER_VERSION_MAJOR);
        break;
    case libAVDevice:
        CheckMajorVersion(file, version("avdevice_version"), LIBAVDEVICE_VERSION_MAJOR);
        break;
    case libSDL: {
        SDL_version v{};
        reinterpret_cast<void (*)(SDL_version *)>(ResolveFunction(h, "SDL_GetVersion"))(&v);
        CheckMajorVersion(file, unsigned(v.major) << 16, SDL_MAJOR_VERSION);
        break;
    }
    case libSDLMixer: {
        const SDL_version *v =
            reinterpret_cast<const SDL_version *(*)()>(ResolveFunction(h, "Mix_Linked_Version"))();
        CheckMajorVersion(file, v ? unsigned(v->major) << 16 : 0, SDL_MIXER_MAJOR_VERSION);
        break;
    }
    default:
        break;
    }
}

} // namespace

std::string ExecutableFolder()
{
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return {};
    std::string path(buf, size_t(n));
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return path.substr(0, slash + 1);
}

void *LoadSharedLibrary(const std::string &fileName, const std::string &exeDir)
{
    // A name with a slash would make the loader open it relative to the current folder.
    if (fileName.empty() || fileName.find('/') != std::string::npos)
        throw std::runtime_error(
            formatText("Can not load %s error:%s", fileName, "not a bare library file name"));
    std::string lastTried = fileName;
    std::string error;
    if (!exeDir.empty()) {
        std::string dir = exeDir;
        if (dir.back() != '/')
            dir += '/';
        const std::string local = dir + fileName;
        if (access(local.c_str(), F_OK) == 0) {
            if (void *h = dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL))
                return h;
            lastTried = local;
            const char *e = dlerror();
            error = e ? e : "";
        }
    }
    if (void *h = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL))
        return h;
    const char *e = dlerror();
    if (e)
        error = e;
    lastTried = fileName;
    throw std::runtime_error(formatText("Can not load %s error:%s", lastTried, error));
}

void *ResolveFunction(void *handle, const char *name)
{
    void *p = handle ? dlsym(handle, name) : nullptr;
    if (!p)
        throw std::runtime_error(formatText("Load %s failed!", name));
    return p;
}

void CheckMajorVersion(const std::string &fileName, unsigned runtimeVersion, unsigned headerMajor)
{
    const unsigned major = runtimeVersion >> 16;
    if (major != headerMajor)
        throw std::runtime_error(formatText(
            "Can not load %s error:%s", fileName,
            "major version " + std::to_string(major) + " found, " + std::to_string(headerMajor) +
                " expected"));
}

void LoadAVLib()
{
    if (gAVLoaded.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> lock(gLoadLock);
    if (gAVLoaded.load(std::memory_order_relaxed))
        return;
    try {
        for (int lib = libAVUtil; lib <= libAVDevice; ++lib)
            openLibrary(lib);
        resolveLibraries(libAVUtil, libAVDevice + 1);
    } catch (...) {
        closeLibraries(libAVUtil, libAVDevice + 1, true);
        throw;
    }
    // Once per process: skip repeated messages, network layer, devices, the log routing.
    // (FFmpeg registers its codecs, formats and filters and does its own locking by itself.)
    AV.av_log_set_flags(AV_LOG_SKIP_REPEATED);
    AV.avformat_network_init();
    AV.avdevice_register_all();
    AV.av_log_set_callback(av_log_callback);
    RegisterExtras();
    gAVLoaded.store(true, std::memory_order_release);
}

void LoadSDLLib()
{
    LoadAVLib();
    if (gSDLLoaded.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> lock(gLoadLock);
    if (gSDLLoaded.load(std::memory_order_relaxed))
        return;
    try {
        openLibrary(libSDL);
        resolveLibraries(libSDL, libSDL + 1);
        // SDL must leave SIGINT and SIGTERM to the program, so Ctrl+C and kill still end it.
        AV.SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (AV.SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO) != 0)
            throw std::runtime_error("Could not init SDL");
    } catch (...) {
        closeLibraries(libSDL, libSDL + 1, true);
        throw;
    }
    try {
        openLibrary(libSDLMixer);
        resolveLibraries(libSDLMixer, libSDLMixer + 1);
    } catch (...) {
        closeLibraries(libSDLMixer, libSDLMixer + 1, true);
        AV.SDL_Quit();
        closeLibraries(libSDL, libSDL + 1, true);
        throw;
    }
    gSDLLoaded.store(true, std::memory_order_release);
}

bool AVLibLoaded()
{
    return gAVLoaded.load(std::memory_order_acquire);
}

bool SDLLibLoaded()
{
    return gSDLLoaded.load(std::memory_order_acquire);
}

void UnloadAVLib()
{
    std::lock_guard<std::mutex> lock(gLoadLock);
    if (gSDLLoaded.load(std::memory_order_relaxed)) {
        // The mixer device closes first (its mixing thread ends with it), before the locks its
        // callbacks take and the libraries go.
        ShutdownProcessMixer();
        MixerOpenCount.store(0);
        AV.SDL_Quit();
        closeLibraries(libSDL, libSDLMixer + 1);
        gSDLLoaded.store(false, std::memory_order_release);
    }
    if (gAVLoaded.load(std::memory_order_relaxed)) {
        AV.av_log_set_callback(nullptr);
        AV.avformat_network_deinit();
        closeLibraries(libAVUtil, libAVDevice + 1);
        gAVLoaded.store(false, std::memory_order_release);
    }
}

std::string av_error_text(int errnum)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    if (!AV.av_strerror || AV.av_strerror(errnum, buf, sizeof(buf)) < 0)
        std::snprintf(buf, sizeof(buf), "Error number %d occurred", errnum);
    return buf;
}

} // namespace avplayer
