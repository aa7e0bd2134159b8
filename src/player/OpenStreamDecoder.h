// Opens the decoder of one stream: a codec context filled from the stream's parameters, the
// codec's own options (threads as the input asks, IAVInput::DecoderThreads, unless the options
// set a count) and an error for an option the codec does not know. Shared by the audio, video
// and subtitle components.
#pragma once

#include "player/AVLib.h"
#include "player/CmdUtils.h"

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

namespace avplayer {

// Returns the opened context, or nullptr when no context, no decoder or no open was possible.
// When slot is given it holds the context from the moment it exists and is cleared again if the
// open fails, so readers of the slot never see a freed context. Throws std::runtime_error for an
// option the codec did not take. beforeOpen, when given, is called with the filled context just
// before the codec opens it (e.g. to install decoding hooks). defaultThreads is the "threads"
// option when codecOpts set none.
inline AVCodecContext *OpenStreamDecoder(AVStream *st, AVDictionary *codecOpts,
                                         const char *defaultThreads, int threadCount,
                                         std::atomic<AVCodecContext *> *slot = nullptr,
                                         const std::function<void(AVCodecContext *)> &beforeOpen = {})
{
    AVCodecContext *ctx = AV.avcodec_alloc_context3(nullptr);
    if (!ctx)
        return nullptr;
    // Until the decoder takes the context over, a failed open frees it here.
    auto dropContext = [&] {
        if (slot)
            *slot = nullptr;
        AV.avcodec_free_context(&ctx);
    };
    if (slot)
        *slot = ctx;
    AV.avcodec_parameters_to_context(ctx, st->codecpar);
    ctx->pkt_timebase = st->time_base;
    ctx->thread_count = threadCount;

    const AVCodec *codec = AV.avcodec_find_decoder(ctx->codec_id);
    if (!codec) {
        dropContext();
        return nullptr;
    }
    ctx->codec_id = codec->id;
    ctx->lowres = 0;

    AVDictionary *opts = filter_codec_opts(codecOpts, codec->id, 0);
    if (!AV.av_dict_get(opts, "threads", nullptr, 0))
        AV.av_dict_set(&opts, "threads", defaultThreads, 0);
    if (beforeOpen)
        beforeOpen(ctx);
    if (AV.avcodec_open2(ctx, codec, &opts) < 0) {
        AV.av_dict_free(&opts);
        dropContext();
        return nullptr;
    }
    if (const AVDictionaryEntry *t = AV.av_dict_get(opts, "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
        const std::string key = t->key;
        AV.av_dict_free(&opts);
        dropContext();
        throw std::runtime_error("Option " + key + " not found!");
    }
    AV.av_dict_free(&opts);
    return ctx;
}

} // namespace avplayer
