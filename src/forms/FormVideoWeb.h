#pragma once
// A window that plays a video through a page with a video element in a web view.
// The program plays its videos with its own player; nothing in it opens this window.
#include <QString>
#include <QWidget>

namespace fmx {
class TWebBrowserEx;
}

namespace mv {

class TFormVideoWeb : public QWidget {
    Q_OBJECT
public:
    explicit TFormVideoWeb(QWidget *owner = nullptr);

    // Shows the window (not modal) with a page that plays the video at fileUrl by itself.
    // fileUrl goes into the page as it is, without escaping.
    void ShowVideo(const QString &fileUrl);

    // The page ShowVideo loads for fileUrl.
    static QString VideoPage(const QString &fileUrl);

    fmx::TWebBrowserEx *WebBrowser() const { return FWebBrowser; }

private:
    void FormCreate();
    void CreateWebBrowser();

    fmx::TWebBrowserEx *FWebBrowser = nullptr;
};

} // namespace mv
