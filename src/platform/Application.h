#pragma once
// Application plumbing shared by the windows: the message box, the one exception barrier, deferred
// calls, and the rule that the program ends exactly when its main window closes.
//
//   void TFormMain::btInsertTextClick() {
//       platform::RunGuarded([&] { ... });          // an error ends here, shown in a message box
//   }
//   platform::Defer(this, [this] { OpenVideoWindow(id); });   // later, from the event loop
//   platform::InstallQuitPolicy(mainWindow);        // before QApplication::exec()
#include <QObject>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <exception>
#include <functional>

namespace platform {

// Title of every message box of the program.
inline constexpr const char *kMessageTitle = "Orvalen";

// Shows `text` in a modal message box titled "Orvalen" with an OK button and returns when it has
// been closed. The box belongs to the window in front (the top modal window, else the active
// one) and stays on top when that window does. Called off the main thread, it hands itself over
// to the main thread.
void ShowMessage(const QString &text);

// The program is ending (its event loop has ended, or a termination signal came): from then on
// ShowMessage opens no box, since nobody is left to answer it, and writes its text to stderr.
// Only sets a flag, so a signal handler may call it; false undoes it (a test that runs the
// program again in the same process).
void SetProgramEnding(bool ending) noexcept;
bool ProgramEnding() noexcept;

// Replaces what ShowMessage does (nothing is shown then); an empty hook restores the message box.
// Returns the hook that was set before. Meant for tests and for headless use.
using MessageHook = std::function<void(const QString &text)>;
MessageHook SetMessageHook(MessageHook hook);

// Collects the texts of ShowMessage while it exists, instead of showing them.
class ScopedMessageCapture {
public:
    ScopedMessageCapture();
    ~ScopedMessageCapture();
    ScopedMessageCapture(const ScopedMessageCapture &) = delete;
    ScopedMessageCapture &operator=(const ScopedMessageCapture &) = delete;
    QStringList Messages() const;

private:
    struct State;
    State *FState;
    MessageHook FPrevious;
};

// The barrier at the end of every slot and callback that can throw: shows the exception's message
// with ShowMessage. Never throws. The first form is meant for use inside a catch block.
void HandleException();
void HandleException(std::exception_ptr error);
// The text HandleException shows for an error.
QString ExceptionMessage(std::exception_ptr error);

// Runs `fn`; an exception that leaves it goes to HandleException. Returns true when fn completed.
template <class F>
bool RunGuarded(F &&fn) noexcept
{
    try {
        fn();
        return true;
    } catch (...) {
        HandleException(std::current_exception());
        return false;
    }
}

// Queues `fn` to run from the event loop of `context`'s thread, behind the barrier. Dropped when
// `context` is destroyed first. For work that must not run inside a callback (e.g. a modal window
// opened from a web view's navigation hook).
void Defer(QObject *context, std::function<void()> fn);

// Makes the program end exactly when `mainWindow` closes (its close accepted) or is destroyed,
// whatever its window type, and never because some other window was the last to close: closing a
// message box while the main window is hidden does not end it. `quit` is what ending means;
// by default QCoreApplication::exit(0). Returns the filter object (a child of mainWindow).
QObject *InstallQuitPolicy(QWidget *mainWindow, std::function<void()> quit = {});

} // namespace platform
