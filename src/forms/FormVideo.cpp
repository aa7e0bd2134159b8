#include "forms/FormVideo.h"

#include "forms/AniIndicator.h"
#include "kernel/FileManager.h"
#include "kernel/LogFile.h"
#include "kernel/RequestsToServer.h"
#include "platform/Application.h"
#include "platform/MainThread.h"
#include "platform/Task.h"
#include "player/AVPlayer.h"
#include "player/AVView.h"

#include <QFileInfo>
#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <stdexcept>

namespace mv {

namespace {

void AssertFileManager(const std::shared_ptr<TFileManager> &fm, int line)
{
    if (!fm)
        throw std::runtime_error(
            QStringLiteral("Assertion failure (forms/FormVideo, line %1)").arg(line).toStdString());
}

} // namespace

// Everything the background task needs, owned by the task itself: it never reads the window,
// and reaches it only through a weak, main-thread-checked pointer.
struct TFormVideo::TTaskState {
    std::shared_ptr<TFileManager> FileManager;
    QString FileUrl;
    QString WordId;
    QPointer<TFormVideo> Window;
};

const QStringList &TFormVideo::DownloadedFileOptions()
{
    static const QStringList options{
        QStringLiteral("protocol_whitelist=file"),
        QStringLiteral("format_whitelist=mov,mp4,m4a,3gp,3g2,mj2"),
    };
    return options;
}

TFormVideo::TFormVideo(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("FormVideo"));
    setWindowTitle(QStringLiteral("Orvalen"));
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    resize(490, 379);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetNoConstraint);

    // Creating the player loads the media libraries (once per process); an error leaves here.
    AVPlayer1 = new avplayer::TAVPlayer(this);
    AVPlayer1->setObjectName(QStringLiteral("AVPlayer1"));
    AVPlayer1->SetVolume(1.0);
    AVPlayer1->SetClockType(avplayer::TAVClock::clAudio);
    AVPlayer1->SetDisableVideo(false);
    AVPlayer1->SetDisableAudio(false);
    AVPlayer1->SetDisableSubtitle(false);
    AVPlayer1->SetForceYv12(false);
    AVPlayer1->OnPlaybackFinished = [this](QObject *sender) { AVPlayer1PlaybackFinished(sender); };

    AVView1 = new avplayer::TAVView(this);
    AVView1->setObjectName(QStringLiteral("AVView1"));
    AVView1->SetDisableInterpolation(true);
    AVView1->SetWrapMode(avplayer::TImageWrapMode::Fit);
    AVView1->SetPlayer(AVPlayer1);
    layout->addWidget(AVView1);

    // The cancel button lies outside the window: Esc presses it, nobody sees it.
    btExitByEsc = new QPushButton(QStringLiteral("btExitByEsc"), this);
    btExitByEsc->setObjectName(QStringLiteral("btExitByEsc"));
    btExitByEsc->setAutoDefault(false);
    btExitByEsc->setDefault(false);
    btExitByEsc->setFocusPolicy(Qt::NoFocus);
    btExitByEsc->setGeometry(-400, -400, 80, 22);
    connect(btExitByEsc, &QPushButton::clicked, this, [this] { done(2); });

    AniIndicator1 = new TAniIndicator(this);
    AniIndicator1->setObjectName(QStringLiteral("AniIndicator1"));
    AniIndicator1->move(208, 136);
    AniIndicator1->raise();

    FormCreate();
}

TFormVideo::~TFormVideo()
{
    FormDestroy();
    // The view goes before the player it shows.
    delete AVView1;
    AVView1 = nullptr;
}

void TFormVideo::FormCreate()
{
    FFileManagerRef = nullptr;
}

void TFormVideo::FormDestroy()
{
    if (FTask) {
        FTask->Cancel();
        FTask = nullptr;
    }
}

void TFormVideo::Init(std::shared_ptr<TFileManager> fileManagerRef, const QString &fileUrl,
                      const QString &wordId)
{
    FFileManagerRef = std::move(fileManagerRef);
    run_async_task(fileUrl, wordId);
}

void TFormVideo::run_async_task(const QString &fileUrl, const QString &wordId)
{
    AssertFileManager(FFileManagerRef, 105);
    if (FTask)
        FTask->Cancel();
    AniIndicator1->setEnabled(true);
    AniIndicator1->setVisible(true);

    auto state = std::make_shared<TTaskState>();
    state->FileManager = FFileManagerRef;
    state->FileUrl = fileUrl;
    state->WordId = wordId;
    state->Window = this;
    FTask = platform::Task::Run([state](platform::Task &task) { DownloadAndPlayTask(state, task); });
}

void TFormVideo::DownloadAndPlayTask(const std::shared_ptr<TTaskState> &state, platform::Task &task)
{
    TFileManager &fm = *state->FileManager;
    try {
        QString dest_path;
        bool hit = fm.TryToGetFromCache(state->WordId, dest_path);
        if (hit)
            hit = QFileInfo::exists(dest_path);
        if (!hit) {
            dest_path = fm.RegisterNewPath(state->WordId);
            // A download runs to its end even when the window closes meanwhile.
            parts::TRequestsToServer::DownloadFile(state->FileUrl, dest_path);
        }
        if (!task.IsCancelled()) {
            // Dropped when the window is gone by the time the main thread takes it up.
            const QPointer<TFormVideo> window = state->Window;
            platform::Synchronize(window, [&] {
                if (window && !window->FClosed)
                    window->CacheAndPlay(fm, state->WordId, dest_path);
            });
        }
    } catch (const std::exception &e) {
        logfile::LogException(e, state->FileUrl);
        // Shown also when the window has closed meanwhile; touches only the text and the URL.
        platform::ShowMessage(QString::fromUtf8(e.what()) + QLatin1Char(' ') + state->FileUrl);
    }
}

void TFormVideo::CacheAndPlay(TFileManager &fileManager, const QString &wordId, const QString &path)
{
    // Opened first: a file that cannot be played never enters the cache, so the next click
    // downloads it again instead of failing on the same file.
    PlayFile(path);
    fileManager.AddToCache(wordId, path);
    emit Playing(path);
}

void TFormVideo::PlayFile(const QString &path)
{
    AniIndicator1->setVisible(false);
    AniIndicator1->setEnabled(false);
    AVPlayer1->SetInputFormat(QString());
    AVPlayer1->SetOptions(DownloadedFileOptions());
    AVPlayer1->OpenMovie(path, false, true);
    AVPlayer1->Play();
}

void TFormVideo::AVPlayer1PlaybackFinished(QObject *)
{
    platform::RunGuarded([this] {
        AssertFileManager(FFileManagerRef, 157);
        AVPlayer1->CloseMovie();
        close();
    });
}

void TFormVideo::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        btExitByEsc->click();
        return;
    }
    // Enter presses nothing here: the window has no default button.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TFormVideo::done(int result)
{
    FClosed = true;
    QDialog::done(result);
}

} // namespace mv
