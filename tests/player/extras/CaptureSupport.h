#pragma once
// Helpers of the capture input tests: an input opened by hand (as the player opens it, with an
// interrupt callback the test controls), and the error text of a blocking open.
#include "player/AVInput.h"
#include "player/AVPlayer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace capture {

using namespace avplayer;

struct DirectInput {
    std::unique_ptr<IAVInput> input;
    AVFormatContext *ic = nullptr;
    AVPacket *pkt = nullptr;
    std::atomic<bool> stop{false};

    DirectInput()
    {
        LoadAVLib();
        pkt = AV.av_packet_alloc();
    }
    ~DirectInput()
    {
        if (ic)
            input->Close(&ic);
        AV.av_packet_free(&pkt);
    }
    // As the player opens an input of that format name; 0 or an FFmpeg error.
    int Open(const char *format, const std::string &movie)
    {
        input = CreateInput(movie, format);
        ic = AV.avformat_alloc_context();
        ic->interrupt_callback.callback = [](void *self) -> int {
            return static_cast<DirectInput *>(self)->stop.load() ? 1 : 0;
        };
        ic->interrupt_callback.opaque = this;
        return input->Open(&ic, movie.c_str(), nullptr, nullptr);
    }
    // The next packet into pkt (unreferenced first); 0 or an FFmpeg error.
    int Read()
    {
        AV.av_packet_unref(pkt);
        return input->ReadFrame(ic, pkt);
    }
    // RGBA pixel (x, y) of the last packet, for a frame w pixels wide, as R | G<<8 | B<<16 | A<<24.
    uint32_t Pixel(int w, int x, int y) const
    {
        uint32_t v;
        std::memcpy(&v, pkt->data + (size_t(y) * w + x) * 4, 4);
        return v;
    }
};

// Runs the main thread's events until done() holds or timeoutMs passed; done()'s last value.
inline bool WaitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    return true;
}

// The message of a blocking open that fails, or "" when it opens.
inline std::string OpenError(const QString &format, const QString &movie)
{
    TAVPlayer player;
    player.SetInputFormat(format);
    try {
        player.OpenMovie(movie, false, true);
    } catch (const std::exception &e) {
        return e.what();
    }
    player.CloseMovie();
    return "";
}

// R | G<<8 | B<<16 | A<<24, the way an RGBA pixel reads as a little-endian 32-bit number.
constexpr uint32_t RGBA(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255)
{
    return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | uint32_t(a) << 24;
}

} // namespace capture
