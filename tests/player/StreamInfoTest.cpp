// Stream description and the per-kind stream lists, on inputs built in memory; the codec
// option helpers on FFmpeg's own codec classes.
#include "player/AVPlayer.h"
#include "player/CmdUtils.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace avplayer;

namespace {

class InfoPlayer : public TAVPlayer {
public:
    using TAVPlayer::AddMetadata;
    using TAVPlayer::CurrentAudioStream;
    using TAVPlayer::CurrentSubtitleStream;
    using TAVPlayer::CurrentVideoStream;
    using TAVPlayer::FAudioIdxList;
    using TAVPlayer::FAudioPropList;
    using TAVPlayer::FAudioStream;
    using TAVPlayer::FAudioStreamIndex;
    using TAVPlayer::FIc;
    using TAVPlayer::FSubtitleIdxList;
    using TAVPlayer::FSubtitleStreamIndex;
    using TAVPlayer::FVideoIdxList;
    using TAVPlayer::FVideoStream;
    using TAVPlayer::FVideoStreamIndex;
    using TAVPlayer::ReadMetadata;
    using TAVPlayer::RemoveAudioStream;
    using TAVPlayer::RemoveVideoStream;
};

// An input made in memory with streams of the given codecs, in container order.
AVFormatContext *MakeInput(std::initializer_list<AVCodecID> codecs)
{
    AVFormatContext *ic = AV.avformat_alloc_context();
    for (const AVCodecID id : codecs) {
        AVStream *st = AV.avformat_new_stream(ic, nullptr);
        st->codecpar->codec_id = id;
        st->codecpar->codec_type = id == AV_CODEC_ID_AAC        ? AVMEDIA_TYPE_AUDIO
                                   : id == AV_CODEC_ID_MOV_TEXT ? AVMEDIA_TYPE_SUBTITLE
                                                                : AVMEDIA_TYPE_VIDEO;
    }
    return ic;
}

std::map<std::string, std::string> Entries(const AVDictionary *d)
{
    std::map<std::string, std::string> m;
    const AVDictionaryEntry *e = nullptr;
    while ((e = AV.av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX)))
        m[e->key] = e->value;
    return m;
}

} // namespace

TEST(StreamInfo, MetadataOfTheInputThenTheSelectedStreams)
{
    InfoPlayer p;
    p.FIc = MakeInput({AV_CODEC_ID_H264, AV_CODEC_ID_AAC, AV_CODEC_ID_AAC});
    AV.av_dict_set(&p.FIc->metadata, "title", "A", 0);
    AV.av_dict_set(&p.FIc->streams[0]->metadata, "language", "eng", 0);
    AV.av_dict_set(&p.FIc->streams[1]->metadata, "language", "dan", 0);
    AV.av_dict_set(&p.FIc->streams[2]->metadata, "handler", "second", 0);
    p.FVideoStream = p.FIc->streams[0];
    p.ReadMetadata();
    EXPECT_EQ(p.Metadatas(), (QStringList{"title=A", "language=eng"}));
    // Selecting the second audio stream adds its lines; equal keys from two sources both stay.
    p.FAudioStream = p.FIc->streams[2];
    AV.av_dict_set(&p.FIc->streams[2]->metadata, "title", "B", 0);
    p.ReadMetadata();
    EXPECT_EQ(p.Metadatas(), (QStringList{"title=A", "language=eng", "handler=second", "title=B"}));
    p.AddMetadata(nullptr);
    p.AddMetadata(p.FIc->streams[1]->metadata);
    EXPECT_EQ(p.Metadatas().size(), 5);
    EXPECT_EQ(p.Metadatas().last(), "language=dan");
}

TEST(StreamInfo, PropertiesNameTheDecoderAndListMetadata)
{
    AVFormatContext *ic = MakeInput({AV_CODEC_ID_H264, AV_CODEC_ID_AAC, AV_CODEC_ID_MPEG4SYSTEMS});
    AV.av_dict_set(&ic->streams[0]->metadata, "language", "eng", 0);
    AV.av_dict_set(&ic->streams[0]->metadata, "title", "Main", 0);
    AV.av_dict_set(&ic->streams[2]->metadata, "language", "dan", 0);
    {
        const TAVStreamProperties video(ic->streams[0]);
        EXPECT_EQ(video.CodecName(), "h264");
        EXPECT_EQ(video.Metas(), (QStringList{"language=eng", "title=Main"}));
        EXPECT_EQ(video.Stream(), ic->streams[0]);
        const TAVStreamProperties audio(ic->streams[1]);
        EXPECT_EQ(audio.CodecName(), "aac");
        EXPECT_TRUE(audio.Metas().isEmpty());
        // No decoder for the codec: no name and no lines, whatever the metadata.
        const TAVStreamProperties none(ic->streams[2]);
        EXPECT_TRUE(none.CodecName().isEmpty());
        EXPECT_TRUE(none.Metas().isEmpty());
    }
    AV.avformat_free_context(ic);
}

TEST(StreamLists, CurrentStreamIsTheContainerNumber)
{
    InfoPlayer p;
    // Container: 0 audio, 1 video, 2 subtitle, 3 video, 4 audio.
    p.FVideoIdxList = {1, 3};
    p.FAudioIdxList = {0, 4};
    p.FSubtitleIdxList = {2};
    const struct {
        int video, audio, subtitle;
        int cv, ca, cs;
    } cases[] = {
        {-1, -1, -1, -1, -1, -1}, {0, 0, 0, 1, 0, 2}, {1, 1, 0, 3, 4, 2}, {2, 5, 1, -1, -1, -1},
    };
    for (const auto &c : cases) {
        p.FVideoStreamIndex = c.video;
        p.FAudioStreamIndex = c.audio;
        p.FSubtitleStreamIndex = c.subtitle;
        EXPECT_EQ(p.CurrentVideoStream(), c.cv) << c.video;
        EXPECT_EQ(p.CurrentAudioStream(), c.ca) << c.audio;
        EXPECT_EQ(p.CurrentSubtitleStream(), c.cs) << c.subtitle;
    }
}

TEST(StreamLists, RemoveDropsTheSelectedEntryOnly)
{
    InfoPlayer p;
    p.FIc = MakeInput({AV_CODEC_ID_AAC, AV_CODEC_ID_AAC, AV_CODEC_ID_AAC, AV_CODEC_ID_H264});
    p.FAudioIdxList = {0, 1, 2};
    for (int i = 0; i < 3; ++i)
        p.FAudioPropList.push_back(std::make_unique<TAVStreamProperties>(p.FIc->streams[i]));
    p.FAudioStreamIndex = 1;
    p.FAudioStream = p.FIc->streams[1];
    p.RemoveAudioStream();
    EXPECT_EQ(p.FAudioIdxList, (std::vector<int>{0, 2}));
    EXPECT_EQ(p.AudioStreamCount(), 2);
    EXPECT_EQ(p.FAudioStreamIndex, -1);
    EXPECT_EQ(p.FAudioStream.load(), nullptr);
    EXPECT_EQ(p.AudioStreamProperties().size(), 3u);
    // Nothing selected: nothing is removed.
    p.FVideoIdxList = {3};
    p.RemoveVideoStream();
    EXPECT_EQ(p.FVideoIdxList, (std::vector<int>{3}));
}

TEST(CodecOptions, FilterTable)
{
    LoadAVLib();
    const struct {
        AVCodecID codec;
        int encoder;
        std::map<std::string, std::string> in;
        std::map<std::string, std::string> out;
    } cases[] = {
        // A known decoding option passes as it is; an unknown one is left out.
        {AV_CODEC_ID_H264, 0, {{"threads", "2"}, {"nosuch", "1"}}, {{"threads", "2"}}},
        // "v" + a video decoding option of the codec class goes to a video decoder without the v.
        {AV_CODEC_ID_H264, 0, {{"vlowres", "1"}}, {{"lowres", "1"}}},
        // ...and is left out for an audio decoder.
        {AV_CODEC_ID_AAC, 0, {{"vlowres", "1"}}, {}},
        // A private option of the decoder passes; another decoder does not know it.
        {AV_CODEC_ID_H264, 0, {{"enable_er", "1"}}, {{"enable_er", "1"}}},
        {AV_CODEC_ID_AAC, 0, {{"enable_er", "1"}}, {}},
        // An encoding-only option passes for the encoder, not for the decoder.
        {AV_CODEC_ID_MPEG4, 1, {{"b", "1000"}}, {{"b", "1000"}}},
        {AV_CODEC_ID_MPEG4, 0, {{"b", "1000"}}, {}},
        // No codec at all: nothing.
        {AV_CODEC_ID_MPEG4SYSTEMS, 0, {{"threads", "2"}}, {}},
    };
    for (const auto &c : cases) {
        AVDictionary *in = nullptr;
        for (const auto &[k, v] : c.in)
            AV.av_dict_set(&in, k.c_str(), v.c_str(), 0);
        AVDictionary *out = filter_codec_opts(in, c.codec, c.encoder);
        EXPECT_EQ(Entries(out), c.out) << AV.avcodec_get_name(c.codec) << " encoder " << c.encoder;
        if (c.out.empty())
            EXPECT_EQ(out, nullptr);
        AV.av_dict_free(&out);
        AV.av_dict_free(&in);
    }
}

TEST(CodecOptions, OneDictionaryPerStream)
{
    LoadAVLib();
    AVDictionary *opts = nullptr;
    AV.av_dict_set(&opts, "vlowres", "1", 0);
    AV.av_dict_set(&opts, "threads", "3", 0);
    AVFormatContext *ic = MakeInput({AV_CODEC_ID_H264, AV_CODEC_ID_AAC});
    AVDictionary **per = setup_find_stream_info_opts(ic, opts);
    ASSERT_NE(per, nullptr);
    EXPECT_EQ(Entries(per[0]), (std::map<std::string, std::string>{{"lowres", "1"}, {"threads", "3"}}));
    EXPECT_EQ(Entries(per[1]), (std::map<std::string, std::string>{{"threads", "3"}}));
    FreeStreamInfoOpts(per, ic->nb_streams);
    AV.avformat_free_context(ic);
    AVFormatContext *empty = AV.avformat_alloc_context();
    EXPECT_EQ(setup_find_stream_info_opts(empty, opts), nullptr);
    AV.avformat_free_context(empty);
    AV.av_dict_free(&opts);
}
