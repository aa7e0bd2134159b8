#pragma once
// Hardware decoding hooks of the video decoder. With HardwareAccelerated set, the video decoder
// gets three hooks and a context of their own, found through the codec context's `opaque` (the
// player's InputStream):
//  - the pixel-format choice (the decoder's get_format): at the first format of a known device
//    in the decoder's list, the device is started for the decoder and its format returned; when
//    it cannot be started, the decoder's own software format is returned (one log line) and the
//    rest of the open decodes in software;
//  - the copy (InputStream::hwaccel_retrieve_data): a hardware picture becomes an ordinary
//    software picture with the same properties, so the filter graph sees no difference;
//  - the release (InputStream::hwaccel_uninit): once, when the video decoder closes.
// Devices are described by THWDecodeDevice; VA-API is the one the player knows. Another device
// type (VDPAU, Vulkan) is one more entry of the same form.
#include "player/AVLib.h"

#include <functional>
#include <string>
#include <vector>

namespace avplayer {

struct InputStream;

// A kind of decoding device.
struct THWDecodeDevice {
    std::string name;                              // for the log line, e.g. "VA-API"
    AVPixelFormat pix_fmt = AV_PIX_FMT_NONE;       // the decoder's format of pictures on the device
    // Starts the device for the decoder context s from its pixel-format choice: creates the
    // device into *device when it is still null (kept for the rest of the open) and attaches
    // what the decoder needs to s. 0, or a negative FFmpeg code.
    std::function<int(AVCodecContext *s, AVBufferRef **device)> start;
    // The layout the device reports for a hardware picture (AV_PIX_FMT_NONE when unknown).
    std::function<AVPixelFormat(const AVFrame *src)> sw_format;
    // Copies a hardware picture into dst, whose format, size and buffers are set. 0 or negative.
    std::function<int(AVFrame *dst, const AVFrame *src)> transfer;
};

// A device of an FFmpeg device type, started on its default node, its pictures copied with
// av_hwframe_transfer_data.
THWDecodeDevice MakeHWDecodeDevice(const std::string &name, AVHWDeviceType type, AVPixelFormat pix_fmt);
// The devices the player tries, in order: VA-API.
std::vector<THWDecodeDevice> DefaultHWDecodeDevices();

// The software picture format for the layout a device reports, AV_PIX_FMT_NONE for a layout
// the copy refuses: BGRA, UYVY422, NV12, P010 and YUV420P are taken as they are.
AVPixelFormat SoftwareFormatOf(AVPixelFormat reported);

// Installs the hooks on a video decoder context that has not been opened yet: a hook context
// for `devices` in is->hwaccel_ctx, the copy and the release in *is, s->opaque := is and
// s->get_format := hw_decode_get_format. Installs nothing when memory runs out (software then).
void InstallHWDecodeHooks(AVCodecContext *s, InputStream *is, std::vector<THWDecodeDevice> devices);
// True once the copy has delivered a picture in this open.
bool HWDecodePicturesStarted(const InputStream *is);
// Frees what InstallHWDecodeHooks left in *is (for a decoder whose open failed); nothing when
// there is nothing.
void ReleaseHWDecodeHooks(InputStream *is);

// The hooks themselves.
AVPixelFormat hw_decode_get_format(AVCodecContext *s, const AVPixelFormat *pix_fmts);
int hw_decode_retrieve_data(AVCodecContext *s, AVFrame *frame);
void hw_decode_uninit(AVCodecContext *s);

} // namespace avplayer
