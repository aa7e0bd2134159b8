// Audio format helpers of the decoding thread: when a decoded frame's format counts as changed,
// and which channel layouts are kept.
#include "player/AVPlayer.h"

#include <gtest/gtest.h>

using namespace avplayer;

TEST(AudioFormat, FormatChangeTable)
{
    LoadAVLib();
    struct Case {
        AVSampleFormat f1;
        int c1;
        AVSampleFormat f2;
        int c2;
        bool differ;
    };
    const Case cases[] = {
        {AV_SAMPLE_FMT_S16, 1, AV_SAMPLE_FMT_S16P, 1, false},   // mono: planar and packed alike
        {AV_SAMPLE_FMT_FLTP, 1, AV_SAMPLE_FMT_FLT, 1, false},
        {AV_SAMPLE_FMT_S16, 1, AV_SAMPLE_FMT_FLT, 1, true},
        {AV_SAMPLE_FMT_S16, 2, AV_SAMPLE_FMT_S16P, 2, true},    // stereo: the forms differ
        {AV_SAMPLE_FMT_S16, 2, AV_SAMPLE_FMT_S16, 2, false},
        {AV_SAMPLE_FMT_S16, 1, AV_SAMPLE_FMT_S16, 2, true},
        {AV_SAMPLE_FMT_FLTP, 6, AV_SAMPLE_FMT_FLTP, 2, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cmp_audio_fmts(c.f1, c.c1, c.f2, c.c2), c.differ)
            << c.f1 << "/" << c.c1 << " vs " << c.f2 << "/" << c.c2;
}

TEST(AudioFormat, ValidChannelLayoutTable)
{
    const struct {
        int64_t layout;
        int channels;
        int64_t want;
    } cases[] = {
        {0x3, 2, 0x3},        // stereo
        {0x4, 1, 0x4},        // mono (front centre)
        {0x3F, 6, 0x3F},      // 5.1
        {0x3, 1, 0},          // a layout of two speakers for one channel
        {0x3F, 2, 0},
        {0, 2, 0},            // no layout
    };
    for (const auto &c : cases)
        EXPECT_EQ(get_valid_channel_layout(c.layout, c.channels), c.want) << std::hex << c.layout;
}
