#include "forms/WebBrowserEx.h"

#include "forms/WebEngine.h"
#include "platform/Application.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QEventLoop>
#include <QHash>
#include <QPointer>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

#include <stdexcept>

namespace fmx {

namespace {

// Pages loaded from a string are served under this scheme: "<scheme>:/<control>/<load>".
constexpr char kPageScheme[] = "orvalen-page";

// The scheme must be known before the engine starts, so it is registered while the program loads.
// It counts as local, like a page the engine loads from a string itself: links to file: addresses
// in it can be clicked (and reported); its pages get no access to local files (see the settings).
const bool g_pageSchemeRegistered = [] {
    QWebEngineUrlScheme scheme(kPageScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    scheme.setFlags(QWebEngineUrlScheme::LocalScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
    return true;
}();

// Serves the current page of each control from memory. One per profile, owned by the profile.
class TPageSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    explicit TPageSchemeHandler(QObject *parent)
        : QWebEngineUrlSchemeHandler(parent)
    {
    }

    static TPageSchemeHandler *For(QWebEngineProfile *profile)
    {
        const QByteArray scheme(kPageScheme);
        if (auto *installed = const_cast<QWebEngineUrlSchemeHandler *>(profile->urlSchemeHandler(scheme)))
            return static_cast<TPageSchemeHandler *>(installed);
        auto *handler = new TPageSchemeHandler(profile);
        profile->installUrlSchemeHandler(scheme, handler);
        return handler;
    }

    void requestStarted(QWebEngineUrlRequestJob *job) override
    {
        if (job->requestMethod() != "GET") {
            job->fail(QWebEngineUrlRequestJob::RequestDenied);
            return;
        }
        const auto found = FPages.constFind(job->requestUrl().path());
        if (found == FPages.constEnd()) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        auto *body = new QBuffer(job);
        body->setData(found.value());
        body->open(QIODevice::ReadOnly);
        job->reply("text/html;charset=UTF-8", body);
    }

    // Makes `page` the one page of `control`: the previous one is no longer served.
    void SetPage(quint64 control, const QString &path, QByteArray page)
    {
        RemoveControl(control);
        FPages.insert(path, std::move(page));
        FCurrent.insert(control, path);
    }

    void RemoveControl(quint64 control)
    {
        const auto old = FCurrent.constFind(control);
        if (old != FCurrent.constEnd()) {
            FPages.remove(old.value());
            FCurrent.erase(old);
        }
    }

private:
    QHash<QString, QByteArray> FPages; // path -> UTF-8 page
    QHash<quint64, QString> FCurrent;  // control -> path of its page
};

quint64 NextSerial()
{
    static quint64 serial = 0; // main thread only
    return ++serial;
}

} // namespace

TWebPageEx::TWebPageEx(TWebBrowserEx *control)
    : QWebEnginePage(control)
    , FControl(control)
{
}

bool TWebPageEx::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    if (type != NavigationTypeLinkClicked || !isMainFrame)
        return true;
    try {
        return FControl->CanNavigate(url.toString(QUrl::FullyEncoded));
    } catch (...) {
        // Nothing may leave the engine's callback, and no message box may run inside it.
        const std::exception_ptr error = std::current_exception();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [error] { platform::HandleException(error); }, Qt::QueuedConnection);
        return false;
    }
}

TWebBrowserEx::TWebBrowserEx(QWidget *owner)
    : QWebEngineView((TWebEngine::Prepare(), owner))
    , FPage(new TWebPageEx(this))
    , FSerial(NextSerial())
{
    // Pages shown here come from this program; they need no access to local files.
    FPage->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    setPage(FPage);
    // A renderer that dies takes the page with it: the page loads again, once, into a new one.
    connect(FPage, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int) {
                if (status == QWebEnginePage::NormalTerminationStatus || FReloadedAfterCrash
                    || this == TWebEngine::KeptPage())
                    return;
                FReloadedAfterCrash = true;
                Defer([this] {
                    FPage->triggerAction(QWebEnginePage::Reload);
                    TWebEngine::Revive(this);
                });
            });
}

TWebBrowserEx::~TWebBrowserEx()
{
    if (QWebEngineProfile *profile = FPage->profile())
        if (profile->urlSchemeHandler(kPageScheme))
            TPageSchemeHandler::For(profile)->RemoveControl(FSerial);
}

bool TWebBrowserEx::CanNavigate(const QString &URL)
{
    bool allow = true;
    if (FOnCanNavigate)
        FOnCanNavigate(this, URL, allow);
    return allow;
}

void TWebBrowserEx::LoadFromStrings(const QString &content, const QString &baseURL)
{
    FReloadedAfterCrash = false;
    QByteArray utf8 = content.toUtf8();
    if (!baseURL.isEmpty()) {
        if (!FitsInlineLoading(utf8))
            throw std::runtime_error("The page is too large to be loaded with a base URL ("
                                     + std::to_string(utf8.size()) + " bytes)");
        FPage->setContent(utf8, QStringLiteral("text/html;charset=UTF-8"), QUrl(baseURL));
        TWebEngine::Revive(this);
        return;
    }
    const QString path = QStringLiteral("/%1/%2").arg(FSerial).arg(NextSerial());
    TPageSchemeHandler::For(FPage->profile())->SetPage(FSerial, path, std::move(utf8));
    QUrl url;
    url.setScheme(QString::fromLatin1(kPageScheme));
    url.setPath(path);
    FPage->load(url);
    TWebEngine::Revive(this);
}

bool TWebBrowserEx::FitsInlineLoading(const QByteArray &utf8)
{
    constexpr qsizetype kMaxAddress = 2 * 1024 * 1024;
    static const QByteArray prefix("data:text/html;charset=UTF-8,");
    return prefix.size() + utf8.toPercentEncoding().size() <= kMaxAddress;
}

void TWebBrowserEx::EvaluateJavaScript(const QString &JavaScript)
{
    FPage->runJavaScript(JavaScript);
}

QString TWebBrowserEx::CallJSScript(const QString &iFunction, const QStringList &iParams)
{
    return QStringLiteral("%1(%2);").arg(iFunction, iParams.join(QLatin1Char(',')));
}

void TWebBrowserEx::CallJS(const QString &iFunction, const QStringList &iParams)
{
    EvaluateJavaScript(CallJSScript(iFunction, iParams));
}

void TWebBrowserEx::CallJS(const QString &iFunction)
{
    CallJS(iFunction, QStringList());
}

QString TWebBrowserEx::GetTagValue(const QString &iTagName, const QString &iValueName)
{
    if (!FPage->settings()->testAttribute(QWebEngineSettings::JavascriptEnabled))
        RaiseNotSupported(QStringLiteral("GetTagValue method"));
    return EvaluateForText(QStringLiteral("document.getElementById(\"%1\").%2").arg(iTagName, iValueName),
                           "GetTagValue");
}

QString TWebBrowserEx::HTMLSource()
{
    if (!FPage->settings()->testAttribute(QWebEngineSettings::JavascriptEnabled))
        RaiseNotSupported(QStringLiteral("GetHTML method"));
    return EvaluateForText(QStringLiteral("document.getElementsByTagName(\"html\")[0].outerHTML"), "GetHTML");
}

QString TWebBrowserEx::EvaluateForText(const QString &script, const char *what)
{
    struct Answer {
        bool arrived = false;
        QString text;
    };
    // The answer may come after this call has given up; it then lands in the shared record.
    auto answer = std::make_shared<Answer>();
    QEventLoop loop;
    QPointer<QEventLoop> weakLoop(&loop);
    FPage->runJavaScript(script, [answer, weakLoop](const QVariant &result) {
        answer->arrived = true;
        if (result.isValid() && !result.isNull())
            answer->text = result.toString();
        if (weakLoop)
            weakLoop->quit();
    });
    if (!answer->arrived) {
        QTimer::singleShot(FScriptTimeoutMs, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (!answer->arrived)
        throw std::runtime_error(std::string(what) + ": the page did not answer within "
                                 + std::to_string(FScriptTimeoutMs) + " ms");
    return answer->text;
}

void TWebBrowserEx::Defer(std::function<void()> fn)
{
    platform::Defer(this, std::move(fn));
}

void TWebBrowserEx::RaiseNotSupported(const QString &what)
{
    throw std::runtime_error((what + QStringLiteral(" is not supported on this platform.")).toStdString());
}

} // namespace fmx
