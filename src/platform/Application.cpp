#include "platform/Application.h"

#include "platform/MainThread.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace platform {

namespace {

std::mutex g_hookMutex;
MessageHook g_hook;
// Lock-free, so that setting it is safe in a signal handler.
std::atomic<bool> g_ending{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void ToStderr(const QString &text)
{
    std::fprintf(stderr, "%s: %s\n", kMessageTitle, text.toLocal8Bit().constData());
}

MessageHook CurrentHook()
{
    std::lock_guard lock(g_hookMutex);
    return g_hook;
}

// The window the user has in front: the top modal window, which Qt knows from the moment it is
// shown. The active window lags behind it: a window manager activates a new window a little
// later, so a box handed over right after a window opened would belong to the window below it.
QWidget *FrontWindow()
{
    if (QWidget *modal = QApplication::activeModalWidget())
        return modal;
    return QApplication::activeWindow();
}

void ShowMessageBox(const QString &text)
{
    QWidget *parent = FrontWindow();
    // Freed here, unless its parent went while it was open and took it along.
    QPointer<QMessageBox> box =
        new QMessageBox(QMessageBox::NoIcon, QString::fromLatin1(kMessageTitle), text, QMessageBox::Ok, parent);
    // A box over a window that stays on top must stay on top too, or it opens beneath it.
    if (parent && parent->window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint))
        box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    box->exec();
    delete box.data();
}

// What ending the program means, fired once: by the main window's accepted close or its end.
struct QuitState {
    std::function<void()> quit;
    bool done = false;

    void Fire()
    {
        if (done)
            return;
        done = true;
        RunGuarded(quit);
    }
};

// Sees a close event of the main window after the window itself has decided on it.
class QuitPolicy : public QObject {
public:
    QuitPolicy(QWidget *window, std::shared_ptr<QuitState> state)
        : QObject(window)
        , FState(std::move(state))
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Close || watched != parent())
            return QObject::eventFilter(watched, event);
        // Let the window decide first (its closeEvent may refuse), then act on the verdict.
        watched->event(event);
        if (event->isAccepted())
            FState->Fire();
        return true;
    }

private:
    std::shared_ptr<QuitState> FState;
};

} // namespace

MessageHook SetMessageHook(MessageHook hook)
{
    std::lock_guard lock(g_hookMutex);
    MessageHook previous = std::move(g_hook);
    g_hook = std::move(hook);
    return previous;
}

void SetProgramEnding(bool ending) noexcept
{
    g_ending.store(ending, std::memory_order_release);
}

bool ProgramEnding() noexcept
{
    return g_ending.load(std::memory_order_acquire);
}

void ShowMessage(const QString &text)
{
    if (ProgramEnding()) {
        ToStderr(text);
        return;
    }
    if (!IsMainThread() && QCoreApplication::instance()) {
        // Not shown when the application ends meanwhile: the text still goes somewhere.
        if (!Synchronize(nullptr, [text] { ShowMessage(text); }))
            ToStderr(text);
        return;
    }
    if (const MessageHook hook = CurrentHook()) {
        hook(text);
        return;
    }
    if (qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr) {
        ToStderr(text);
        return;
    }
    ShowMessageBox(text);
}

struct ScopedMessageCapture::State {
    mutable std::mutex mutex;
    QStringList messages;
};

ScopedMessageCapture::ScopedMessageCapture()
    : FState(new State)
{
    State *state = FState;
    FPrevious = SetMessageHook([state](const QString &text) {
        std::lock_guard lock(state->mutex);
        state->messages.append(text);
    });
}

ScopedMessageCapture::~ScopedMessageCapture()
{
    SetMessageHook(std::move(FPrevious));
    delete FState;
}

QStringList ScopedMessageCapture::Messages() const
{
    std::lock_guard lock(FState->mutex);
    return FState->messages;
}

QString ExceptionMessage(std::exception_ptr error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

void HandleException(std::exception_ptr error)
{
    if (!error)
        return;
    const QString text = ExceptionMessage(error);
    try {
        ShowMessage(text);
    } catch (...) {
        // The barrier itself must not throw; the message still goes somewhere.
        ToStderr(text);
    }
}

void HandleException()
{
    HandleException(std::current_exception());
}

void Defer(QObject *context, std::function<void()> fn)
{
    if (!context)
        throw std::runtime_error("Defer: no context object");
    QMetaObject::invokeMethod(
        context, [fn = std::move(fn)] { RunGuarded(fn); }, Qt::QueuedConnection);
}

QObject *InstallQuitPolicy(QWidget *mainWindow, std::function<void()> quit)
{
    if (!mainWindow)
        throw std::runtime_error("InstallQuitPolicy: no main window");
    if (!quit)
        quit = [] { QCoreApplication::exit(0); };
    // Other windows (message boxes, tool windows) closing must never end the program.
    QApplication::setQuitOnLastWindowClosed(false);
    auto state = std::make_shared<QuitState>();
    state->quit = std::move(quit);
    auto *policy = new QuitPolicy(mainWindow, state);
    // A main window destroyed without a close event ends the program too.
    QObject::connect(mainWindow, &QObject::destroyed, QCoreApplication::instance(),
                     [state] { state->Fire(); });
    return policy;
}

} // namespace platform
