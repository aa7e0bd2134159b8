#pragma once
// The video window: fetches the sign video of one word (from the cache, else from the server)
// in a background task and plays it; closes itself when the video ends, and at once on Esc.
//
//   TFormVideo video(textWindow);
//   video.Init(kernel->GetFileManager(), url, "123");   // starts the background task
//   video.exec();                                       // modal
//
// The task owns what it uses (the file manager, the URL and id) and reaches the window only
// through a guarded hand-over to the main thread, dropped once the window has closed or gone.
// A downloaded file is opened as a local file of the MP4 family only, and cached only after it
// has opened.
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>

class QPushButton;

namespace platform {
class Task;
}
namespace avplayer {
class TAVPlayer;
class TAVView;
} // namespace avplayer

namespace mv {

class TAniIndicator;
class TFileManager;

class TFormVideo : public QDialog {
    Q_OBJECT
public:
    // Options for opening a downloaded video: local files only, MP4-family demuxer only.
    static const QStringList &DownloadedFileOptions();

    explicit TFormVideo(QWidget *owner);
    ~TFormVideo() override;

    // Starts the background task for wordId's video at fileUrl. wordId is decimal text.
    void Init(std::shared_ptr<TFileManager> fileManagerRef, const QString &fileUrl, const QString &wordId);

    // The window's controls.
    TAniIndicator *AniIndicator1 = nullptr;
    avplayer::TAVPlayer *AVPlayer1 = nullptr;
    avplayer::TAVView *AVView1 = nullptr;
    QPushButton *btExitByEsc = nullptr;

    // True once the window has closed (end of playback, Esc or the close button).
    bool Closed() const { return FClosed; }

signals:
    // The file at path has opened and plays (main thread).
    void Playing(const QString &path);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void done(int result) override;

private:
    struct TTaskState;

    void FormCreate();
    void FormDestroy();
    void AVPlayer1PlaybackFinished(QObject *Sender);
    void run_async_task(const QString &fileUrl, const QString &wordId);
    static void DownloadAndPlayTask(const std::shared_ptr<TTaskState> &state, platform::Task &task);
    // Main thread: opens and plays the fetched file, then caches it.
    void CacheAndPlay(TFileManager &fileManager, const QString &wordId, const QString &path);
    void PlayFile(const QString &path);

    std::shared_ptr<platform::Task> FTask;
    std::shared_ptr<TFileManager> FFileManagerRef;
    bool FClosed = false;
};

} // namespace mv
