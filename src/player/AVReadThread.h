#pragma once
// The read thread: reads packets from the open input and distributes them over the packet
// queues, and serves the requests other threads post to the player (pause of network inputs,
// seeks, stream switches, attached pictures).
#include "platform/PlayerThread.h"

struct AVPacket;

namespace avplayer {

class TAVPlayer;

class TAVReadThread : public platform::PlayerThread {
public:
    // Created suspended; the opener starts it.
    explicit TAVReadThread(TAVPlayer *Player);
    ~TAVReadThread() override;

    // Puts the end-of-file marker into the queue of each open picture and sound stream. Read
    // thread only.
    void PutEofPacket();

protected:
    void Execute() override;

private:
    void SwitchVideoStream();
    void SwitchAudioStream();
    void SwitchSubtitleStream();
    // A null packet into the queue of each open stream (drains the decoders).
    void PutNullPackets(AVPacket *pkt);

    bool last_pkt_in_range = false;
    TAVPlayer *FPlayer;
    int infinite_buffer = -1;
    bool FMarkerQueued = false;    // a marker went out after the last picture or sound packet
};

} // namespace avplayer
