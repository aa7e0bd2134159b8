// The read thread and seek requests.
#include "player/AVReadThread.h"

#include "player/AVOpenRules.h"
#include "player/AVPlayer.h"

#include <chrono>
#include <mutex>
#include <stdexcept>

namespace avplayer {

namespace {

// Above this many bytes queued in all three queues a non-real-time input waits.
constexpr int kMaxQueueSize = 15 * 1024 * 1024;
// A queue is satisfied above this many packets.
constexpr int kMinPackets = 5;

bool IsAttachedPicture(const AVStream *st)
{
    return st && (st->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

// Position in a kind's list of a container stream number, -1 when absent.
int PositionInList(const std::vector<int> &list, int streamNumber)
{
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == streamNumber)
            return int(i);
    return -1;
}

bool ValidPosition(const std::vector<int> &list, int index)
{
    return index >= 0 && index < int(list.size());
}

} // namespace

TAVReadThread::TAVReadThread(TAVPlayer *Player) : FPlayer(Player) {}

TAVReadThread::~TAVReadThread()
{
    Terminate();
    WaitFor();
}

void TAVReadThread::PutEofPacket()
{
    TAVPlayer *p = FPlayer;
    // Every open picture and sound stream gets the marker behind its last packet: each decoder
    // drains its codec there and marks the end in its frame queue, and the end of playback is
    // reported once all of them have been presented to the end.
    if (p->CurrentVideoStream() >= 0)
        p->FVideoQ->Put(&p->FEofPkt);
    if (p->CurrentAudioStream() >= 0)
        p->FAudioQ->Put(&p->FEofPkt);
    FMarkerQueued = true;
}

void TAVReadThread::PutNullPackets(AVPacket *pkt)
{
    TAVPlayer *p = FPlayer;
    if (p->CurrentVideoStream() >= 0)
        p->FVideoQ->put_nullpacket(pkt, p->CurrentVideoStream());
    if (p->CurrentAudioStream() >= 0)
        p->FAudioQ->put_nullpacket(pkt, p->CurrentAudioStream());
    if (p->CurrentSubtitleStream() >= 0)
        p->FSubtitleQ->put_nullpacket(pkt, p->CurrentSubtitleStream());
}

// A switch restarts the kind's packet queue in place: the clocks and the frame queue keep
// pointing at it, and its serial keeps rising (the close flushes it, the new decoder's start
// starts it), so nothing decoded for the old stream is taken for the new one.

void TAVReadThread::SwitchVideoStream()
{
    TAVPlayer *p = FPlayer;
    const int wanted = p->FVideoStreamIndex;
    if (!ValidPosition(p->FVideoIdxList, wanted)) {
        // Nothing to switch to: the open component (if any) stays.
        const AVStream *open = p->FVideoStream;
        p->FVideoStreamIndex = open ? PositionInList(p->FVideoIdxList, open->index) : -1;
        p->FVideoStreamChanged = false;
        return;
    }
    p->FVideoQ->Abort();
    p->CloseVideoComponent();
    p->FVideoStreamIndex = wanted;
    if (p->OpenVideoComponent()) {
        p->SetPosition(p->FSavedPosition);
        if (p->viddec && p->viddec->Thread())
            p->viddec->Thread()->Start();
    } else {
        p->RemoveVideoStream();
    }
    p->FVideoStreamChanged = false;
    p->ReadMetadata();
}

void TAVReadThread::SwitchAudioStream()
{
    TAVPlayer *p = FPlayer;
    const int wanted = p->FAudioStreamIndex;
    if (!ValidPosition(p->FAudioIdxList, wanted)) {
        const AVStream *open = p->FAudioStream;
        p->FAudioStreamIndex = open ? PositionInList(p->FAudioIdxList, open->index) : -1;
        p->FAudioStreamChanged = false;
        return;
    }
    // While FAudioStreamChanged is set the player's mixer effect writes silence and touches
    // nothing the switch rebuilds (the mixer device itself is shared and keeps running).
    p->FAudioQ->Abort();
    p->CloseAudioComponent();
    p->FAudioStreamIndex = wanted;
    {
        // Nothing of the previous stream may be heard after the switch: its undelivered
        // bytes are dropped (the frame they belong to may already be released).
        std::lock_guard<std::mutex> lock(MixerMutex);
        p->FAudioBufSize = 0;
        p->audio_buf_index = 0;
        p->FAudioBuf = nullptr;
    }
    if (p->OpenAudioComponent()) {
        if (p->auddec && p->auddec->Thread())
            p->auddec->Thread()->Start();
    } else {
        p->RemoveAudioStream();
    }
    p->FAudioStreamChanged = false;
    p->ReadMetadata();
}

void TAVReadThread::SwitchSubtitleStream()
{
    TAVPlayer *p = FPlayer;
    const int wanted = p->FSubtitleStreamIndex;
    p->FSubtitleQ->Abort();
    p->CloseSubtitleComponent();
    if (!ValidPosition(p->FSubtitleIdxList, wanted)) {
        // No subtitles: the component stays closed.
        p->FSubtitleStreamIndex = -1;
        p->FSubtitleStreamChanged = false;
        p->ReadMetadata();
        return;
    }
    p->FSubtitleStreamIndex = wanted;
    if (p->OpenSubtitleComponent()) {
        if (p->subdec && p->subdec->Thread())
            p->subdec->Thread()->Start();
    } else {
        p->RemoveSubtitleStream();
    }
    p->FSubtitleStreamChanged = false;
    p->ReadMetadata();
}

void TAVReadThread::Execute()
{
    TAVPlayer *p = FPlayer;
    AVFormatContext *ic = p->FIc;
    bool eof = false;
    bool ioError = false;
    // Reads failing in a row: when the first failed and how many error lines the player had
    // then (0: the last read did not fail).
    int64_t failingSince = 0;
    int errorLinesBefore = 0;

    struct PacketOwner {
        AVPacket *pkt = AV.av_packet_alloc();
        ~PacketOwner() { AV.av_packet_free(&pkt); }
    } owner;
    AVPacket *pkt = owner.pkt;
    if (!pkt)
        throw std::runtime_error("Could not allocate a packet");

    // The decoder threads were created suspended: they start here, before any packet.
    if (p->viddec && p->viddec->Thread())
        p->viddec->Thread()->Start();
    if (p->auddec && p->auddec->Thread())
        p->auddec->Thread()->Start();
    if (p->subdec && p->subdec->Thread())
        p->subdec->Thread()->Start();
    if (infinite_buffer < 0 && p->FIsRealTime)
        infinite_buffer = 1;

    auto waitForMore = [p] {
        std::unique_lock<std::mutex> lock(p->continue_read_thread->mutex);
        p->continue_read_thread->cond.wait_for(lock, std::chrono::milliseconds(10));
    };

    while (!p->FAbortRequest && !Terminated()) {
        // 1. Pause and play are passed on to the input.
        const bool paused = p->FPaused;
        if (paused != p->FLastPaused) {
            p->FLastPaused = paused;
            if (paused)
                p->FReadPauseReturn = p->FInput->ReadPause(ic);
            else
                p->FInput->ReadPlay(ic);
        }

        // 2. A paused network input is not read.
        if (paused && HoldsReadingWhilePaused(ic->iformat ? ic->iformat->name : nullptr,
                                              ic->pb != nullptr, p->FMovie.toStdString())) {
            Sleep(10);
            continue;
        }

        // 3. Seek request.
        if (p->FSeekReq) {
            const SeekWindow w =
                ComputeSeekWindow(p->FSeekPos, p->FSeekRel, ic->duration, int(p->FSeekMode.load()),
                                  int(p->FSeekPositionMode.load()));
            const int r = p->FInput->SeekFile(ic, -1, w.minTs, w.ts, w.maxTs, w.flags);
            if (r >= 0) {
                if (p->FAudioStreamIndex >= 0)
                    p->FAudioQ->Flush();
                if (p->FSubtitleStreamIndex >= 0)
                    p->FSubtitleQ->Flush();
                if (p->FVideoStreamIndex >= 0)
                    p->FVideoQ->Flush();
                avplayer::set_clock(p->extclk, double(w.ts) / 1000000.0, 0,
                                    double(AV.av_gettime_relative()) / 1000000.0);
            }
            p->FSeekReq = false;
            p->queue_attachments_req = true;
            eof = false;
            failingSince = 0;
            p->FEof = false;
            if (p->FPaused)
                p->StepForward();
        }

        // 4. Attached picture of the video stream.
        if (p->queue_attachments_req) {
            AVStream *vs = p->FVideoStream;
            if (IsAttachedPicture(vs)) {
                if (AV.av_packet_ref(pkt, &vs->attached_pic) < 0)
                    throw std::runtime_error("Failed to copy attached picture");
                p->FVideoQ->Put(pkt);
                p->FVideoQ->put_nullpacket(pkt, p->CurrentVideoStream());
            }
            p->queue_attachments_req = false;
        }

        // 5. Stream switches, served before the wait below so that a paused player or full
        // queues do not hold them back.
        if (p->FVideoStreamChanged)
            SwitchVideoStream();
        if (p->FAudioStreamChanged)
            SwitchAudioStream();
        if (p->FSubtitleStreamChanged)
            SwitchSubtitleStream();

        // 6. Enough packets queued: wait.
        {
            TAVPacketQueue &aq = *p->FAudioQ, &vq = *p->FVideoQ, &sq = *p->FSubtitleQ;
            const bool full =
                infinite_buffer < 1 && aq.Size() + vq.Size() + sq.Size() > kMaxQueueSize;
            const bool audioOk =
                aq.NbPackets() > kMinPackets || p->FAudioStreamIndex < 0 || aq.AbortRequest();
            const bool videoOk = vq.NbPackets() > kMinPackets || p->FVideoStreamIndex < 0 ||
                                 vq.AbortRequest() || IsAttachedPicture(p->FVideoStream);
            const bool subOk =
                sq.NbPackets() > kMinPackets || p->FSubtitleStreamIndex < 0 || sq.AbortRequest();
            if (full || (audioOk && videoOk && subOk)) {
                waitForMore();
                continue;
            }
        }

        // 7. Read.
        const int linesBeforeRead = p->ErrorLineCount();
        p->FReadTime = AV.av_gettime_relative();
        const int r = p->FInput->ReadFrame(ic, pkt);
        p->FReadTime = 0;

        // 8. No packet.
        if (r < 0) {
            if (!eof && (p->FTimeouted || r == AVERROR_EOF || (ic->pb && AV.avio_feof(ic->pb)))) {
                eof = true;
                p->FEof = true;
                PutEofPacket();
            }
            if (ic->pb && ic->pb->error) {
                ioError = true;
                break;
            }
            // A read that keeps failing (any error but "try again") for Timeout ends the input
            // as an I/O error does; the player's last error is what it failed with.
            if (!eof && r != AVERROR(EAGAIN)) {
                const int64_t now = AV.av_gettime_relative();
                if (failingSince == 0) {
                    failingSince = now;
                    errorLinesBefore = linesBeforeRead;
                } else if (now - failingSince > TimeoutMicroseconds(p->FTimeout)) {
                    if (p->ErrorLineCount() == errorLinesBefore)
                        AV.av_log(nullptr, AV_LOG_ERROR, "Reading the input failed: %s\n",
                                  av_err2str(r));
                    ioError = true;
                    break;
                }
            }
            if (!eof) {
                waitForMore();
                continue;
            }
            PutNullPackets(pkt);
            Sleep(10);
            continue;
        }

        // 9. A packet: route it.
        eof = false;
        failingSince = 0;
        p->FEof = false;
        AVStream *st = ic->streams[pkt->stream_index];
        const int64_t ts = pkt->pts == AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
        const double duration = PlayRangeDuration(p->FStartTime, p->FEndTime, AV_NOPTS_VALUE);
        const bool inRange = PacketInPlayRange(p->FEndTime, p->FStartTime, duration, ts,
                                               st->start_time, st->time_base);
        if (!inRange && last_pkt_in_range)
            PutEofPacket(); // the play range has just been left
        last_pkt_in_range = inRange;

        const int index = pkt->stream_index;
        if (index == p->CurrentAudioStream() && inRange && !p->FDisableAudio) {
            p->FAudioQ->Put(pkt);
            FMarkerQueued = false;
        } else if (index == p->CurrentVideoStream() && inRange &&
                   !IsAttachedPicture(p->FVideoStream) && !p->FDisableVideo) {
            p->FVideoQ->Put(pkt);
            FMarkerQueued = false;
        } else if (index == p->CurrentSubtitleStream() && inRange && !p->FDisableSubtitle) {
            p->FSubtitleQ->Put(pkt);
        } else {
            AV.av_packet_unref(pkt);
        }
    }

    // Reading has stopped for good after an I/O error (or reads that kept failing): the end
    // must still be reported, once the decoders have taken what is queued (the marker goes
    // behind it), and the decoders are drained of what they still hold.
    if (ioError && !p->FAbortRequest) {
        if (!FMarkerQueued)
            PutEofPacket();
        PutNullPackets(pkt);
    }
    while (!p->FAbortRequest && !Terminated())
        Sleep(100);
}

// ---- Seek requests ----

void TAVPlayer::RequestSeek(int64_t pos, int64_t rel)
{
    if (FSeekReq)
        return;
    FSeekPos = pos;
    FSeekRel = rel;
    FSeekReq = true;
    if (continue_read_thread)
        continue_read_thread->Signal();
}

} // namespace avplayer
