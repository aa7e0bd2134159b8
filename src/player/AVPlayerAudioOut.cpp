// Audio output of the player: its looping silent chunk on a mixer channel of its own, whose
// effect callback writes the decoded, converted and volume-scaled samples, and the audio clock.
#include "player/AVPlayer.h"
#include "player/MixerDevice.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace avplayer {

namespace {

TMixerFunctions MixerFunctionsOf(const TAVFunctions &t)
{
    TMixerFunctions f;
    f.Mix_OpenAudio = t.Mix_OpenAudio;
    f.Mix_OpenAudioDevice = t.Mix_OpenAudioDevice;
    f.Mix_QuerySpec = t.Mix_QuerySpec;
    f.Mix_CloseAudio = t.Mix_CloseAudio;
    f.Mix_QuickLoad_RAW = t.Mix_QuickLoad_RAW;
    f.Mix_PlayChannelTimed = t.Mix_PlayChannelTimed;
    f.Mix_RegisterEffect = t.Mix_RegisterEffect;
    f.Mix_UnregisterEffect = t.Mix_UnregisterEffect;
    f.Mix_HaltChannel = t.Mix_HaltChannel;
    f.Mix_FreeChunk = t.Mix_FreeChunk;
    f.Mix_SetPanning = t.Mix_SetPanning;
    f.SDL_GetError = t.SDL_GetError;
    f.SDL_GetAudioDeviceName = t.SDL_GetAudioDeviceName;
    return f;
}

// Channel mask of a layout in native order, else 0.
int64_t MaskOf(const AVChannelLayout &l)
{
    return l.order == AV_CHANNEL_ORDER_NATIVE ? static_cast<int64_t>(l.u.mask) : 0;
}

} // namespace

TMixerDevice &ProcessMixer()
{
    // Made at the first use, after the libraries: it goes (closing the device) before them.
    static TMixerDevice device;
    return device;
}

void ShutdownProcessMixer()
{
    // Not under MixerMutex: closing waits for the mixing thread, whose callback may be waiting
    // for that lock. Once closed, no callback runs, and the locks may go.
    ProcessMixer().Shutdown();
}

void MixerEffectCallback(int chan, void *stream, int len, void *udata)
{
    std::lock_guard<std::mutex> lock(MixerMutex);
    try {
        static_cast<TAVPlayer *>(udata)->AudioCallback(static_cast<uint8_t *>(stream), len);
    } catch (...) {
        // Nothing may leave the mixer's thread; the piece plays as silence.
        std::memset(stream, 0, size_t(std::max(len, 0)));
    }
}

void MixerEffectDone(int, void *) {}

void TAVPlayer::OpenAudioOutput()
{
    AVCodecContext *ctx = FAudioCodecCtx.load();
    if (!ctx || ctx->sample_rate <= 0 || ctx->ch_layout.nb_channels <= 0)
        throw std::runtime_error("Invalid sample rate or channel count");
    if (AVStream *st = FAudioStream.load())
        st->discard = AVDISCARD_DEFAULT;
    audio_diff_avg_coef = std::exp(std::log(0.01) / 20.0);
    std::memset(chunk_buffer, 0, sizeof chunk_buffer);
    OpenMixerChannel();
}

void TAVPlayer::PublishAudioTarget(int rate)
{
    // The rate the device really plays at: the mixer may grant another one than asked for.
    FAudioHWBufSize = AudioHWBufSizeOf(rate);
    audio_tgt.fmt = AV_SAMPLE_FMT_S16;
    audio_tgt.freq = rate;
    audio_tgt.channel_layout = MixerChannelLayout;
    audio_tgt.channels = MixerChannels;
    audio_tgt.frame_size = AV.av_samples_get_buffer_size(nullptr, audio_tgt.channels, 1, audio_tgt.fmt, 1);
    audio_tgt.bytes_per_sec =
        AV.av_samples_get_buffer_size(nullptr, audio_tgt.channels, audio_tgt.freq, audio_tgt.fmt, 1);
    if (audio_tgt.bytes_per_sec <= 0 || audio_tgt.frame_size <= 0)
        throw std::runtime_error("av_samples_get_buffer_size failed");
    audio_diff_threshold = double(FAudioHWBufSize) / double(audio_tgt.bytes_per_sec);
    audio_src = audio_tgt;
}

void TAVPlayer::OpenMixerChannel()
{
    TMixerDevice &mixer = ProcessMixer();
    if (FAudioStreamIndex < 0) {
        // No channel, so no callback: the target follows whatever the device plays at.
        PublishAudioTarget(mixer.Rate());
        return;
    }
    mixer.SetFunctions(MixerFunctionsOf(AV));
    // The target parameters are in place before the effect is registered: from then on the
    // mixing thread reads them.
    mixer.OpenChannel(chunk_buffer, chunk_movie, mix_movie_channel, FAudioDevice,
                      MixerEffectCallback, MixerEffectDone, this,
                      [this](int rate) { PublishAudioTarget(rate); });
    MixerOpenCount.store(mixer.OpenCount());
    ApplyAudioChannel();
}

void TAVPlayer::ApplyAudioChannel()
{
    const TPanning p = PanningOf(static_cast<int>(FAudioChannel.load()));
    ProcessMixer().SetPanning(mix_movie_channel, p.left, p.right);
}

void TAVPlayer::CloseMixerChannel()
{
    // Also without a selected stream: whatever the player still holds is given back.
    ProcessMixer().CloseChannel(chunk_movie, mix_movie_channel, MixerEffectCallback);
    FreeSwrContext();
}

void TAVPlayer::FreeSwrContext()
{
    if (FSwrCtx)
        AV.swr_free(&FSwrCtx);
}

void TAVPlayer::AudioCallback(uint8_t *stream, int len)
{
    if (FAudioStreamChanged) {
        std::memset(stream, 0, size_t(len));
        return;
    }
    // The sample queue is being emptied by the decoding thread: this piece is silence, and the
    // frame being written out is not touched (the flush drops it).
    std::unique_lock<std::mutex> samples(FSampleLock, std::try_to_lock);
    if (!samples.owns_lock()) {
        std::memset(stream, 0, size_t(len));
        return;
    }
    FAudioCallbackTime = AV.av_gettime_relative();
    const int frameSize = audio_tgt.frame_size > 0 ? audio_tgt.frame_size : 4;
    const int wanted = len;
    while (len > 0) {
        bool silence = false;
        if (audio_buf_index >= FAudioBufSize) {
            const int size = DecodeAudioFrame();
            if (size < 0) {
                NoteAudioEnd(wanted - len);
                FAudioBuf = FSilenceBuf;
                FAudioBufSize = unsigned((int(sizeof FSilenceBuf) / frameSize) * frameSize);
                silence = true;
            } else {
                FAudioBufSize = unsigned(size);
            }
            audio_buf_index = 0;
        }
        const unsigned n = std::min(FAudioBufSize - audio_buf_index, unsigned(len));
        if (!silence && OnAudioBuffer)
            OnAudioBuffer(this, FAudioBuf + audio_buf_index, int(n));
        const double volume = FVolume;
        if (volume == 1.0) {
            std::memcpy(stream, FAudioBuf + audio_buf_index, n);
        } else {
            std::memset(stream, 0, n);
            AV.SDL_MixAudioFormat(stream, FAudioBuf + audio_buf_index, AUDIO_S16LSB, n,
                                  MixerVolumeOf(volume));
        }
        len -= int(n);
        stream += n;
        audio_buf_index += n;
    }
    audio_write_buf_size = int(FAudioBufSize - audio_buf_index);
    if (!std::isnan(audio_clock) && audio_tgt.bytes_per_sec > 0) {
        set_clock_at(audclk,
                     audio_clock - double(2 * FAudioHWBufSize + audio_write_buf_size) /
                                       double(audio_tgt.bytes_per_sec),
                     audio_clock_serial, double(FAudioCallbackTime.load()) / 1000000.0);
        sync_clock_to_slave(extclk, audclk);
    }
}

void TAVPlayer::NoteAudioEnd(int bytesWritten)
{
    if (FPaused || !sampq || !FAudioQ || audio_tgt.bytes_per_sec <= 0)
        return;
    const int serial = FAudioQ->Serial();
    if (FAudioEndSerial == serial || !sampq->ended(serial))
        return;
    // Every decoded sample of the serial has been written: the last one is heard once the
    // device has played the bytes before it in this piece and the buffer it holds ahead.
    const double bytes = double(bytesWritten) + double(FAudioHWBufSize);
    FAudioEndTime = FAudioCallbackTime + int64_t(bytes * 1000000.0 / double(audio_tgt.bytes_per_sec));
    FAudioEndSerial = serial;
}

int TAVPlayer::DecodeAudioFrame()
{
    if (FPaused || !sampq || !FAudioQ)
        return -1;
    TVideoFrame *af = nullptr;
    for (;;) {
        af = sampq->peek_readable(false);
        if (!af)
            return -1;
        sampq->next();  // af stays valid until the next take: the queue keeps its last frame
        // The audio part of a frame step is done; the call that ends the step pauses the player
        // itself (through the player's own flag, never waiting for another thread).
        if (FStep != 0 && !FPaused)
            UpdateStepState(false);
        if (af->serial == FAudioQ->Serial())
            break;
        if (FAbortRequest)
            return -1;
    }
    AVFrame *frame = af->frame;
    const int channels = frame->ch_layout.nb_channels;
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const int data_size =
        AV.av_samples_get_buffer_size(nullptr, channels, frame->nb_samples, format, 1);

    int64_t dec_channel_layout = get_valid_channel_layout(MaskOf(frame->ch_layout), channels);
    if (!dec_channel_layout) {
        AVChannelLayout def{};
        AV.av_channel_layout_default(&def, channels);
        dec_channel_layout = MaskOf(def);
        AV.av_channel_layout_uninit(&def);
    }
    const int wanted = synchronize_audio(frame->nb_samples);

    if (format != audio_src.fmt || dec_channel_layout != audio_src.channel_layout ||
        frame->sample_rate != audio_src.freq || (wanted != frame->nb_samples && !FSwrCtx)) {
        FreeSwrContext();
        AVChannelLayout out{}, in{};
        AV.av_channel_layout_from_mask(&out, uint64_t(audio_tgt.channel_layout));
        if (dec_channel_layout)
            AV.av_channel_layout_from_mask(&in, uint64_t(dec_channel_layout));
        else
            AV.av_channel_layout_copy(&in, &frame->ch_layout);
        const int r = AV.swr_alloc_set_opts2(&FSwrCtx, &out, audio_tgt.fmt, audio_tgt.freq, &in,
                                             format, frame->sample_rate, 0, nullptr);
        AV.av_channel_layout_uninit(&out);
        AV.av_channel_layout_uninit(&in);
        if (r < 0 || !FSwrCtx || AV.swr_init(FSwrCtx) < 0) {
            FreeSwrContext();
            return -1;
        }
        audio_src.channel_layout = dec_channel_layout;
        audio_src.channels = channels;
        audio_src.freq = frame->sample_rate;
        audio_src.fmt = format;
    }

    int resampled_data_size;
    if (FSwrCtx) {
        const int out_count =
            int(int64_t(wanted) * audio_tgt.freq / frame->sample_rate + 256);
        const int out_size =
            AV.av_samples_get_buffer_size(nullptr, audio_tgt.channels, out_count, audio_tgt.fmt, 0);
        if (out_size < 0)
            return -1;
        if (wanted != frame->nb_samples) {
            if (AV.swr_set_compensation(
                    FSwrCtx, (wanted - frame->nb_samples) * audio_tgt.freq / frame->sample_rate,
                    wanted * audio_tgt.freq / frame->sample_rate) < 0)
                return -1;
        }
        AV.av_fast_malloc(&FAudioBuf1, &audio_buf1_size, size_t(out_size));
        if (!FAudioBuf1)
            return -1;
        uint8_t *out[] = {FAudioBuf1};
        const int len2 = AV.swr_convert(FSwrCtx, out, out_count,
                                        const_cast<const uint8_t **>(frame->extended_data),
                                        frame->nb_samples);
        if (len2 < 0)
            return -1;
        if (len2 == out_count) {
            // The output buffer was too small: start the resampler afresh.
            if (AV.swr_init(FSwrCtx) < 0)
                FreeSwrContext();
        }
        FAudioBuf = FAudioBuf1;
        resampled_data_size = len2 * audio_tgt.channels * AV.av_get_bytes_per_sample(audio_tgt.fmt);
    } else {
        FAudioBuf = frame->data[0];
        resampled_data_size = data_size;
    }

    audio_clock = std::isnan(af->pts)
        ? NAN
        : af->pts + double(frame->nb_samples) / double(frame->sample_rate);
    audio_clock_serial = af->serial;
    return resampled_data_size;
}

int TAVPlayer::synchronize_audio(int nb_samples)
{
    int wanted = nb_samples;
    if (get_master_sync_type() == static_cast<int>(TAVClock::clAudio))
        return wanted;
    const double diff = get_clock(audclk) - get_master_clock();
    if (!std::isnan(diff) && std::fabs(diff) < 10.0) {
        audio_diff_cum = diff + audio_diff_avg_coef * audio_diff_cum;
        if (audio_diff_avg_count < 20) {
            ++audio_diff_avg_count;
        } else {
            const double avg = audio_diff_cum * (1.0 - audio_diff_avg_coef);
            if (std::fabs(avg) >= audio_diff_threshold) {
                wanted = nb_samples + int(diff * audio_src.freq);
                const int lo = nb_samples * 90 / 100;
                const int hi = nb_samples * 110 / 100;
                wanted = std::clamp(wanted, lo, hi);
            }
        }
    } else {
        audio_diff_avg_count = 0;
        audio_diff_cum = 0;
    }
    return wanted;
}

} // namespace avplayer
