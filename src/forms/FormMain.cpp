#include "forms/FormMain.h"

#include "forms/Clipboard.h"
#include "forms/FormView.h"
#include "forms/Program.h"
#include "kernel/Kernel.h"
#include "matching/TextUtils.h"
#include "platform/Application.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>

namespace mv {

QString TFormMain::DefaultServerUrl()
{
    return parts::TTextUtils::ServerBaseUrl();
}

TFormMain::TFormMain(const QString &serverUrl)
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
                           | Qt::CustomizeWindowHint),
      FServerUrl(serverUrl)
{
    // A main window made after an earlier run in this process has ended works as the first did.
    BeginProgramRun();
    setObjectName(QStringLiteral("FormMain"));
    setWindowTitle(QStringLiteral("Orvalen"));
    setFixedSize(210, 70);

    btInsertText = new QPushButton(QStringLiteral("Indsæt tekst"), this);
    btInsertText->setObjectName(QStringLiteral("btInsertText"));
    btInsertText->setGeometry(32, 16, 145, 33);
    btInsertText->setFocus();
    connect(btInsertText, &QPushButton::clicked, this,
            [this] { platform::RunGuarded([this] { btInsertTextClick(); }); });

    if (const QScreen *s = QGuiApplication::primaryScreen()) {
        const QRect area = s->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
    FormCreate();
}

TFormMain::~TFormMain()
{
    FormDestroy();
}

void TFormMain::FormCreate()
{
    FKernel = TKernel::Create(FServerUrl);
}

void TFormMain::FormDestroy()
{
    // The kernel goes with this window's reference (released after the window's children).
}

void TFormMain::btInsertTextClick()
{
    // Blocks the user interface until the word list has been fetched (or the wait ends);
    // a failed fetch raises here, before any text window exists. Meanwhile every window of
    // the program shows the busy cursor, so a slow server does not look like a frozen program.
    TSignWordsManager *words = FKernel->GetSignWordsManager();
    {
        struct BusyCursor {
            BusyCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
            ~BusyCursor() { QGuiApplication::restoreOverrideCursor(); }
        } busy;
        words->WaitForTaskCompleted();
        // Without a word list (no local copy, and the server was not reachable) every press asks
        // the server again, so a server that came up later is used at once.
        if (!platform::ProgramEnding() && words->RefreshIfMissing())
            words->WaitForTaskCompleted();
    }
    if (platform::ProgramEnding())
        return; // a termination signal ended the wait
    if (words->WordListMissing())
        platform::ShowMessage(QStringLiteral("Ordlisten kunne ikke hentes fra serveren: ") + words->LastRefreshError());
    auto view = std::make_unique<TFormView>(this);
    view->SetServerUrl(FServerUrl);
    struct Restore {
        std::unique_ptr<TFormView> &view;
        QWidget *main;
        ~Restore()
        {
            view.reset();
            main->show();
        }
    } restore{view, this};
    hide();
    const QString text = parts::TClipboard::GetTextFromClipboard();
    view->Init(text, FKernel);
    view->exec();
}

} // namespace mv
