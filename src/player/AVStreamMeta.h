#pragma once
// What the player's extras report of an open input, copied on the thread that reads it:
//  - the ICY metadata of an HTTP input (network radio): the response's "icy-" headers and the
//    last metadata block, as FFmpeg's HTTP protocol keeps them in its options
//    "icy_metadata_headers" and "icy_metadata_packet";
//  - the programs of an MPEG-TS style input, their names and streams.
// The demuxer and the protocol change these while they read (a program table, a new metadata
// block), so they are copied after the open and after each read, on the reading thread, and
// read by others from the copy only.
#include "player/AVInput.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace avplayer {

struct TProgramInfo {
    std::string name;                                 // the first value of its metadata
    std::vector<std::pair<int, AVMediaType>> streams; // container stream numbers, in its order
    bool operator==(const TProgramInfo &) const = default;
};

struct TStreamMeta {
    std::mutex lock;
    std::string headers; // "icy_metadata_headers", empty when the input has none
    std::string packet;  // "icy_metadata_packet", empty when none has arrived
    std::vector<TProgramInfo> programs;
};

// An input that copies the ICY options of its I/O context and its programs into meta after a
// successful open and after every read; everything else goes to inner.
std::unique_ptr<IAVInput> WithStreamMeta(std::unique_ptr<IAVInput> inner, std::shared_ptr<TStreamMeta> meta);

} // namespace avplayer
