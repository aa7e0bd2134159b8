#include "forms/FormView.h"

#include "forms/Clipboard.h"
#include "forms/FormVideo.h"
#include "forms/Panel.h"
#include "forms/TrackBar.h"
#include "forms/WebBrowserEx.h"
#include "kernel/Kernel.h"
#include "matching/AhoCorasick.h"
#include "matching/TextUtils.h"
#include "platform/Application.h"
#include "platform/IntParse.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <cmath>

namespace mv {

namespace {

QPushButton *NewButton(const QString &name, const QString &text)
{
    auto *b = new QPushButton(text);
    b->setObjectName(name);
    // Enter must not press a button of this window.
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
}

QLabel *NewLabel(const QString &name, const QString &text)
{
    auto *l = new QLabel(text);
    l->setObjectName(name);
    return l;
}

TTrackBar *NewTrackBar(const QString &name)
{
    auto *t = new TTrackBar;
    t->setObjectName(name);
    t->SetRange(10, 500);
    t->SetValue(100);
    return t;
}

// The decimal text of a font size rounded to the nearest integer, halves to the even one.
QString RoundedText(float value)
{
    return QString::number(static_cast<qint64>(std::nearbyint(value)));
}

} // namespace

TFormView::TFormView(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("FormView"));
    setWindowTitle(QStringLiteral("Vis tekst "));
    resize(718, 522);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The window's size is the user's (or the settings'), never raised to fit the strips.
    layout->setSizeConstraint(QLayout::SetNoConstraint);

    PanelMain = new TPanel(QSize(718, 49));
    PanelMain->setObjectName(QStringLiteral("PanelMain"));
    PanelMain->setFixedHeight(49);
    tbTextSize = NewTrackBar(QStringLiteral("tbTextSize"));
    btInsertText = NewButton(QStringLiteral("btInsertText"), QStringLiteral("Indsæt tekst"));
    btReset = NewButton(QStringLiteral("btReset"), QStringLiteral("Reset"));
    lbFontSize = NewLabel(QStringLiteral("lbFontSize"), QStringLiteral("100%"));
    lbTextSize = NewLabel(QStringLiteral("lbTextSize"), QStringLiteral("Skriftstørrelse"));
    PanelMain->Place(lbTextSize, {7, 8, 97, 17});
    PanelMain->Place(lbFontSize, {488, 5, 41, 17}, akTop | akRight);
    PanelMain->Place(tbTextSize, {8, 25, 521, 19}, akLeftTop | akRight);
    PanelMain->Place(btReset, {538, 19, 68, 22}, akTop | akRight);
    PanelMain->Place(btInsertText, {616, 19, 90, 22}, akTop | akRight);
    lbFontSize->setVisible(false);

    PanelNarrowWidth = new TPanel(QSize(718, 104));
    PanelNarrowWidth->setObjectName(QStringLiteral("PanelNarrowWidth"));
    PanelNarrowWidth->setFixedHeight(104);
    Button2 = NewButton(QStringLiteral("Button2"), QStringLiteral("Indsæt tekst"));
    Label1 = NewLabel(QStringLiteral("Label1"), QStringLiteral("Skriftstørrelse"));
    lbFontSizeNarrow = NewLabel(QStringLiteral("lbFontSizeNarrow"), QStringLiteral("100%"));
    tbTextSizeNarrow = NewTrackBar(QStringLiteral("tbTextSizeNarrow"));
    btReset100Narrow = NewButton(QStringLiteral("btReset100Narrow"), QStringLiteral("Reset"));
    PanelNarrowWidth->Place(Button2, {8, 8, 90, 22});
    PanelNarrowWidth->Place(Label1, {7, 32, 113, 17});
    PanelNarrowWidth->Place(lbFontSizeNarrow, {671, 39, 39, 17}, akTop | akRight);
    PanelNarrowWidth->Place(tbTextSizeNarrow, {8, 48, 699, 19}, akLeftTop | akRight);
    PanelNarrowWidth->Place(btReset100Narrow, {8, 72, 90, 22});
    lbFontSizeNarrow->setVisible(false);

    panelWb = new QWidget;
    panelWb->setObjectName(QStringLiteral("panelWb"));
    auto *wbLayout = new QVBoxLayout(panelWb);
    wbLayout->setContentsMargins(0, 0, 0, 0);

    layout->addWidget(PanelMain);
    layout->addWidget(PanelNarrowWidth);
    layout->addWidget(panelWb, 1);

    // Tab order within each strip as designed: reset, insert text, track bar.
    setTabOrder(btReset, btInsertText);
    setTabOrder(btInsertText, tbTextSize);
    setTabOrder(btReset100Narrow, Button2);
    setTabOrder(Button2, tbTextSizeNarrow);

    const auto guarded = [](auto fn) { return [fn] { platform::RunGuarded(fn); }; };
    connect(btInsertText, &QPushButton::clicked, this, guarded([this] { btInsertTextClick(); }));
    connect(Button2, &QPushButton::clicked, this, guarded([this] { btInsertTextClick(); }));
    connect(btReset, &QPushButton::clicked, this, guarded([this] { btResetClick(); }));
    connect(btReset100Narrow, &QPushButton::clicked, this, guarded([this] { btResetClick(); }));
    connect(tbTextSize, &TTrackBar::Changed, this, guarded([this] { tbTextSizeChange(); }));
    connect(tbTextSizeNarrow, &TTrackBar::Changed, this, guarded([this] { tbTextSizeNarrowChange(); }));

    FServerUrl = parts::TTextUtils::ServerBaseUrl();
    FormCreate();
}

TFormView::~TFormView()
{
    FormDestroy();
}

void TFormView::FormCreate()
{
    FCreating = true;
    FTrie.reset();
    CreateWebBrowser();
}

void TFormView::FormDestroy()
{
    FTrie.reset();
}

void TFormView::CreateWebBrowser()
{
    FWebBrowser = new fmx::TWebBrowserEx(this);
    FWebBrowser->setObjectName(QStringLiteral("WebBrowser"));
    panelWb->layout()->addWidget(FWebBrowser);
    FWebBrowser->setVisible(true);
    FWebBrowser->SetOnCanNavigate([this](QObject *sender, const QString &url, bool &allow) {
        OnWebBrowserCanNavigate(sender, url, allow);
    });
}

void TFormView::Init(const QString &text, std::shared_ptr<IKernel> kernel)
{
    FKernel = std::move(kernel);
    const TAppConfig config = FKernel->GetConfig();

    // A value outside the bar's range (NaN too: it compares false both ways) is ignored.
    const float fontSize = static_cast<float>(config.FontSizePercents);
    if (fontSize >= tbTextSize->Min() && fontSize <= tbTextSize->Max())
        tbTextSize->SetValue(fontSize);

    // The stored size is the window's client size; it applies only when it fits the screen.
    const int cx = config.FormViewSize.cx;
    const int cy = config.FormViewSize.cy;
    const QSize screenSize = screen() ? screen()->size() : QSize();
    if (cx <= screenSize.width() && cy <= screenSize.height() && cx >= 81 && cy >= 81)
        resize(cx, cy);
    FLastSize = size();

    FTrie = FKernel->GetSignWordsManager()->GetSignWordsTrie();
    ShowText(text);
    UpdateLayout();
    FCreating = false;
}

void TFormView::ShowText(const QString &text)
{
    FLastHtmlTemplate = parts::TTextUtils::ConvertToHtml(text, *FTrie, true);
    LoadHtml(ApplyFontSize(tbTextSize->Value(), FLastHtmlTemplate));
}

QString TFormView::ApplyFontSize(float fontSize, const QString &templ)
{
    // The marker is filled in only in the page's style sheet, which ends before the user's text
    // begins. That text is escaped, so it cannot hold a "</style>" of its own, and a marker the
    // user typed stays as typed.
    const qsizetype styleEnd = templ.indexOf(QLatin1String("</style>"));
    if (styleEnd < 0)
        return templ;
    QString style = templ.left(styleEnd);
    style.replace(QLatin1String(parts::TTextUtils::FontSizeMarker), RoundedText(fontSize), Qt::CaseSensitive);
    return style + templ.mid(styleEnd);
}

void TFormView::LoadHtml(const QString &html)
{
    FLastHtml = html;
    FWebBrowser->LoadFromStrings(html);
    emit PageLoaded();
}

void TFormView::UpdateLayout()
{
    if (width() > NarrowWidth) {
        PanelMain->setVisible(true);
        PanelNarrowWidth->setVisible(false);
    } else {
        PanelNarrowWidth->setVisible(true);
        PanelMain->setVisible(false);
    }
}

void TFormView::UpdateFontSize(float value)
{
    lbFontSize->setText(RoundedText(value) + QLatin1Char('%'));
    lbFontSizeNarrow->setText(lbFontSize->text());
    LoadHtml(ApplyFontSize(value, FLastHtmlTemplate));
    TAppConfig config = FKernel->GetConfig();
    config.FontSizePercents = static_cast<double>(value);
    FKernel->SetConfig(config);
}

void TFormView::tbTextSizeChange()
{
    if (FCreating)
        return;
    UpdateFontSize(tbTextSize->Value());
    FCreating = true;
    tbTextSizeNarrow->SetValue(tbTextSize->Value());
    FCreating = false;
}

void TFormView::tbTextSizeNarrowChange()
{
    if (FCreating)
        return;
    UpdateFontSize(tbTextSizeNarrow->Value());
    FCreating = true;
    tbTextSize->SetValue(tbTextSizeNarrow->Value());
    FCreating = false;
}

void TFormView::btResetClick()
{
    tbTextSize->SetValue(100);
}

void TFormView::btInsertTextClick()
{
    const QString text = parts::TClipboard::GetTextFromClipboard();
    if (!text.isEmpty())
        ShowText(text);
}

void TFormView::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    platform::RunGuarded([this] { FormResize(); });
}

void TFormView::FormResize()
{
    if (FCreating)
        return;
    if (width() <= 10 || height() <= 10)
        return;
    // Showing the window delivers its size once more; only a real change is stored.
    if (size() != FLastSize) {
        TAppConfig config = FKernel->GetConfig();
        config.FormViewSize = TSize{width(), height()};
        FKernel->SetConfig(config);
        FLastSize = size();
    }
    UpdateLayout();
}

void TFormView::keyPressEvent(QKeyEvent *event)
{
    // Esc does not close this window, and Enter presses no button.
    switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

bool TFormView::IsWordId(const QString &text)
{
    return platform::IsWordId(text);
}

QString TFormView::VideoUrl(const QString &wordId) const
{
    // The link form is the program's own; only the server part follows this window's server.
    const QString url = parts::TTextUtils::GetUrlByLocalUrl(wordId);
    const QString base = parts::TTextUtils::ServerBaseUrl();
    return url.startsWith(base) ? FServerUrl + url.mid(base.size()) : url;
}

void TFormView::OnWebBrowserCanNavigate(QObject *, const QString &iURL, bool &ioCanNavigate)
{
    // The page never follows a link. The video window opens later from the event loop: a
    // modal loop inside the engine's navigation callback would freeze every web view.
    ioCanNavigate = false;
    static const QString prefix = QStringLiteral("file:///");
    if (!iURL.startsWith(prefix, Qt::CaseSensitive))
        return;
    const QString wordId = iURL.mid(prefix.size());
    if (!IsWordId(wordId) || FVideoPending)
        return;
    FVideoPending = true;
    FWebBrowser->Defer([this, wordId] { ShowVideo(wordId); });
}

void TFormView::ShowVideo(const QString &wordId)
{
    struct PendingReset {
        bool &flag;
        ~PendingReset() { flag = false; }
    } reset{FVideoPending};

    auto video = std::make_unique<TFormVideo>(this);
    const QString url = VideoUrl(wordId);
    video->Init(FKernel->GetFileManager(), url, wordId);
    try {
        video->exec();
    } catch (const std::exception &e) {
        platform::ShowMessage(QString::fromUtf8(e.what()));
    }
}

} // namespace mv
