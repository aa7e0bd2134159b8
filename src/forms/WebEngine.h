#pragma once
// The web engine as every web view of the program uses it: started once, early, and kept warm.
//
//   fmx::TWebEngine::WarmAfterShown(mainWindow);  // the program, right after showing its main window
//
// - Before the first web view (TWebBrowserEx does it itself) the engine gets its process flags and
//   Qt Quick its graphics backend: the software backend when the platform's OpenGL is a software
//   renderer or when there is no OpenGL at all, since drawing the web view through a software
//   OpenGL is many times slower than Qt Quick's own software drawing.
// - Our pages share one renderer process. A hidden page of the same profile keeps that process up
//   between text windows, so a new window's page needs no new process.
// - A renderer that dies (killed, crashed) costs nothing but its pages: the next page loaded starts
//   a new renderer, and the hidden page moves to it.
#include <QString>
#include <QtGlobal>

class QObject;
class QWidget;

namespace fmx {

class TWebBrowserEx;

class TWebEngine {
public:
    TWebEngine() = delete;

    // The Chromium switch that keeps pages of one site (all of ours) in one renderer process.
    static constexpr const char *ProcessFlag = "--process-per-site";

    // Once per process, before the engine starts: appends ProcessFlag to QTWEBENGINE_CHROMIUM_FLAGS
    // (unless already there) and chooses Qt Quick's graphics backend. Main thread only.
    static void Prepare();

    struct TGraphicsChoice {
        bool Software = false; // Qt Quick draws with its software backend
        QString Reason;        // the OpenGL renderer found, or why there is none
    };
    // What Prepare chose (Prepare runs first when it has not yet).
    static TGraphicsChoice GraphicsChoice();
    // True for an OpenGL renderer name of a software renderer (Mesa's llvmpipe, softpipe, swrast;
    // SwiftShader; Microsoft's GDI Generic).
    static bool IsSoftwareRenderer(const QString &renderer);

    // Starts the engine and a renderer now, with a hidden page owned by `owner` that keeps the
    // renderer up while `owner` lives. Does nothing while such a page exists.
    static void Warm(QWidget *owner);
    // Warm(mainWindow) from the event loop, once the main window has painted for the first time
    // (or half a second after this call, whichever comes first), so the window shows as fast as
    // without it.
    static void WarmAfterShown(QWidget *mainWindow);

    // The hidden page, while it exists (nullptr before Warm and after its owner is gone).
    static TWebBrowserEx *KeptPage();
    // Process id of the renderer the hidden page keeps up; 0 while there is none.
    static qint64 KeptRendererPid();

    // Called before a web view loads a page: when the kept renderer has died, the hidden page
    // loads again, into the renderer the new page starts.
    static void Revive(const TWebBrowserEx *loading);
};

} // namespace fmx
