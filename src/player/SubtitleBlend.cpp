/*
 * Blends palette-indexed subtitle bitmaps into a packed picture. BlendRectInto clamps the
 * rectangle with av_clip, then for each source byte fetches its colour with RGBA_IN and mixes the
 * three colour bytes of the target pixel with ALPHA_BLEND.
 */
#include "player/SubtitleBlend.h"

namespace avplayer {

void RGBA_IN(uint8_t &r, uint8_t &g, uint8_t &b, uint8_t &a, const uint8_t *index,
             const uint32_t *palette)
{
    const uint32_t v = palette[*index];
    a = static_cast<uint8_t>(v >> 24);
    r = static_cast<uint8_t>(v >> 16);
    g = static_cast<uint8_t>(v >> 8);
    b = static_cast<uint8_t>(v);
}

int ALPHA_BLEND(int a, int oldp, int newp, int s)
{
    // With s = 0, a = 128, oldp = 0 and newp = 255, the result is (0 × 127 + 255 × 128) / 255 =
    // 128; a = 255 returns newp exactly.
    return ((oldp << s) * (255 - a) + newp * a) / (255 << s);
}

int av_clip(int a, int amin, int amax)
{
    if (a < amin)
        return amin;
    if (a > amax)
        return amax;
    return a;
}

void BlendRectInto(uint8_t *data, int linesize, int width, int height, bool bgr,
                   const AVSubtitleRect &rect)
{
    if (!data || linesize <= 0 || width <= 0 || height <= 0 || !rect.data[0] || !rect.data[1])
        return;
    // Only whole pixels within a row count; a linesize of 100 allows at most 25 pixels.
    if (width > linesize / 4)
        width = linesize / 4;
    const int w = av_clip(rect.w, 0, width);
    const int h = av_clip(rect.h, 0, height);
    if (w == 0 || h == 0)
        return;
    // The rectangle is moved rather than cut. On a 640-wide picture, a 200-wide rect at x = 500 is
    // drawn from left = 440.
    const int left = av_clip(rect.x, 0, width - w);
    const int top = av_clip(rect.y, 0, height - h);
    const auto *palette = reinterpret_cast<const uint32_t *>(rect.data[1]);
    // bgr swaps the bytes for red and blue; green is always byte 1, and byte 3 is never written.
    const int ri = bgr ? 2 : 0;
    const int bi = bgr ? 0 : 2;
    for (int y = 0; y < h; ++y) {
        // Row offsets are computed in ptrdiff_t so that large row × linesize products do not
        // overflow int.
        const uint8_t *src = rect.data[0] + static_cast<ptrdiff_t>(y) * rect.linesize[0];
        uint8_t *dst = data + static_cast<ptrdiff_t>(top + y) * linesize + left * 4;
        for (int x = 0; x < w; ++x, ++src, dst += 4) {
            uint8_t r, g, b, a;
            RGBA_IN(r, g, b, a, src, palette);
            if (a == 0)
                continue;
            dst[ri] = static_cast<uint8_t>(ALPHA_BLEND(a, dst[ri], r, 0));
            dst[1] = static_cast<uint8_t>(ALPHA_BLEND(a, dst[1], g, 0));
            dst[bi] = static_cast<uint8_t>(ALPHA_BLEND(a, dst[bi], b, 0));
        }
    }
}

} // namespace avplayer
