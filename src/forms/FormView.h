#pragma once
// The text window: shows a text as a page in a web view with every known sign word as a link,
// lets the user change the page's font size, keeps font size and window size in the settings,
// and opens the video window for a clicked word.
//
//   TFormView view(mainWindow);
//   view.Init(text, kernel);   // reads the settings, takes the word list's trie, shows the page
//   view.exec();               // modal
#include "kernel/SignWordsManager.h"

#include <QDialog>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class QWidget;

namespace fmx {
class TWebBrowserEx;
}
namespace parts {
class TTrie;
}

namespace mv {

class IKernel;
class TPanel;
class TTrackBar;

class TFormView : public QDialog {
    Q_OBJECT
public:
    // Window width up to which the narrow strip of controls is shown.
    static constexpr int NarrowWidth = 280;

    explicit TFormView(QWidget *owner);
    ~TFormView() override;

    // Called once after creation and before the modal show.
    void Init(const QString &text, std::shared_ptr<IKernel> kernel);

    // The base URL of the server the video links point at; by default the program's own.
    // Set before Init by a main window created for another server.
    void SetServerUrl(const QString &serverUrl) { FServerUrl = serverUrl; }
    // The video URL of a word id as this window forms it (the id must be decimal text).
    QString VideoUrl(const QString &wordId) const;

    // The template with every font-size marker of its style sheet (up to the first "</style>")
    // replaced by fontSize rounded half to even; the page's text keeps any marker it holds.
    static QString ApplyFontSize(float fontSize, const QString &templ);
    // True for what the page's links carry as a word id (platform::IsWordId: 32-bit decimal,
    // optional "-"), the same check as the video URL's and the temporary file name's.
    static bool IsWordId(const QString &text);

    // The page last handed to the web view (with the font size filled in).
    const QString &LastHtml() const { return FLastHtml; }
    fmx::TWebBrowserEx *WebBrowser() const { return FWebBrowser; }
    // True while a video window is open or about to open.
    bool VideoPending() const { return FVideoPending; }

    // The window's controls.
    QPushButton *btInsertText = nullptr;
    TTrackBar *tbTextSize = nullptr;
    QLabel *lbTextSize = nullptr;
    QPushButton *btReset = nullptr;
    QLabel *lbFontSize = nullptr;
    QWidget *panelWb = nullptr;
    TPanel *PanelMain = nullptr;
    TPanel *PanelNarrowWidth = nullptr;
    QLabel *Label1 = nullptr;
    TTrackBar *tbTextSizeNarrow = nullptr;
    QLabel *lbFontSizeNarrow = nullptr;
    QPushButton *btReset100Narrow = nullptr;
    QPushButton *Button2 = nullptr;

signals:
    // A page has been handed to the web view.
    void PageLoaded();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void FormCreate();
    void FormDestroy();
    void FormResize();
    void btInsertTextClick();
    void tbTextSizeChange();
    void tbTextSizeNarrowChange();
    void btResetClick();

    void CreateWebBrowser();
    void ShowText(const QString &text);
    void UpdateLayout();
    void OnWebBrowserCanNavigate(QObject *Sender, const QString &iURL, bool &ioCanNavigate);
    void LoadHtml(const QString &html);
    void ShowVideo(const QString &wordId);
    void UpdateFontSize(float value);

    bool FCreating = true;
    fmx::TWebBrowserEx *FWebBrowser = nullptr;
    QString FLastHtmlTemplate;
    QString FLastHtml;
    // The word list's trie, built once by the word-list manager and shared by every text window.
    TSignWordsManager::TSharedTrie FTrie;
    std::shared_ptr<IKernel> FKernel;
    QString FServerUrl;
    // The size last stored or applied: a resize to the same size writes nothing.
    QSize FLastSize;
    bool FVideoPending = false;
};

} // namespace mv
