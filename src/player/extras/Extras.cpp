#include "player/extras/Extras.h"

#include "player/extras/AirAudio.h"
#include "player/extras/BitmapCap.h"
#include "player/extras/ScreenCap.h"

namespace avplayer {

void RegisterExtras()
{
    // Byte sources, in this order: "stream", "buffer", "download".

    // Input formats, in this order: "bmpcap", "bmpcap2", "air", "gdi".
    RegisterBitmapCapture(); // "bmpcap", "bmpcap2"
    RegisterAirAudioInput();
    RegisterScreenCapture(); // "gdi"
}

} // namespace avplayer
