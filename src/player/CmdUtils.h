#pragma once
// Codec option helpers: which of the user's codec options apply to one codec.
#include "player/AVLib.h"

namespace avplayer {

// av_opt_find, except that an option without any flags counts as not found.
const AVOption *opt_find(void *obj, const char *name, const char *unit, int opt_flags, int search_flags);

// One filtered codec-option dictionary per stream of `s`, for avformat_find_stream_info;
// nullptr for an input without streams. The caller frees every dictionary and the array
// (FreeStreamInfoOpts does both). Throws "Could not alloc memory for stream options.".
AVDictionary **setup_find_stream_info_opts(AVFormatContext *s, AVDictionary *codec_opts);
void FreeStreamInfoOpts(AVDictionary **opts, unsigned count);

// A new dictionary with the entries of `opts` that one codec takes (encoder != 0: its encoder,
// else its decoder); an entry "v<name>", "a<name>" or "s<name>" is passed as <name> to a codec
// of that kind. nullptr when nothing applies or there is no such codec.
AVDictionary *filter_codec_opts(AVDictionary *opts, AVCodecID codec_id, int encoder);

} // namespace avplayer
