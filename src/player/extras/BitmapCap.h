#pragma once
// Inputs that play pictures the application draws:
//  - "bmpcap": every frame is a copy of one TBitmap as it is at that moment. The movie name is
//    the bitmap's number (ObjectNumber(&bitmap)).
//  - "bmpcap2": every frame is a bitmap the application hands over through a callback, called on
//    the player's read thread, when it has one ready. The movie name is the number of a
//    BitmapData record; its bitmap fixes the frame size at open.
// Both make one raw RGBA video stream of 30000/1001 pictures a second, each taken when it is due,
// with microsecond timestamps from the wall clock. The frame size is fixed at open: a bitmap of
// another size is copied where the sizes overlap, the rest of the frame is black.
#include "player/extras/AVBitmap.h"

#include <functional>

namespace avplayer {

// Asked for each "bmpcap2" frame: set InputBitmap to the frame's bitmap and Handled to true when
// one is ready; leave Handled false when nothing is ready yet (the input asks again 20 ms later).
// Handled is not reset between the calls for one frame.
using TBitmapCallback = std::function<void(TBitmap *&InputBitmap, bool &Handled)>;

// What the application prepares for "bmpcap2". A live object while it exists; the open copies
// bmp and callback, and all three must stay valid until the player has closed the input.
class BitmapData {
public:
    BitmapData();
    ~BitmapData();
    BitmapData(const BitmapData &) = delete;
    BitmapData &operator=(const BitmapData &) = delete;

    TBitmap *bmp = nullptr;
    TBitmapCallback callback;
    int imageSize = 0; // set by the input when it opens
};

// Registers "bmpcap" and "bmpcap2" with the player's input seam.
void RegisterBitmapCapture();

} // namespace avplayer
