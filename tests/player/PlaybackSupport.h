#pragma once
// Helpers of the end-to-end player tests: clips made by mediagen, waiting on the main thread
// while its events run, and reading the frame number that mediagen paints into every picture.
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <functional>
#include <string>

namespace playback {

// Writes a clip with mediagen into this test's private folder and returns its path.
inline std::string MakeClip(const std::string &name, const QStringList &args)
{
    const std::string path = testenv::makeDir("clips") + "/" + name;
    QProcess gen;
    gen.start(QStringLiteral(ORVALEN_MEDIAGEN), QStringList{"--out", QString::fromStdString(path)} + args);
    EXPECT_TRUE(gen.waitForFinished(120000));
    EXPECT_EQ(gen.exitCode(), 0) << gen.readAllStandardError().toStdString();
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

} // namespace playback
