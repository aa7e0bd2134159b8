#pragma once
// The media libraries of the player, loaded at run time.
//
// FFmpeg 5.1, SDL2 and SDL2_mixer are opened once per process by their versioned file names (first
// from the executable's own folder, then through the system loader; never from the current folder)
// and every function the player calls is looked up by name into the one table `AV`:
//
//     AVFrame *f = AV.av_frame_alloc();
//
// The product does not link the libraries, so a direct call fails at link time. To call a function
// that is not in the table yet, add one line to the list of its library below.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/aes.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}
#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>

#include <cstdarg>
#include <string>
#include <thread>

// These header macros call library functions directly; they are replaced below by forms that go
// through the table, and `av_opt_set_int_list` is left free as the player's own name.
#undef av_err2str
#undef av_opt_set_int_list
#undef av_fourcc2str

namespace avplayer {

// The libraries, in the order they are loaded.
enum TAVLibIndex {
    libAVUtil,
    libSwResample,
    libSwScale,
    libAVCodec,
    libAVFormat,
    libAVFilter,
    libAVDevice,
    libSDL,
    libSDLMixer,
    libCount
};

// One line per function: X(library, function). The entry's type is the function's own
// (`decltype(&::name)`), so a call through the table is checked by the compiler like a direct one.
#define AVPLAYER_AVUTIL_FUNCTIONS(X)                                                                    \
    X(libAVUtil, avutil_version)                                                                        \
    X(libAVUtil, av_log_set_flags)                                                                      \
    X(libAVUtil, av_log_set_callback)                                                                   \
    X(libAVUtil, av_log_set_level)                                                                      \
    X(libAVUtil, av_log)                                                                                \
    X(libAVUtil, av_log_format_line2)                                                                   \
    X(libAVUtil, av_strerror)                                                                           \
    X(libAVUtil, av_gettime_relative)                                                                   \
    X(libAVUtil, av_malloc)                                                                             \
    X(libAVUtil, av_mallocz)                                                                            \
    X(libAVUtil, av_free)                                                                               \
    X(libAVUtil, av_freep)                                                                              \
    X(libAVUtil, av_fast_malloc)                                                                        \
    X(libAVUtil, av_strdup)                                                                             \
    X(libAVUtil, av_frame_alloc)                                                                        \
    X(libAVUtil, av_frame_free)                                                                         \
    X(libAVUtil, av_frame_unref)                                                                        \
    X(libAVUtil, av_frame_ref)                                                                          \
    X(libAVUtil, av_frame_move_ref)                                                                     \
    X(libAVUtil, av_frame_clone)                                                                        \
    X(libAVUtil, av_frame_get_buffer)                                                                   \
    X(libAVUtil, av_buffer_create)                                                                      \
    X(libAVUtil, av_frame_make_writable)                                                                \
    X(libAVUtil, av_rescale_q)                                                                          \
    X(libAVUtil, av_rescale_q_rnd)                                                                      \
    X(libAVUtil, av_dict_get)                                                                           \
    X(libAVUtil, av_dict_set)                                                                           \
    X(libAVUtil, av_dict_copy)                                                                          \
    X(libAVUtil, av_dict_free)                                                                          \
    X(libAVUtil, av_opt_find)                                                                           \
    X(libAVUtil, av_opt_set)                                                                            \
    X(libAVUtil, av_opt_set_int)                                                                        \
    X(libAVUtil, av_opt_set_bin)                                                                        \
    X(libAVUtil, av_opt_set_q)                                                                          \
    X(libAVUtil, av_opt_set_chlayout)                                                                   \
    X(libAVUtil, av_int_list_length_for_size)                                                           \
    X(libAVUtil, av_get_sample_fmt_name)                                                                \
    X(libAVUtil, av_get_packed_sample_fmt)                                                              \
    X(libAVUtil, av_get_bytes_per_sample)                                                               \
    X(libAVUtil, av_samples_get_buffer_size)                                                            \
    X(libAVUtil, av_get_channel_layout_nb_channels)                                                     \
    X(libAVUtil, av_get_default_channel_layout)                                                         \
    X(libAVUtil, av_channel_layout_default)                                                             \
    X(libAVUtil, av_channel_layout_from_mask)                                                           \
    X(libAVUtil, av_channel_layout_copy)                                                                \
    X(libAVUtil, av_channel_layout_compare)                                                             \
    X(libAVUtil, av_channel_layout_uninit)                                                              \
    X(libAVUtil, av_channel_layout_describe)                                                            \
    X(libAVUtil, av_get_pix_fmt_name)                                                                   \
    X(libAVUtil, av_get_media_type_string)                                                              \
    X(libAVUtil, av_image_copy)                                                                         \
    X(libAVUtil, av_image_fill_arrays)                                                                  \
    X(libAVUtil, av_image_get_buffer_size)                                                              \
    X(libAVUtil, av_display_rotation_get)                                                               \
    X(libAVUtil, av_display_rotation_set)                                                               \
    X(libAVUtil, av_fourcc_make_string)                                                                 \
    /* bitmap and screen capture inputs */                                                              \
    X(libAVUtil, av_gettime)                                                                            \
    X(libAVUtil, av_parse_video_rate)                                                                   \
    /* hardware decoding and the input's protocol options */                                            \
    X(libAVUtil, av_hwdevice_ctx_create)                                                                \
    X(libAVUtil, av_hwframe_ctx_init)                                                                   \
    X(libAVUtil, av_hwframe_transfer_data)                                                              \
    X(libAVUtil, av_buffer_ref)                                                                         \
    X(libAVUtil, av_buffer_unref)                                                                       \
    X(libAVUtil, av_frame_copy_props)                                                                   \
    X(libAVUtil, av_pix_fmt_desc_get)                                                                   \
    X(libAVUtil, av_opt_get)                                                                            \
    X(libAVUtil, av_aes_alloc)                                                                          \
    X(libAVUtil, av_aes_init)                                                                           \
    X(libAVUtil, av_aes_crypt)

#define AVPLAYER_SWRESAMPLE_FUNCTIONS(X)                                                                \
    X(libSwResample, swresample_version)                                                                \
    X(libSwResample, swr_alloc_set_opts)                                                                \
    X(libSwResample, swr_alloc_set_opts2)                                                               \
    X(libSwResample, swr_init)                                                                          \
    X(libSwResample, swr_set_compensation)                                                              \
    X(libSwResample, swr_convert)                                                                       \
    X(libSwResample, swr_free)

#define AVPLAYER_SWSCALE_FUNCTIONS(X) X(libSwScale, swscale_version)

#define AVPLAYER_AVCODEC_FUNCTIONS(X)                                                                   \
    X(libAVCodec, avcodec_version)                                                                      \
    X(libAVCodec, av_packet_alloc)                                                                      \
    X(libAVCodec, av_packet_free)                                                                       \
    X(libAVCodec, av_packet_unref)                                                                      \
    X(libAVCodec, av_packet_ref)                                                                        \
    X(libAVCodec, av_packet_move_ref)                                                                   \
    X(libAVCodec, av_new_packet)                                                                        \
    X(libAVCodec, avcodec_alloc_context3)                                                               \
    X(libAVCodec, avcodec_free_context)                                                                 \
    X(libAVCodec, avcodec_parameters_to_context)                                                        \
    X(libAVCodec, avcodec_find_decoder)                                                                 \
    X(libAVCodec, avcodec_find_decoder_by_name)                                                         \
    X(libAVCodec, avcodec_find_encoder)                                                                 \
    X(libAVCodec, avcodec_get_name)                                                                     \
    X(libAVCodec, avcodec_get_class)                                                                    \
    X(libAVCodec, avcodec_open2)                                                                        \
    X(libAVCodec, avcodec_close)                                                                        \
    X(libAVCodec, avcodec_send_packet)                                                                  \
    X(libAVCodec, avcodec_receive_frame)                                                                \
    X(libAVCodec, avcodec_flush_buffers)                                                                \
    X(libAVCodec, avcodec_decode_subtitle2)                                                             \
    X(libAVCodec, avsubtitle_free)                                                                      \
    X(libAVCodec, avcodec_send_frame)                                                                   \
    X(libAVCodec, avcodec_receive_packet)                                                               \
    /* hardware decoding */                                                                             \
    X(libAVCodec, avcodec_get_hw_frames_parameters)

#define AVPLAYER_AVFORMAT_FUNCTIONS(X)                                                                  \
    X(libAVFormat, avformat_version)                                                                    \
    X(libAVFormat, avformat_network_init)                                                               \
    X(libAVFormat, avformat_network_deinit)                                                             \
    X(libAVFormat, avformat_alloc_context)                                                              \
    X(libAVFormat, avformat_free_context)                                                               \
    X(libAVFormat, avformat_new_stream)                                                                 \
    X(libAVFormat, avformat_open_input)                                                                 \
    X(libAVFormat, avformat_close_input)                                                                \
    X(libAVFormat, avformat_find_stream_info)                                                           \
    X(libAVFormat, avformat_get_class)                                                                  \
    X(libAVFormat, av_find_input_format)                                                                \
    X(libAVFormat, av_find_best_stream)                                                                 \
    X(libAVFormat, av_read_frame)                                                                       \
    X(libAVFormat, avformat_seek_file)                                                                  \
    X(libAVFormat, av_read_pause)                                                                       \
    X(libAVFormat, av_read_play)                                                                        \
    X(libAVFormat, av_format_inject_global_side_data)                                                   \
    X(libAVFormat, av_stream_get_side_data)                                                             \
    X(libAVFormat, av_stream_new_side_data)                                                             \
    X(libAVFormat, av_guess_frame_rate)                                                                 \
    X(libAVFormat, av_guess_sample_aspect_ratio)                                                        \
    X(libAVFormat, avio_alloc_context)                                                                  \
    X(libAVFormat, avio_context_free)                                                                   \
    X(libAVFormat, avio_feof)                                                                           \
    X(libAVFormat, avio_open2)                                                                          \
    X(libAVFormat, avio_closep)                                                                         \
    X(libAVFormat, avio_read)                                                                           \
    X(libAVFormat, avio_read_partial)                                                                   \
    X(libAVFormat, avio_seek)                                                                           \
    X(libAVFormat, avio_size)

#define AVPLAYER_AVFILTER_FUNCTIONS(X)                                                                  \
    X(libAVFilter, avfilter_version)                                                                    \
    X(libAVFilter, avfilter_graph_alloc)                                                                \
    X(libAVFilter, avfilter_graph_free)                                                                 \
    X(libAVFilter, avfilter_get_by_name)                                                                \
    X(libAVFilter, avfilter_graph_create_filter)                                                        \
    X(libAVFilter, avfilter_graph_parse_ptr)                                                            \
    X(libAVFilter, avfilter_graph_config)                                                               \
    X(libAVFilter, avfilter_inout_alloc)                                                                \
    X(libAVFilter, avfilter_inout_free)                                                                 \
    X(libAVFilter, avfilter_link)                                                                       \
    X(libAVFilter, av_buffersrc_add_frame)                                                              \
    X(libAVFilter, av_buffersrc_add_frame_flags)                                                        \
    X(libAVFilter, av_buffersink_get_frame_flags)                                                       \
    X(libAVFilter, av_buffersink_get_time_base)                                                         \
    X(libAVFilter, av_buffersink_get_format)                                                            \
    X(libAVFilter, av_buffersink_get_w)                                                                 \
    X(libAVFilter, av_buffersink_get_h)                                                                 \
    X(libAVFilter, av_buffersink_get_sample_aspect_ratio)                                               \
    X(libAVFilter, av_buffersink_get_frame_rate)                                                        \
    X(libAVFilter, av_buffersink_get_sample_rate)                                                       \
    X(libAVFilter, av_buffersink_get_channels)                                                          \
    X(libAVFilter, av_buffersink_get_ch_layout)

#define AVPLAYER_AVDEVICE_FUNCTIONS(X)                                                                  \
    X(libAVDevice, avdevice_version)                                                                    \
    X(libAVDevice, avdevice_register_all)

#define AVPLAYER_SDL_FUNCTIONS(X)                                                                       \
    X(libSDL, SDL_GetVersion)                                                                           \
    X(libSDL, SDL_SetHint)                                                                              \
    X(libSDL, SDL_Init)                                                                                 \
    X(libSDL, SDL_WasInit)                                                                              \
    X(libSDL, SDL_Quit)                                                                                 \
    X(libSDL, SDL_GetError)                                                                             \
    X(libSDL, SDL_GetNumAudioDevices)                                                                   \
    X(libSDL, SDL_GetAudioDeviceName)                                                                   \
    X(libSDL, SDL_MixAudioFormat)                                                                       \
    X(libSDL, SDL_PauseAudio)

#define AVPLAYER_SDLMIXER_FUNCTIONS(X)                                                                  \
    X(libSDLMixer, Mix_Linked_Version)                                                                  \
    X(libSDLMixer, Mix_OpenAudio)                                                                       \
    X(libSDLMixer, Mix_OpenAudioDevice)                                                                 \
    X(libSDLMixer, Mix_CloseAudio)                                                                      \
    X(libSDLMixer, Mix_QuerySpec)                                                                       \
    X(libSDLMixer, Mix_AllocateChannels)                                                                \
    X(libSDLMixer, Mix_QuickLoad_RAW)                                                                   \
    X(libSDLMixer, Mix_FreeChunk)                                                                       \
    X(libSDLMixer, Mix_PlayChannelTimed)                                                                \
    X(libSDLMixer, Mix_HaltChannel)                                                                     \
    X(libSDLMixer, Mix_RegisterEffect)                                                                  \
    X(libSDLMixer, Mix_UnregisterEffect)                                                                \
    X(libSDLMixer, Mix_SetPanning)

#define AVPLAYER_FFMPEG_FUNCTIONS(X)                                                                    \
    AVPLAYER_AVUTIL_FUNCTIONS(X)                                                                        \
    AVPLAYER_SWRESAMPLE_FUNCTIONS(X)                                                                    \
    AVPLAYER_SWSCALE_FUNCTIONS(X)                                                                       \
    AVPLAYER_AVCODEC_FUNCTIONS(X)                                                                       \
    AVPLAYER_AVFORMAT_FUNCTIONS(X)                                                                      \
    AVPLAYER_AVFILTER_FUNCTIONS(X)                                                                      \
    AVPLAYER_AVDEVICE_FUNCTIONS(X)

#define AVPLAYER_SDL_ALL_FUNCTIONS(X)                                                                   \
    AVPLAYER_SDL_FUNCTIONS(X)                                                                           \
    AVPLAYER_SDLMIXER_FUNCTIONS(X)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// The function table. Entries are null until their library is loaded.
struct TAVFunctions {
#define AVPLAYER_TABLE_ENTRY(lib, name) decltype(&::name) name = nullptr;
    AVPLAYER_FFMPEG_FUNCTIONS(AVPLAYER_TABLE_ENTRY)
    AVPLAYER_SDL_ALL_FUNCTIONS(AVPLAYER_TABLE_ENTRY)
#undef AVPLAYER_TABLE_ENTRY
};
#pragma GCC diagnostic pop

extern TAVFunctions AV;

// Loads the FFmpeg libraries once per process (later calls return at once); then sets FFmpeg's
// log flags, initialises its network layer and installs the player's log callback.
// Throws std::runtime_error "Can not load %s error:%s" or "Load %s failed!".
void LoadAVLib();
// Loads FFmpeg (above), then SDL2 (initialised with timer, audio and video, its signal handlers
// off) and SDL2_mixer, once per process. Throws as LoadAVLib, or "Could not init SDL".
void LoadSDLLib();
bool AVLibLoaded();
bool SDLLibLoaded();
// Explicit shutdown after the last player has gone: the mixer device is closed first (under
// MixerMutex, so that no effect callback is running), then SDL is quit and every library closed.
// The process-wide locks stay valid. A later LoadAVLib/LoadSDLLib loads again.
void UnloadAVLib();

// One library by file name: the executable's folder first (when exeDir is not empty), then the
// system loader with the bare name. Throws "Can not load %s error:%s" with the last name tried and
// the loader's error text. The current folder is never searched.
void *LoadSharedLibrary(const std::string &fileName, const std::string &exeDir);
// The folder of the running executable, with a trailing '/'; empty when it cannot be found.
std::string ExecutableFolder();
// A function of a loaded library; throws "Load %s failed!" when it lacks the function.
void *ResolveFunction(void *handle, const char *name);
// Checks a loaded library's major version against the one the player was built with; throws
// "Can not load %s error:%s" naming both versions when they differ.
void CheckMajorVersion(const std::string &fileName, unsigned runtimeVersion, unsigned headerMajor);

// FFmpeg's error text for an error code, through the table ("Unknown error" before loading).
std::string av_error_text(int errnum);
// The form of FFmpeg's header macro, through the table; the pointer lives to the end of the
// full expression.
#define av_err2str(errnum) (::avplayer::av_error_text(errnum).c_str())

// ---- Log routing (the player's log routing fills these in) ----

// FFmpeg's log levels as the player's LogLevel property names them.
enum class TAVLogLevel { llPanic, llFatal, llError, llWarning, llInfo, llVerbose, llDebug };

// Receives the FFmpeg messages of the threads registered for it.
class IAVLogger {
public:
    virtual ~IAVLogger() = default;
    virtual void Log(int level, const std::string &text) = 0;
    virtual int GetLogLevel() = 0;
};

// Process-wide map from a thread to the logger of the player that owns the thread.
class TLoggerMap {
public:
    virtual ~TLoggerMap() = default;
    virtual void Add(std::thread::id thread, IAVLogger *logger) = 0;
    virtual void Remove(std::thread::id thread) = 0;
    virtual IAVLogger *Find(std::thread::id thread) = 0;
};
// The map, or nullptr while it does not exist.
TLoggerMap *LoggerMap();

int LogLevelToAVLog(TAVLogLevel level);
// FFmpeg's log callback, installed by LoadAVLib.
void av_log_callback(void *avcl, int level, const char *fmt, va_list vl) noexcept;

} // namespace avplayer
