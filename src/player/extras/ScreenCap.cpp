// The screen capture input "gdi" over the X11 screen: XCB's GetImage, through a shared memory
// segment when the server offers MIT-SHM, and the server's pixel layout turned into RGBA.
#include "player/extras/ScreenCap.h"

#include "player/extras/ExtrasCommon.h"
#include "player/extras/RawVideoInput.h"

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace avplayer {

// The constructor registers the area in the live set, so its ObjectNumber can be the "gdi" movie
// name while the area exists.
TAVCapture::TAVCapture()
{
    TLiveObjects<TAVCapture>::Add(this);
}

// After destruction the area's number no longer resolves at open; an input already open keeps the
// pointer it resolved.
TAVCapture::~TAVCapture()
{
    TLiveObjects<TAVCapture>::Remove(this);
}

namespace {

// One colour channel of the server's pixels: its mask, shift and width in bits.
struct TChannel {
    uint32_t mask = 0;
    int shift = 0;
    int bits = 0;
    // shift is the mask's trailing zero count and bits its set-bit count, e.g. mask 0xF800 gives
    // shift 11 and bits 5.
    explicit TChannel(uint32_t m = 0)
        : mask(m), shift(m ? std::countr_zero(m) : 0), bits(std::popcount(m))
    {
    }
    // Scales the channel to 0..255: with 8 or more bits the top 8 are kept (10-bit 1023 >> 2 =
    // 255); with fewer it rounds, e.g. 5-bit 16 gives (16*255+15)/31 = 132 and 31 gives 255.
    uint8_t Value(uint32_t pixel) const
    {
        const uint32_t v = (pixel & mask) >> shift;
        if (bits >= 8)
            return uint8_t(v >> (bits - 8));
        const uint32_t max = (1u << bits) - 1;
        return uint8_t((v * 255 + max / 2) / max);
    }
};

struct ReplyFree {
    // XCB replies and errors are allocated with malloc and must be released with free.
    void operator()(void *p) const { std::free(p); }
};
template <class T>
using TReply = std::unique_ptr<T, ReplyFree>;

class TGdiInput : public TRawVideoInput {
public:
    // Disconnect nulls what it frees, so running it here after ReadClose does no second release.
    ~TGdiInput() override { Disconnect(); }

protected:
    void ReadHeader(const std::string &movie, int &width, int &height, const char *&rate) override
    {
        // 0 means the whole screen; any other number must name a live capture area.
        const auto number = ParseObjectNumber(movie);
        if (!number)
            throw std::runtime_error("gdi: the movie name \"" + movie +
                                     "\" is neither 0 nor the number of a capture area");
        if (*number != 0) {
            FCapture = TLiveObjects<TAVCapture>::Find(*number);
            if (!FCapture)
                throw std::runtime_error("gdi: no capture area has the number " + movie);
        }
        // Connect comes before the area checks because they compare against the screen size it
        // reads.
        Connect();
        if (FCapture) {
            FAreaW = FCapture->GetWidth();
            FAreaH = FCapture->GetHeight();
            FX = FCapture->GetXOffset();
            FY = FCapture->GetYOffset();
            if (FAreaW <= 0 || FAreaH <= 0)
                throw std::runtime_error("gdi: the capture area " + std::to_string(FAreaW) +
                                         " x " + std::to_string(FAreaH) + " is empty");
            // Sums in 64 bits so a huge offset cannot wrap; e.g. 800 x 600 at (1200, 0) on a 1920
            // x 1080 screen fails because 2000 > 1920.
            if (FX < 0 || FY < 0 || int64_t(FX) + FAreaW > FScreenW ||
                int64_t(FY) + FAreaH > FScreenH)
                throw std::runtime_error(
                    "gdi: the capture area " + std::to_string(FAreaW) + " x " +
                    std::to_string(FAreaH) + " at (" + std::to_string(FX) + ", " +
                    std::to_string(FY) + ") leaves the screen of " + std::to_string(FScreenW) +
                    " x " + std::to_string(FScreenH));
        } else {
            FAreaW = FScreenW;
            FAreaH = FScreenH;
            FX = FY = 0;
        }
        // The frame buffer is sized once for the area; every later FillBlack and Convert writes
        // inside it.
        FFrame.assign(size_t(FAreaW) * size_t(FAreaH) * 4, 0);
        FillBlack(); // until the first grab
        // Attached after the area is known, since the segment is sized for the area.
        AttachSharedMemory();
        width = FAreaW;
        height = FAreaH;
        // The FFmpeg abbreviation "pal" is 25 pictures a second.
        rate = "pal";
    }

    int ReadPicture(uint8_t *data, AVFormatContext *) override
    {
        // The offsets are read again for each picture, so the area may move; its size stays as it
        // was at open.
        if (FCapture) {
            FX = FCapture->GetXOffset();
            FY = FCapture->GetYOffset();
        }
        const int r = Grab();
        // The frame is copied even when Grab fails, so data always holds a whole picture.
        std::memcpy(data, FFrame.data(), FFrame.size());
        return r;
    }

    void ReadClose() override { Disconnect(); }

private:
    void Connect()
    {
        // DISPLAY is checked here for a clear message; xcb_connect with a null name reads the same
        // variable.
        const char *display = std::getenv("DISPLAY");
        if (!display || !*display)
            throw std::runtime_error("gdi: no X display to capture (DISPLAY is not set)");
        int screenNumber = 0;
        // screenNumber receives the screen that the display name selects.
        FConn = xcb_connect(nullptr, &screenNumber);
        // On error FConn is kept, so Disconnect frees the connection object.
        if (xcb_connection_has_error(FConn))
            throw std::runtime_error(std::string("gdi: cannot connect to the X display \"") +
                                     display + "\"");
        const xcb_setup_t *setup = xcb_get_setup(FConn);
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
        for (int i = 0; i < screenNumber && it.rem; ++i)
            xcb_screen_next(&it);
        if (!it.rem)
            throw std::runtime_error(std::string("gdi: the X display \"") + display +
                                     "\" has no screen " + std::to_string(screenNumber));
        const xcb_screen_t *screen = it.data;
        FRoot = screen->root;
        FScreenW = screen->width_in_pixels;
        FScreenH = screen->height_in_pixels;
        FMsbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;

        // Bits per pixel and row padding of the root's depth, and the root visual's masks.
        FBitsPerPixel = 0;
        // The loop does not stop at a match: the last format of the root's depth wins.
        for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
            if (f.data->depth == screen->root_depth) {
                FBitsPerPixel = f.data->bits_per_pixel;
                FScanlinePad = f.data->scanline_pad;
            }
        const xcb_visualtype_t *visual = nullptr;
        // The outer loop ends once the root visual is found.
        for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem && !visual;
             xcb_depth_next(&d))
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
                if (v.data->visual_id == screen->root_visual) {
                    visual = v.data;
                    break;
                }
        const bool trueColour = visual && (visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR ||
                                           visual->_class == XCB_VISUAL_CLASS_DIRECT_COLOR);
        // Accepts only true or direct colour at 32 or 16 bits per pixel with whole-byte row
        // padding; a packed 24-bit layout fails here.
        if (!trueColour || (FBitsPerPixel != 32 && FBitsPerPixel != 16) || FScanlinePad % 8)
            throw std::runtime_error("gdi: the screen's pixel layout (depth " +
                                     std::to_string(screen->root_depth) + ", " +
                                     std::to_string(FBitsPerPixel) +
                                     " bits per pixel) is not supported");
        FRed = TChannel(visual->red_mask);
        FGreen = TChannel(visual->green_mask);
        FBlue = TChannel(visual->blue_mask);
        // The fast path needs each 32-bit pixel in memory as blue, green, red and an unused byte,
        // read on a little-endian host.
        FFastPath = FBitsPerPixel == 32 && !FMsbFirst && visual->red_mask == 0xFF0000 &&
                    visual->green_mask == 0xFF00 && visual->blue_mask == 0xFF &&
                    std::endian::native == std::endian::little;
    }

    // A shared memory segment for a whole frame, when the server offers MIT-SHM and can attach
    // it (a server in another IPC namespace cannot); without one, the pixels come in the reply.
    void AttachSharedMemory()
    {
        const xcb_query_extension_reply_t *ext = xcb_get_extension_data(FConn, &xcb_shm_id);
        if (!ext || !ext->present)
            return;
        TReply<xcb_shm_query_version_reply_t> version(
            xcb_shm_query_version_reply(FConn, xcb_shm_query_version(FConn), nullptr));
        if (!version)
            return;
        // Sized with the area's width; Grab never asks for more than the area, so every image
        // fits.
        const size_t size = size_t(RowBytes(FAreaW)) * size_t(FAreaH);
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0)
            return;
        // Mapped read-only here; the attach below passes read_only 0, so the server may write into
        // the segment.
        void *addr = shmat(id, nullptr, SHM_RDONLY);
        if (addr == reinterpret_cast<void *>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return;
        }
        const xcb_shm_seg_t seg = xcb_generate_id(FConn);
        // A checked attach makes failure known at once, before the segment is used.
        TReply<xcb_generic_error_t> error(
            xcb_request_check(FConn, xcb_shm_attach_checked(FConn, seg, uint32_t(id), 0)));
        // Gone as soon as both sides have detached.
        shmctl(id, IPC_RMID, nullptr);
        // On failure only the local mapping is dropped; the segment is already marked for removal.
        if (error) {
            shmdt(addr);
            return;
        }
        // The segment is used only when every step succeeded; otherwise FShmAddr stays null and
        // Grab takes pixels from the reply.
        FShmSeg = seg;
        FShmAddr = static_cast<const uint8_t *>(addr);
    }

    void Disconnect()
    {
        if (FShmAddr) {
            // The server is asked to detach only over a live connection; the local mapping is
            // released in either case.
            if (FConn && !xcb_connection_has_error(FConn))
                xcb_shm_detach(FConn, FShmSeg);
            shmdt(FShmAddr);
            FShmAddr = nullptr;
        }
        if (FConn) {
            xcb_disconnect(FConn);
            FConn = nullptr;
        }
    }

    // Rounds the row up to the scanline pad, at least a byte: e.g. 1365 pixels at 16 bits are
    // 21840 bits, rounded to 21856 with a 32-bit pad, i.e. 2732 bytes.
    int RowBytes(int w) const
    {
        const int bits = w * FBitsPerPixel;
        const int pad = std::max(FScanlinePad, 8);
        return (bits + pad - 1) / pad * pad / 8;
    }

    // Takes the part of the area that lies on the screen into FFrame; the rest becomes black.
    // When the server gives no picture the frame keeps the previous one.
    int Grab()
    {
        // Clips the area to the screen: e.g. an 800-wide area at x -100 gives x0 0 and w 700,
        // placed at column 100 of the frame.
        const int x0 = std::max(FX, 0), y0 = std::max(FY, 0);
        const int x1 = int(std::min<int64_t>(int64_t(FX) + FAreaW, FScreenW));
        const int y1 = int(std::min<int64_t>(int64_t(FY) + FAreaH, FScreenH));
        // The frame is blackened only when part of the area is off the screen, so that part shows
        // black and not an older picture.
        const bool whole = x0 == FX && y0 == FY && x1 - x0 == FAreaW && y1 - y0 == FAreaH;
        if (!whole)
            FillBlack();
        if (x1 <= x0 || y1 <= y0)
            return 0; // wholly off the screen
        const int w = x1 - x0, h = y1 - y0;

        const uint8_t *pixels = nullptr;
        TReply<xcb_get_image_reply_t> plain;
        TReply<xcb_shm_get_image_reply_t> shared;
        TReply<xcb_generic_error_t> error;
        xcb_generic_error_t *e = nullptr;
        // The server writes the image into the segment at offset 0; a reply means it is there.
        if (FShmAddr) {
            shared.reset(xcb_shm_get_image_reply(
                FConn,
                xcb_shm_get_image(FConn, FRoot, int16_t(x0), int16_t(y0), uint16_t(w),
                                  uint16_t(h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, FShmSeg, 0),
                &e));
            if (shared)
                pixels = FShmAddr;
        } else {
            plain.reset(xcb_get_image_reply(
                FConn,
                xcb_get_image(FConn, XCB_IMAGE_FORMAT_Z_PIXMAP, FRoot, int16_t(x0), int16_t(y0),
                              uint16_t(w), uint16_t(h), ~0u),
                &e));
            // The reply's pixels are used only when they cover h rows of RowBytes(w) bytes.
            if (plain &&
                xcb_get_image_data_length(plain.get()) >= int64_t(RowBytes(w)) * int64_t(h))
                pixels = xcb_get_image_data(plain.get());
        }
        // Taken over only so that it is freed; its content is not examined.
        error.reset(e);
        // Only a lost connection fails the read; a single failed request keeps the previous
        // picture.
        if (xcb_connection_has_error(FConn)) {
            ReportSourceError("gdi: the connection to the X display was lost");
            return AVERROR(EIO);
        }
        if (!pixels)
            return 0; // no picture this time: the previous one stays
        // x0 - FX and y0 - FY place the clipped part inside the area.
        Convert(pixels, RowBytes(w), x0 - FX, y0 - FY, w, h);
        return 0;
    }

    void FillBlack()
    {
        // Every pixel becomes opaque black: colour bytes 0, alpha 255.
        uint8_t *p = FFrame.data();
        for (size_t i = 0; i < FFrame.size(); i += 4) {
            p[i] = p[i + 1] = p[i + 2] = 0;
            p[i + 3] = 255;
        }
    }

    // Builds the pixel value in the server's byte order: four bytes at 32 bits per pixel, two at
    // 16.
    uint32_t Pixel(const uint8_t *p) const
    {
        if (FBitsPerPixel == 32) {
            if (FMsbFirst)
                return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
            return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
        }
        return FMsbFirst ? uint32_t(p[0]) << 8 | p[1] : uint32_t(p[1]) << 8 | p[0];
    }

    // The server's w x h pixels (rows of srcPitch bytes) into FFrame at (dx, dy), as RGBA.
    void Convert(const uint8_t *src, int srcPitch, int dx, int dy, int w, int h)
    {
        const size_t dstPitch = size_t(FAreaW) * 4;
        for (int y = 0; y < h; ++y) {
            const uint8_t *s = src + size_t(y) * size_t(srcPitch);
            uint8_t *d = FFrame.data() + size_t(dy + y) * dstPitch + size_t(dx) * 4;
            if (FFastPath) {
                // Blue, green, red, unused bytes: swap red and blue, make alpha opaque.
                for (int x = 0; x < w; ++x) {
                    uint32_t v;
                    std::memcpy(&v, s + 4 * x, 4);
                    // E.g. red 0x11, green 0x22, blue 0x33 load as 0x00112233 and become
                    // 0xFF332211, stored as the bytes 11 22 33 FF: red, green, blue, alpha.
                    v = ((v >> 16) & 0xFFu) | (v & 0xFF00u) | ((v & 0xFFu) << 16) | 0xFF000000u;
                    std::memcpy(d + 4 * x, &v, 4);
                }
                continue;
            }
            // 4 or 2 bytes per source pixel, the only depths Connect accepts.
            const int step = FBitsPerPixel / 8;
            for (int x = 0; x < w; ++x) {
                const uint32_t v = Pixel(s + step * x);
                d[4 * x] = FRed.Value(v);
                d[4 * x + 1] = FGreen.Value(v);
                d[4 * x + 2] = FBlue.Value(v);
                d[4 * x + 3] = 255;
            }
        }
    }

    TAVCapture *FCapture = nullptr;
    xcb_connection_t *FConn = nullptr;
    xcb_window_t FRoot = 0;
    int FScreenW = 0, FScreenH = 0;
    // FScanlinePad keeps 32 until Connect finds the root depth's format.
    int FBitsPerPixel = 0, FScanlinePad = 32;
    bool FMsbFirst = false, FFastPath = false;
    TChannel FRed, FGreen, FBlue;
    int FAreaW = 0, FAreaH = 0, FX = 0, FY = 0;
    std::vector<uint8_t> FFrame; // the last picture, RGBA
    xcb_shm_seg_t FShmSeg = 0;
    // Non-null only while a shared segment is attached; it decides which path Grab takes.
    const uint8_t *FShmAddr = nullptr;
};

} // namespace

void RegisterScreenCapture()
{
    // Each open gets its own TGdiInput, so its connection and frame are not shared between inputs.
    RegisterInputFactory("gdi", [] { return std::make_unique<TGdiInput>(); });
}

} // namespace avplayer
