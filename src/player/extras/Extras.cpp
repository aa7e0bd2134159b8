#include "player/extras/Extras.h"

#include "player/AVInput.h"
#include "player/extras/AirAudio.h"
#include "player/extras/BitmapCap.h"
#include "player/extras/BufferProtocol.h"
#include "player/extras/DownloadProtocol.h"
#include "player/extras/ScreenCap.h"
#include "player/extras/StreamProtocol.h"

namespace avplayer {

void RegisterExtras()
{
    // Byte sources, in this order: "stream", "buffer", "download".
    RegisterByteSourceOpener("stream:", OpenStreamSource);
    RegisterByteSourceOpener("buffer:", OpenBufferSource);
    RegisterByteSourceOpener("download:", OpenDownloadSource);

    // Input formats, in this order: "bmpcap", "bmpcap2", "air", "gdi".
    RegisterBitmapCapture(); // "bmpcap", "bmpcap2"
    RegisterAirAudioInput();
    RegisterScreenCapture(); // "gdi"
}

} // namespace avplayer
