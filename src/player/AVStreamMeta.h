#pragma once
// ICY metadata of an HTTP input (network radio): the response's "icy-" headers and the last
// metadata block, as FFmpeg's HTTP protocol keeps them in its options "icy_metadata_headers" and
// "icy_metadata_packet". FFmpeg updates them on the thread that reads the input, so they are
// copied there, after the open and after each read, and read by others from the copy.
#include "player/AVInput.h"

#include <memory>
#include <mutex>
#include <string>

namespace avplayer {

struct TStreamMeta {
    std::mutex lock;
    std::string headers; // "icy_metadata_headers", empty when the input has none
    std::string packet;  // "icy_metadata_packet", empty when none has arrived
};

// An input that copies the ICY options of its I/O context into meta after a successful open and
// after every read; everything else goes to inner.
std::unique_ptr<IAVInput> WithStreamMeta(std::unique_ptr<IAVInput> inner, std::shared_ptr<TStreamMeta> meta);

} // namespace avplayer
