// Packet queue between the read thread and one decoder.
#include "player/AVPacketQue.h"

#include <new>

namespace avplayer {

// Only stores the marker pointer. FAbortRequest starts true, so every Put fails until Start is
// called.
TAVPacketQueue::TAVPacketQueue(AVPacket *EofPkt) : FEofPkt(EofPkt) {}

TAVPacketQueue::~TAVPacketQueue()
{
    Flush();
}

int TAVPacketQueue::Put(AVPacket *pkt)
{
    // The entry is allocated before the lock is taken. If allocation fails, the caller's packet is
    // still released, unless it is the marker.
    AVPacket *entry = AV.av_packet_alloc();
    if (!entry) {
        // The marker is shared by every queue of the player: it is never emptied.
        if (pkt != FEofPkt)
            AV.av_packet_unref(pkt);
        return -1;
    }
    if (pkt == FEofPkt) {
        // A shallow copy: the same data pointer, size 0, no buffer of its own.
        entry->data = FEofPkt->data;
        // With size 0, the marker copy adds only EntryOverhead to FSize.
        entry->size = 0;
        entry->stream_index = FEofPkt->stream_index;
        entry->pts = FEofPkt->pts;
        entry->dts = FEofPkt->dts;
        entry->pos = FEofPkt->pos;
    } else {
        AV.av_packet_move_ref(entry, pkt);
    }
    int r;
    {
        std::lock_guard<std::mutex> lock(FMutex);
        r = Put_Private(entry);
    }
    // A rejected entry already holds the caller's data, so freeing it after the lock is released
    // drops that data as well.
    if (r < 0)
        AV.av_packet_free(&entry);
    return r;
}

int TAVPacketQueue::Put_Private(AVPacket *pkt)
{
    if (FAbortRequest.load(std::memory_order_relaxed))
        return -1;
    try {
        // The serial is stamped when the entry is queued, so a Flush raises the serial for later
        // entries without changing the ones already queued.
        FPktList.push_back(TMyAVPacketList{pkt, FSerial.load(std::memory_order_relaxed)});
    } catch (const std::bad_alloc &) {
        return -1;
    }
    FNbPackets.fetch_add(1, std::memory_order_release);
    // Example: a 1000-byte packet adds 1016 to FSize. TakeFirst subtracts the same amount.
    FSize.fetch_add(pkt->size + EntryOverhead, std::memory_order_release);
    // There is one consumer, so waking one waiter is enough.
    FCond.notify_one();
    return 0;
}

int TAVPacketQueue::put_nullpacket(AVPacket *pkt, int stream_index)
{
    pkt->stream_index = stream_index;
    return Put(pkt);
}

void TAVPacketQueue::TakeFirst(AVPacket *pkt, int *Aserial)
{
    // The entry is copied before pop_front, so the packet pointer outlives the list slot.
    TMyAVPacketList entry = FPktList.front();
    FPktList.pop_front();
    FNbPackets.fetch_sub(1, std::memory_order_release);
    FSize.fetch_sub(entry.pkt->size + EntryOverhead, std::memory_order_release);
    AV.av_packet_move_ref(pkt, entry.pkt);
    if (Aserial)
        *Aserial = entry.serial;
    // Only the empty packet is freed here; its reference has already been moved into pkt.
    AV.av_packet_free(&entry.pkt);
}

int TAVPacketQueue::Get(AVPacket *pkt, int block, int *Aserial)
{
    std::unique_lock<std::mutex> lock(FMutex);
    for (;;) {
        // Abort is checked before the list, so an aborted queue returns -1 even when entries
        // remain.
        if (FAbortRequest.load(std::memory_order_relaxed))
            return -1;
        if (!FPktList.empty()) {
            TakeFirst(pkt, Aserial);
            return 1;
        }
        if (!block)
            return -1; // empty and aborted give the same answer
        // The loop re-checks both conditions after each wake-up, including spurious ones.
        FCond.wait(lock);
    }
}

int TAVPacketQueue::GetWithin(AVPacket *pkt, std::chrono::milliseconds wait, int *Aserial)
{
    std::unique_lock<std::mutex> lock(FMutex);
    FCond.wait_for(lock, wait, [this] {
        return FAbortRequest.load(std::memory_order_relaxed) || !FPktList.empty();
    });
    // Abort takes precedence over a waiting entry, as in Get.
    if (FAbortRequest.load(std::memory_order_relaxed))
        return -1;
    if (FPktList.empty())
        return 0;
    TakeFirst(pkt, Aserial);
    return 1;
}

void TAVPacketQueue::FreeEntries()
{
    for (TMyAVPacketList &entry : FPktList)
        AV.av_packet_free(&entry.pkt); // a marker copy owns no buffer: its data is left alone
    FPktList.clear();
}

void TAVPacketQueue::Flush()
{
    std::lock_guard<std::mutex> lock(FMutex);
    FreeEntries();
    FNbPackets.store(0, std::memory_order_release);
    FSize.store(0, std::memory_order_release);
    // Raising the serial gives later entries a serial that differs from every entry queued before
    // this Flush.
    FSerial.fetch_add(1, std::memory_order_release);
}

void TAVPacketQueue::Abort()
{
    std::lock_guard<std::mutex> lock(FMutex);
    FAbortRequest.store(true, std::memory_order_release);
    FCond.notify_one();
}

void TAVPacketQueue::Start()
{
    std::lock_guard<std::mutex> lock(FMutex);
    FAbortRequest.store(false, std::memory_order_release);
    // On a new queue this takes the serial from 0 to 1.
    FSerial.fetch_add(1, std::memory_order_release);
}

} // namespace avplayer
