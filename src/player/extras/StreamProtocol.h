#pragma once
// The "stream:" byte source: the player reads a live stream object of the application
// ("stream:" + its number, optionally + an extension). An ordinary stream is rewound to its
// start; a TAVAESNetStream gets its URL opened for the time of the input; a TAVAsyncStream is
// read with waits that the open's interrupt callback breaks off. The application owns the
// stream and frees it after the player has closed the input.
#include "player/AVInput.h"

#include <memory>

namespace avplayer {

std::unique_ptr<IAVByteSource> OpenStreamSource(const TByteSourceOpen &open);

} // namespace avplayer
