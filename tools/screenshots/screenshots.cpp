// Takes the README's pictures: runs Orvalen's windows on a real X display (Xvfb), drives them
// as a user would (clipboard, button, a click on a word) and saves a screenshot of each window
// as the X server shows it.
//
//   orvalen_screenshots <out-dir> <text-file> <word-id>
//
// Needs the sample server (tools/sample-server) on the program's server address.
#include "forms/FormMain.h"
#include "forms/FormVideo.h"
#include "forms/FormView.h"
#include "forms/WebEngine.h"
#include "forms/WebBrowserEx.h"
#include "player/AVView.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <optional>

namespace {

int g_failures = 0;

void Fail(const char *what)
{
    std::fprintf(stderr, "screenshots: %s\n", what);
    ++g_failures;
}

bool Shoot(QWidget *w, const QString &path)
{
    QTest::qWait(300); // let the window system draw the last frame
    const QPixmap shot = w->screen()->grabWindow(w->winId());
    if (shot.isNull() || !shot.save(path, "PNG")) {
        Fail("cannot grab or save a window");
        return false;
    }
    std::printf("screenshots: %s (%dx%d)\n", qPrintable(path), shot.width(), shot.height());
    return true;
}

QVariant RunJs(QWebEngineView *view, const QString &script)
{
    std::optional<QVariant> result;
    view->page()->runJavaScript(script, [&](const QVariant &v) { result = v; });
    if (!QTest::qWaitFor([&] { return result.has_value(); }, 10000))
        return {};
    return *result;
}

// Runs `fn` once the active modal window is a T.
template <class T>
void WhenModal(std::function<void(T *)> fn)
{
    auto *timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, fn] {
        if (auto *w = qobject_cast<T *>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            fn(w);
        }
    });
    timer->start(20);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: orvalen_screenshots <out-dir> <text-file> <word-id>\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QFile textFile(QString::fromLocal8Bit(argv[2]));
    if (!textFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "screenshots: cannot read %s\n", argv[2]);
        return 2;
    }
    const QString text = QString::fromUtf8(textFile.readAll());
    const QString wordId = QString::fromLocal8Bit(argv[3]);

    mv::TFormMain main;
    main.show();
    fmx::TWebEngine::WarmAfterShown(&main); // as the program does
    if (!QTest::qWaitForWindowExposed(&main))
        Fail("the main window did not show");
    Shoot(&main, out + "/orvalen-main.png");

    QApplication::clipboard()->setText(text);
    WhenModal<mv::TFormView>([&](mv::TFormView *view) {
        auto *wb = view->WebBrowser();
        if (!QTest::qWaitFor([&] { return RunJs(wb, "document.querySelectorAll('a').length").toInt() > 0; }, 30000))
            Fail("the text window shows no links");
        Shoot(view, out + "/orvalen-text.png");

        bool shot = false;
        WhenModal<mv::TFormVideo>([&](mv::TFormVideo *video) {
            if (!QTest::qWaitFor([&] { return !video->AVView1->Bitmap().isNull(); }, 30000))
                Fail("the video window shows no picture");
            QTest::qWait(700); // into the clip, where the word is drawn
            Shoot(video, out + "/orvalen-video.png");
            shot = true;
            // The window closes by itself at the end of the clip.
        });
        const QVariantList xy =
            RunJs(wb, QStringLiteral("(() => { const a = document.querySelector('a[href=\"file:///%1\"]'); if (!a) "
                                     "return null; const r = a.getBoundingClientRect(); return [r.left + r.width / 2, "
                                     "r.top + r.height / 2]; })()")
                          .arg(wordId))
                .toList();
        if (xy.size() != 2) {
            Fail("the word to click is not on the page");
        } else {
            QWidget *target = wb->focusProxy() ? wb->focusProxy() : wb;
            QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(int(xy[0].toDouble()), int(xy[1].toDouble())));
            if (!QTest::qWaitFor([&] { return shot; }, 60000))
                Fail("the video window did not open");
            else if (!QTest::qWaitFor([&] { return !view->VideoPending(); }, 60000))
                Fail("the video window did not close");
        }
        view->close();
    });
    // The press runs the text window's modal loop and returns once it has closed.
    QTimer::singleShot(0, [&] {
        main.btInsertText->click();
        QCoreApplication::exit(0);
    });
    QTimer::singleShot(180000, [] {
        Fail("timed out");
        QCoreApplication::exit(1);
    });
    app.exec();
    return g_failures ? 1 : 0;
}
