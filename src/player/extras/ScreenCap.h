#pragma once
// The screen capture input "gdi": a live picture of the X11 screen, or of one area of it that may
// move while playing, as raw RGBA video of 25 pictures a second, each grabbed when it is due, with
// microsecond timestamps from the wall clock.
// The movie name "0" grabs the whole default screen of $DISPLAY at its size; any other name is
// the number of a TAVCapture (ObjectNumber(&capture)), which gives the area.
//
// On a Wayland session only XWayland's root window can be grabbed, which holds the windows of X11
// programs only.

namespace avplayer {

// The area an application wants grabbed, in screen pixels. GetWidth, GetHeight, GetXOffset and
// GetYOffset are asked once each, in this order, when the input opens; the offsets again before
// every frame, on the player's read thread (so they must be safe to call from there while the
// application moves the area). The size stays as it was at open. A live object while it exists;
// it must outlive the open input.
class TAVCapture {
public:
    TAVCapture();
    virtual ~TAVCapture();
    TAVCapture(const TAVCapture &) = delete;
    TAVCapture &operator=(const TAVCapture &) = delete;

    virtual int GetWidth() = 0;
    virtual int GetHeight() = 0;
    virtual int GetXOffset() = 0;
    virtual int GetYOffset() = 0;
};

// Registers "gdi" with the player's input seam.
void RegisterScreenCapture();

} // namespace avplayer
