/*
 * Prepares the web engine once per process and keeps one renderer alive for every web view.
 * Prepare adds the process-per-site switch to the engine's flag variable and picks Qt Quick's
 * backend by probing OpenGL, so it must run before the engine starts. Warm creates a hidden view
 * with a tiny page, and WarmAfterShown delays that to the main window's first paint. Revive
 * reloads that page after its renderer died. All of these share one main-thread TState.
 */
#include "forms/WebEngine.h"

#include "forms/WebBrowserEx.h"
#include "matching/AhoCorasick.h"
#include "matching/TextUtils.h"
#include "platform/Application.h"

#include <QByteArrayList>
#include <QCoreApplication>
#include <QEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPointer>
#include <QQuickWindow>
#include <QTimer>
#include <QWidget>

namespace fmx {

namespace {

// The hidden page: a text window's page of one linked word, loaded like every page of ours (same
// scheme, same site, same style sheet).
QString KeptPageHtml()
{
    // The page goes through the same trie and ConvertToHtml path as text pages, so its markup
    // matches theirs.
    parts::TTrie trie(true, true);
    trie.Add(QStringLiteral("Orvalen"), 1);
    trie.Build();
    QString page = parts::TTextUtils::ConvertToHtml(QStringLiteral("Orvalen"), trie, true);
    return page.replace(QLatin1String(parts::TTextUtils::FontSizeMarker), QStringLiteral("100"));
}

// kept is a QPointer, so it reads null once the owner destroys the hidden page; keptDied is
// cleared on each reload of it.
struct TState {
    bool prepared = false;
    TWebEngine::TGraphicsChoice choice;
    QPointer<TWebBrowserEx> kept;
    bool keptDied = false;
};

TState &State()
{
    static TState state; // main thread only
    return state;
}

void AppendProcessFlag()
{
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    // simplified() collapses whitespace so split yields whole tokens: "--a  --process-per-site"
    // stays unchanged, "--a" becomes "--a --process-per-site", and an unset variable becomes just
    // the switch.
    if (flags.simplified().split(' ').contains(QByteArray(TWebEngine::ProcessFlag)))
        return;
    if (!flags.isEmpty())
        flags += ' ';
    flags += TWebEngine::ProcessFlag;
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

TWebEngine::TGraphicsChoice ChooseGraphics()
{
    TWebEngine::TGraphicsChoice choice;
    // A backend the user chose stays.
    for (const char *var : {"QT_QUICK_BACKEND", "QSG_RHI_BACKEND"}) {
        const QByteArray value = qgetenv(var);
        if (!value.isEmpty()) {
            choice.Software = value == "software";
            choice.Reason = QStringLiteral("%1=%2").arg(QLatin1String(var), QString::fromLocal8Bit(value));
            return choice;
        }
    }
    QOpenGLContext context;
    if (!context.create()) {
        choice.Software = true;
        choice.Reason = QStringLiteral("no OpenGL");
    } else {
        QOffscreenSurface surface;
        surface.setFormat(context.format());
        surface.create();
        if (!context.makeCurrent(&surface)) {
            choice.Software = true;
            choice.Reason = QStringLiteral("no OpenGL surface");
        } else {
            const auto *renderer = reinterpret_cast<const char *>(context.functions()->glGetString(GL_RENDERER));
            choice.Reason = renderer ? QString::fromLatin1(renderer) : QStringLiteral("unknown OpenGL renderer");
            // A null renderer string counts as software too.
            choice.Software = !renderer || TWebEngine::IsSoftwareRenderer(choice.Reason);
            context.doneCurrent();
        }
    }
    if (choice.Software)
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return choice;
}

// Warms the engine at the main window's first paint, or after a time-out.
class TWarmAtFirstPaint : public QObject {
public:
    explicit TWarmAtFirstPaint(QWidget *window)
        : QObject(window)
        , FWindow(window)
    {
        window->installEventFilter(this);
        QTimer::singleShot(500, this, [this] { Fire(); });
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The zero timer runs Fire after the paint rather than inside it; returning false lets the
        // paint go on.
        if (watched == FWindow && event->type() == QEvent::Paint)
            QTimer::singleShot(0, this, [this] { Fire(); });
        return false;
    }

private:
    void Fire()
    {
        // Both the paint and the 500 ms timer reach Fire; the first one wins.
        if (FFired)
            return;
        FFired = true;
        FWindow->removeEventFilter(this);
        QWidget *window = FWindow;
        deleteLater();
        // A program that is ending (a signal came while a press was waiting) starts no engine.
        if (!platform::ProgramEnding())
            TWebEngine::Warm(window);
    }

    QWidget *FWindow;
    bool FFired = false;
};

} // namespace

bool TWebEngine::IsSoftwareRenderer(const QString &renderer)
{
    for (const char *name : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader", "gdi generic"})
        if (renderer.contains(QLatin1String(name), Qt::CaseInsensitive))
            return true;
    return false;
}

void TWebEngine::Prepare()
{
    TState &s = State();
    if (s.prepared)
        return;
    s.prepared = true;
    AppendProcessFlag();
    s.choice = ChooseGraphics();
}

TWebEngine::TGraphicsChoice TWebEngine::GraphicsChoice()
{
    Prepare();
    return State().choice;
}

void TWebEngine::Warm(QWidget *owner)
{
    TState &s = State();
    if (s.kept || !owner)
        return;
    Prepare();
    auto *kept = new TWebBrowserEx(owner);
    kept->setObjectName(QStringLiteral("KeptWebPage"));
    kept->setVisible(false);
    kept->setAttribute(Qt::WA_DontShowOnScreen);
    QObject::connect(kept->page(), &QWebEnginePage::renderProcessTerminated, kept,
                     [] { State().keptDied = true; });
    // Set before the load, so the view's own crash reload, which checks KeptPage(), skips this
    // page and Revive handles it instead.
    s.kept = kept;
    s.keptDied = false;
    kept->LoadFromStrings(KeptPageHtml());
}

void TWebEngine::WarmAfterShown(QWidget *mainWindow)
{
    if (mainWindow && !State().kept)
        new TWarmAtFirstPaint(mainWindow);
}

TWebBrowserEx *TWebEngine::KeptPage()
{
    return State().kept.data();
}

qint64 TWebEngine::KeptRendererPid()
{
    const TState &s = State();
    if (!s.kept || s.keptDied)
        return 0;
    return s.kept->page()->renderProcessPid();
}

void TWebEngine::Revive(const TWebBrowserEx *loading)
{
    TState &s = State();
    // LoadFromStrings calls Revive itself; the loading == kept test keeps the hidden page's own
    // reload from recursing.
    if (!s.kept || !s.keptDied || loading == s.kept)
        return;
    s.keptDied = false;
    // Runs after the new view's load has started, so the hidden page joins that view's new
    // renderer.
    s.kept->LoadFromStrings(KeptPageHtml());
}

} // namespace fmx
