#pragma once
// The "buffer:" byte source: "buffer:" + an inner URL, read in completely filled 64 KiB pieces
// (the input's I/O buffer is 64 KiB) whatever the inner URL delivers at a time.
#include "player/AVInput.h"

#include <memory>

namespace avplayer {

inline constexpr int BufferPieceSize = 65536;

std::unique_ptr<IAVByteSource> OpenBufferSource(const TByteSourceOpen &open);

} // namespace avplayer
