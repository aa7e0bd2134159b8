#include "player/extras/Extras.h"

#include "player/extras/AirAudio.h"

namespace avplayer {

void RegisterExtras()
{
    // Byte sources, in this order: "stream", "buffer", "download".

    // Input formats, in this order: "bmpcap", "bmpcap2", "air", "gdi".
    RegisterAirAudioInput();
}

} // namespace avplayer
