#pragma once
// A web view that asks its owner before it follows a clicked link.
//
//   auto *wb = new fmx::TWebBrowserEx(window);
//   layout->addWidget(wb);                       // an ordinary child widget; follows its layout
//   wb->SetOnCanNavigate([=](QObject *, const QString &url, bool &allow) {
//       allow = false;                           // answer at once ...
//       wb->Defer([=] { OpenVideoWindow(url); }); // ... and open windows from the event loop
//   });
//   wb->LoadFromStrings(html);                   // UTF-8, empty base URL, any size
//
// The hook is asked for link clicks in the main frame only; loading a page from a string, reloads,
// history moves and form posts pass without asking. The engine reports a navigation that a page
// script starts by assigning a location as a link click, so such a navigation is asked about too.
// A refused click loads nothing and leaves the page as it is. An exception thrown by the handler
// never leaves the engine's callback: the click is refused and the error goes to
// platform::HandleException from the event loop.
//
// The engine is prepared by the first control (see WebEngine.h). When the renderer process of a
// page dies, the page loads again once, into a new renderer.
//
// Pages loaded from a string are served from memory through a URL scheme of this program, so a
// page of any size shows (the engine's own string loading shows an empty page above about 2 MB).
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <functional>

namespace fmx {

// Raised before a clicked link is followed: (sender, URL, allow). `ioCanNavigate` arrives true;
// the handler sets it to false to stop the navigation.
using TCanNavigateEvent = std::function<void(QObject *Sender, const QString &iURL, bool &ioCanNavigate)>;

class TWebBrowserEx;

// The page behind the view; it puts the navigation decision to the control.
class TWebPageEx : public QWebEnginePage {
    Q_OBJECT
public:
    explicit TWebPageEx(TWebBrowserEx *control);

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;

private:
    TWebBrowserEx *FControl;
};

class TWebBrowserEx : public QWebEngineView {
    Q_OBJECT
public:
    explicit TWebBrowserEx(QWidget *owner = nullptr);
    ~TWebBrowserEx() override;

    void SetOnCanNavigate(TCanNavigateEvent handler) { FOnCanNavigate = std::move(handler); }
    const TCanNavigateEvent &OnCanNavigate() const { return FOnCanNavigate; }

    // Shows `content` as an HTML page, encoded as UTF-8. With an empty base URL the page may be
    // of any size; with a base URL the engine's own string loading is used, which cannot show a
    // page above its size limit: such a page is refused with an error instead of a blank page.
    void LoadFromStrings(const QString &content, const QString &baseURL = QString());

    // Runs a script in the page; returns at once, the result is not awaited.
    void EvaluateJavaScript(const QString &JavaScript);
    // Calls a script function: "f(p1,p2);" with the parameters joined by "," as they are (the
    // caller passes script expressions: nothing is quoted or escaped).
    void CallJS(const QString &iFunction, const QStringList &iParams);
    void CallJS(const QString &iFunction);
    // The script CallJS evaluates.
    static QString CallJSScript(const QString &iFunction, const QStringList &iParams);

    // Property `iValueName` of the element whose id is `iTagName` (both inserted as they are), as
    // text; "" when the script gives no value. Waits for the page's answer up to ScriptTimeout().
    QString GetTagValue(const QString &iTagName, const QString &iValueName);
    // The page's HTML (the outer HTML of its html element). Waits like GetTagValue.
    QString HTMLSource();

    // The page that drives the view.
    TWebPageEx *GetWeb() const { return FPage; }

    // Runs `fn` later from the event loop, behind the exception barrier; dropped when this control
    // is destroyed first. The way for a navigation handler to open a (modal) window.
    void Defer(std::function<void()> fn);

    int ScriptTimeout() const { return FScriptTimeoutMs; }
    void SetScriptTimeout(int ms) { FScriptTimeoutMs = ms; }

    // Whether the engine's own string loading can show `utf8`: it makes a data: address of the
    // percent-encoded page and shows an empty page when that address exceeds 2 MiB.
    static bool FitsInlineLoading(const QByteArray &utf8);

private:
    friend class TWebPageEx;
    // Asks the handler; true lets the navigation go ahead.
    bool CanNavigate(const QString &URL);
    // Evaluates `script` and waits for its result as text; `what` names the operation.
    QString EvaluateForText(const QString &script, const char *what);
    [[noreturn]] static void RaiseNotSupported(const QString &what);

    TWebPageEx *FPage;
    TCanNavigateEvent FOnCanNavigate;
    int FScriptTimeoutMs = 5000;
    quint64 FSerial;
    bool FReloadedAfterCrash = false; // since the last page was loaded
};

} // namespace fmx
