#pragma once
// Alpha-blending of a palette-indexed subtitle rectangle into a 4-byte-per-pixel picture.
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/common.h>
}

namespace avplayer {

// Splits the palette entry chosen by *index (alpha 24..31, red 16..23, green 8..15, blue 0..7).
void RGBA_IN(uint8_t &r, uint8_t &g, uint8_t &b, uint8_t &a, const uint8_t *index,
             const uint32_t *palette);

// ((oldp << s) * (255 - a) + newp * a) / (255 << s), integer division.
int ALPHA_BLEND(int a, int oldp, int newp, int s);

// amin when a < amin, else amax when a > amax, else a. (FFmpeg's header makes the name a macro
// for its own inline function; this declares the player's function under that spelling.)
int av_clip(int a, int amin, int amax);

// Blends `rect` into the picture whose first plane is `data` (rows `linesize` bytes apart,
// `width` × `height` pixels of four bytes, red first unless `bgr`). The rectangle is clipped to
// the picture: its size to the picture's size, its position so that it lies inside. Pixels of
// alpha 0 are not touched; the picture's alpha bytes never are. Nothing is written outside
// width × height pixels, nor past `linesize` bytes of a row.
void BlendRectInto(uint8_t *data, int linesize, int width, int height, bool bgr,
                   const AVSubtitleRect &rect);

} // namespace avplayer
