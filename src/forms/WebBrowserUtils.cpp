#include "forms/WebBrowserUtils.h"

#include "forms/WebBrowserEx.h"

#include <QUrl>
#include <QWebEngineView>

namespace parts {

void TWebBrowserUtils::loadHtmlFromMemory(QWebEngineView *wb, const QString &html)
{
    // Our own control serves a page of any size; a plain view takes the engine's own loading.
    if (auto *ex = qobject_cast<fmx::TWebBrowserEx *>(wb))
        ex->LoadFromStrings(html, QString());
    else
        wb->setHtml(html, QUrl());
}

} // namespace parts
