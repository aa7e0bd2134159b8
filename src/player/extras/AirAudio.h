#pragma once
// The "air" input: a live stream of ALAC (Apple Lossless) packets that the application receives
// itself and puts into a packet queue of its own.
//
//   TAVPacketQueue queue(nullptr);
//   queue.Start();
//   AirAudioInputData input("96 352 0 16 40 10 14 2 255 0 0 44100", &queue);
//   player.SetInputFormat("air");
//   player.OpenMovie(QString::fromStdString(ObjectNumber(&input)), false, true);
//   ... queue.Put(pkt) for every encoded ALAC frame as it arrives ...
//   queue.Abort();   // the end of the input: the player reports the end of playback
//
// The format line holds twelve unsigned decimal numbers: 96, samples per frame, compatible
// version, bits per sample (8, 16, 24 or 32), Rice history multiplier, Rice initial history,
// Rice parameter limit, channel count (1 to 8), maximum run, maximum bytes of one encoded frame,
// average bit rate, sample rate in Hz.
#include "player/AVPacketQue.h"

#include <string>

namespace avplayer {

// What the application prepares for one "air" input. The movie name is its number
// (ObjectNumber, ExtrasCommon.h); only a record that exists at the open is found by it. The
// record and its queue must outlive the open input; the player never aborts or frees the queue.
class AirAudioInputData {
public:
    AirAudioInputData();
    AirAudioInputData(std::string audioFormat, TAVPacketQueue *queue);
    ~AirAudioInputData();
    AirAudioInputData(const AirAudioInputData &) = delete;
    AirAudioInputData &operator=(const AirAudioInputData &) = delete;

    std::string AudioFormat;         // the format line
    TAVPacketQueue *Queue = nullptr; // one encoded ALAC frame per packet
};

// Registers the "air" input format with the player's input seam.
void RegisterAirAudioInput();

} // namespace avplayer
