// Player routines whose units are still being written. Each stub leaves this file in the same
// step as its real definition arrives; the file goes when it is empty.
#include "player/AVPlayer.h"
#include "platform/PlayerThread.h"

#include <cmath>
#include <stdexcept>

namespace avplayer {

namespace {
[[noreturn]] void notBuilt(const char *what)
{
    throw std::runtime_error(std::string(what) + ": not built yet");
}
} // namespace

// ---- Log routing and stream description ----

// ---- Stream lists ----

// ---- Clocks and the refresh pass ----

// ---- Video decoding and the video filter graph ----

// ---- Audio decoding and the audio filter graph ----
bool cmp_audio_fmts(AVSampleFormat, int64_t, AVSampleFormat, int64_t) { notBuilt("cmp_audio_fmts"); }
int64_t get_valid_channel_layout(int64_t, int) { notBuilt("get_valid_channel_layout"); }
bool TAVPlayer::OpenAudioComponent() { notBuilt("OpenAudioComponent"); }
int TAVPlayer::ConfigureAudioFilters(bool) { notBuilt("ConfigureAudioFilters"); }
void TAVPlayer::FreeAudioFilterGraph() { notBuilt("FreeAudioFilterGraph"); }
void TAVPlayer::FlushSampleQueue() { notBuilt("FlushSampleQueue"); }

// ---- Subtitles ----
bool TAVPlayer::OpenSubtitleComponent() { notBuilt("OpenSubtitleComponent"); }
void TAVPlayer::BlendSubtitleRect(TVideoFrame *, AVSubtitleRect *) { notBuilt("BlendSubtitleRect"); }
void TAVPlayer::DoSubtitle(const QString &, const QString &) { notBuilt("DoSubtitle"); }
void TAVPlayer::FlushSubtitleQueue() {} // no subtitle queue exists yet

// ---- Audio output through the mixer ----
void MixerEffectCallback(int, void *, int, void *) {}
void MixerEffectDone(int, void *) {}
void TAVPlayer::OpenAudioOutput() { notBuilt("OpenAudioOutput"); }
void TAVPlayer::OpenMixerChannel() { notBuilt("OpenMixerChannel"); }
void TAVPlayer::ApplyAudioChannel() {} // no mixer channel is opened yet
void TAVPlayer::CloseMixerChannel() { notBuilt("CloseMixerChannel"); }
void TAVPlayer::FreeSwrContext() { notBuilt("FreeSwrContext"); }
void TAVPlayer::AudioCallback(uint8_t *, int) { notBuilt("AudioCallback"); }
int TAVPlayer::DecodeAudioFrame() { notBuilt("DecodeAudioFrame"); }
int TAVPlayer::synchronize_audio(int) { notBuilt("synchronize_audio"); }

// ---- Frame hand-over to the views ----
void TAVPlayer::VideoDisplay() { notBuilt("VideoDisplay"); }
void TAVPlayer::VideoImageDisplay() { notBuilt("VideoImageDisplay"); }
void TAVPlayer::DisplayCoverImage() { notBuilt("DisplayCoverImage"); }
void TAVPlayer::ShowCurrentFrame() { notBuilt("ShowCurrentFrame"); }
void TAVPlayer::ShowFrameInView(IAVView *) { notBuilt("ShowFrameInView"); }
void TAVPlayer::PaintCoverFrame() { notBuilt("PaintCoverFrame"); }
void TAVPlayer::NotifyVideoSize() { notBuilt("NotifyVideoSize"); }
void TAVPlayer::NotifyCoverSize() { notBuilt("NotifyCoverSize"); }

} // namespace avplayer
