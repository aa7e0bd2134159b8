#pragma once
// First-in first-out queue of compressed packets between one producer thread (the read thread)
// and one consumer thread (a decoder), with serials, size accounting and an abort flag.
//
//   TAVPacketQueue q(&player.FEofPkt);   // a new queue is aborted: it refuses every packet
//   q.Start();                           // running, serial 1
//   q.Put(pkt);                          // 0; pkt is blank afterwards (the end-of-file marker
//                                        // is queued as a shallow copy and left unchanged)
//   q.Get(out, 1, &serial);              // 1 with the oldest packet, -1 when aborted
//   q.Flush();                           // drops everything, serial + 1
//   q.Abort();                           // wakes a waiting Get, which returns -1
#include "player/AVLib.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace avplayer {

// One entry of the queue.
struct TMyAVPacketList {
    AVPacket *pkt;
    int serial;
};

class TAVPacketQueue {
public:
    // Bytes counted per entry on top of the packet's own size.
    static constexpr int EntryOverhead = 16;

    explicit TAVPacketQueue(AVPacket *EofPkt);
    ~TAVPacketQueue();
    TAVPacketQueue(const TAVPacketQueue &) = delete;
    TAVPacketQueue &operator=(const TAVPacketQueue &) = delete;

    // Appends a packet: 0, or -1 when the queue is aborted or memory runs out. The caller's
    // packet is blank afterwards (also on failure), except the end-of-file marker, which is never
    // changed.
    int Put(AVPacket *pkt);
    // Sets the packet's stream index and puts it; the packet carries no data (drains the decoder).
    int put_nullpacket(AVPacket *pkt, int stream_index);
    // Takes the oldest entry into pkt (which must hold no reference) and its serial into
    // *Aserial: 1, or -1 when aborted or (block == 0) empty. block != 0 waits for an entry.
    int Get(AVPacket *pkt, int block, int *Aserial);
    // As a blocking Get that waits at most `wait`: 1 with a packet, 0 when none came in time,
    // -1 when aborted. A consumer that must also watch something else waits in such slices.
    int GetWithin(AVPacket *pkt, std::chrono::milliseconds wait, int *Aserial);
    // Frees every queued packet and raises the serial; the abort flag stays.
    void Flush();
    // Sets the abort flag and wakes a waiting Get.
    void Abort();
    // Clears the abort flag and raises the serial.
    void Start();

    AVPacket *EofPkt() const { return FEofPkt; }
    // Read without the lock by other threads; may be one change behind.
    int Serial() const { return FSerial.load(std::memory_order_acquire); }
    int NbPackets() const { return FNbPackets.load(std::memory_order_acquire); }
    int Size() const { return FSize.load(std::memory_order_acquire); }
    bool AbortRequest() const { return FAbortRequest.load(std::memory_order_acquire); }
    // The serial itself, for a clock that follows this queue.
    const std::atomic<int> *SerialPtr() const { return &FSerial; }

private:
    // The append proper, with FMutex held.
    int Put_Private(AVPacket *pkt);
    // Moves the oldest entry into pkt, with FMutex held and the list not empty.
    void TakeFirst(AVPacket *pkt, int *Aserial);
    void FreeEntries();

    AVPacket *const FEofPkt;              // the player's end-of-file marker; never changed here
    std::deque<TMyAVPacketList> FPktList; // entries in order
    std::atomic<int> FSerial{0};
    std::atomic<int> FNbPackets{0};
    std::atomic<int> FSize{0};
    std::atomic<bool> FAbortRequest{true};
    std::mutex FMutex;                    // guards FPktList and every change of the fields above
    std::condition_variable FCond;        // an entry was added or the queue was aborted
};

} // namespace avplayer
