#pragma once
// Helpers of the end-to-end player tests: clips made by mediagen, waiting on the main thread
// while its events run, and reading the frame number that mediagen paints into every picture.
#include "TestEnv.h"
#include "player/AVLib.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QStringList>
#include <QThread>

#include <functional>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace playback {

// Writes a clip with mediagen into this test's private folder and returns its path. Started
// with posix_spawn, not fork: the process has threads (and may run under ThreadSanitizer).
inline std::string MakeClip(const std::string &name, const QStringList &args)
{
    const std::string path = testenv::makeDir("clips") + "/" + name;
    std::vector<std::string> words{ORVALEN_MEDIAGEN, "--out", path};
    for (const QString &a : args)
        words.push_back(a.toStdString());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, ORVALEN_MEDIAGEN, nullptr, nullptr, argv.data(), environ);
    EXPECT_EQ(rc, 0) << "cannot start mediagen";
    int status = -1;
    if (rc == 0)
        waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "mediagen failed for " << name;
    return path;
}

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

// Runs the main thread's events for ms milliseconds.
inline void RunEvents(int ms)
{
    WaitUntil([] { return false; }, ms);
}

inline bool OnMainThread()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// The frame number mediagen paints as 16 black/white 8x8 blocks along the top of each picture
// (most significant bit first); -1 for an image too small to hold it.
inline int FrameNumber(const QImage &image)
{
    if (image.width() < 128 || image.height() < 8)
        return -1;
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    int n = 0;
    for (int bit = 0; bit < 16; ++bit) {
        const QRgb c = rgb.pixel(bit * 8 + 4, 4);
        const int luma = (qRed(c) * 3 + qGreen(c) * 6 + qBlue(c)) / 10;
        n = (n << 1) | (luma > 128 ? 1 : 0);
    }
    return n;
}

// The same number read from a player's RGBA picture, as the views are handed it.
inline int FrameNumber(const AVFrame *f)
{
    if (!f || f->width < 128 || f->height < 8)
        return -1;
    int n = 0;
    for (int bit = 0; bit < 16; ++bit) {
        const uint8_t *p = f->data[0] + 4 * f->linesize[0] + (bit * 8 + 4) * 4;
        n = (n << 1) | ((p[0] * 3 + p[1] * 6 + p[2]) / 10 > 128 ? 1 : 0);
    }
    return n;
}

} // namespace playback
