/*
 * Builds a top-level window filled edge to edge by a web view, and plays a video by loading a
 * generated page whose video element starts the given URL by itself. The constructor creates the
 * web view, so ShowVideo may be called right after construction.
 */
#include "forms/FormVideoWeb.h"

#include "forms/WebBrowserEx.h"

#include <QVBoxLayout>

namespace mv {

TFormVideoWeb::TFormVideoWeb(QWidget *owner) : QWidget(owner, Qt::Window)
{
    setObjectName(QStringLiteral("FormVideoWeb"));
    setWindowTitle(QStringLiteral("Form1"));
    // Fixed size, so the user cannot resize the window.
    setFixedSize(720, 600);
    FormCreate();
}

void TFormVideoWeb::FormCreate()
{
    CreateWebBrowser();
}

void TFormVideoWeb::CreateWebBrowser()
{
    // No navigation handler: links in the page are followed.
    FWebBrowser = new fmx::TWebBrowserEx(this);
    auto *layout = new QVBoxLayout(this);
    // Zero margins let the page fill the whole window.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(FWebBrowser);
}

QString TFormVideoWeb::VideoPage(const QString &fileUrl)
{
    // fileUrl is pasted between the quotes of the src attribute exactly as given.
    return QStringLiteral("<!DOCTYPE html><html>    <head>        <meta http-equiv=\"X-UA-Compatible\" "
                          "content=\"IE=edge\">    </head>    <body marginheight=\"0\" marginwidth=\"0\" "
                          "leftmargin=\"0\" topmargin=\"0\" style=\"overflow-y: hidden\">Test        <video src=\"")
        + fileUrl
        + QStringLiteral("\" autoplay>")
        + QStringLiteral("            Sorry, your browser does not support embedded videos")
        + QStringLiteral("        </video>")
        + QStringLiteral("    </body>")
        + QStringLiteral("</html>");
}

void TFormVideoWeb::ShowVideo(const QString &fileUrl)
{
    // The page is handed over before show, so the window appears with it already requested.
    FWebBrowser->LoadFromStrings(VideoPage(fileUrl), QString());
    show();
}

} // namespace mv
