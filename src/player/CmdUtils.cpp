/*
 * Works out which of the user's codec options apply to one codec, and builds the per-stream option
 * dictionaries used when probing an input. filter_codec_opts walks every entry of the user
 * dictionary and looks each key up with opt_find, first in the generic codec class and then in the
 * codec's private class. The lookup flags combine the direction (decoding or encoding) with the
 * codec's media kind. setup_find_stream_info_opts calls it once per stream for the decoder side,
 * and FreeStreamInfoOpts releases the array it returns.
 */
#include "player/CmdUtils.h"

#include <stdexcept>

namespace avplayer {

const AVOption *opt_find(void *obj, const char *name, const char *unit, int opt_flags, int search_flags)
{
    const AVOption *o = AV.av_opt_find(obj, name, unit, opt_flags, search_flags);
    if (o && !o->flags)
        return nullptr;
    return o;
}

AVDictionary *filter_codec_opts(AVDictionary *opts, AVCodecID codec_id, int encoder)
{
    // av_opt_find keeps only options that carry every bit in opt_flags, so an option must match
    // both the direction and the media kind added below; for a video decoder, flags becomes
    // DECODING_PARAM | VIDEO_PARAM.
    int flags = encoder ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
    const AVCodec *codec = encoder ? AV.avcodec_find_encoder(codec_id) : AV.avcodec_find_decoder(codec_id);
    if (!codec)
        return nullptr;
    const AVClass *cc = AV.avcodec_get_class();
    // For media kinds other than video, audio and subtitle, prefix stays 0, so the prefixed branch
    // below is never taken for them.
    char prefix = 0;
    switch (codec->type) {
    case AVMEDIA_TYPE_VIDEO:
        prefix = 'v';
        flags |= AV_OPT_FLAG_VIDEO_PARAM;
        break;
    case AVMEDIA_TYPE_AUDIO:
        prefix = 'a';
        flags |= AV_OPT_FLAG_AUDIO_PARAM;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        prefix = 's';
        flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
        break;
    default:
        break;
    }

    // ret stays nullptr when no entry matches; av_dict_set allocates it on the first insertion.
    AVDictionary *ret = nullptr;
    const AVDictionaryEntry *t = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
    // moves on to the next. A whole-key match wins; only an unknown key is tried as prefix plus
    // name, and then only against the generic class. For example, "vb" for a video codec is stored
    // as "b".
    while ((t = AV.av_dict_get(opts, "", t, AV_DICT_IGNORE_SUFFIX))) {
        // The search is given the address of a class pointer, which it reads as an object.
        if (opt_find(const_cast<AVClass **>(&cc), t->key, nullptr, flags, 0)
            || (codec->priv_class
                && opt_find(const_cast<AVClass **>(&codec->priv_class), t->key, nullptr, flags,
                            0)))
            AV.av_dict_set(&ret, t->key, t->value, 0);
        else if (prefix && t->key[0] == prefix
                 && opt_find(const_cast<AVClass **>(&cc), t->key + 1, nullptr, flags, 0))
            AV.av_dict_set(&ret, t->key + 1, t->value, 0);
    }
    return ret;
}

AVDictionary **setup_find_stream_info_opts(AVFormatContext *s, AVDictionary *codec_opts)
{
    // No array is allocated here, and FreeStreamInfoOpts returns at once for the nullptr.
    if (!s->nb_streams)
        return nullptr;
    // av_mallocz zeroes the array, so every slot starts as nullptr before it is filled.
    auto **opts = static_cast<AVDictionary **>(AV.av_mallocz(s->nb_streams * sizeof(AVDictionary *)));
    if (!opts)
        throw std::runtime_error("Could not alloc memory for stream options.");
    // A stream whose codec has no decoder gets a nullptr slot.
    for (unsigned i = 0; i < s->nb_streams; ++i)
        opts[i] = filter_codec_opts(codec_opts, s->streams[i]->codecpar->codec_id, 0);
    return opts;
}

void FreeStreamInfoOpts(AVDictionary **opts, unsigned count)
{
    if (!opts)
        return;
    // count must be the number of slots allocated, which is the input's nb_streams; av_dict_free
    // also sets each slot to nullptr.
    for (unsigned i = 0; i < count; ++i)
        AV.av_dict_free(&opts[i]);
    AV.av_free(opts);
}

} // namespace avplayer
