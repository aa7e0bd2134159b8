#include "forms/Program.h"

#include "forms/FormMain.h"
#include "forms/WebEngine.h"
#include "kernel/RequestsToServer.h"
#include "platform/Application.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace mv {

namespace {

int g_signalPipe[2] = {-1, -1};

extern "C" void OnTerminationSignal(int sig)
{
    // At once, not only when the event loop reads the pipe: the main thread may be blocked in a
    // wait for a download (a press waiting for the word list), which this ends.
    BeginProgramEnd();
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &b, 1);
}

// Ctrl+C and kill end the event loop like a closed main window (exit code 128 + signal), so the
// temporary folder is still removed. Every nested modal loop ends too, and so does a download
// the main thread waits for.
void HandleTerminationSignals(QObject *context)
{
    if (g_signalPipe[0] < 0 && ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [] {
        unsigned char sig = 0;
        if (::read(g_signalPipe[0], &sig, 1) == 1)
            QCoreApplication::exit(128 + sig);
    });
    struct sigaction sa {};
    sa.sa_handler = OnTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

} // namespace

void BeginProgramEnd() noexcept
{
    platform::SetProgramEnding(true);
    parts::TRequestsToServer::AbortAllTransfers();
}

void BeginProgramRun() noexcept
{
    platform::SetProgramEnding(false);
    parts::TRequestsToServer::AllowTransfers();
}

int RunProgram(const QString &serverUrl)
{
    int code = 0;
    {
        auto main = std::make_unique<TFormMain>(serverUrl);
        // The main window's end after the loop has ended (a signal ended it) asks for no second
        // end: with no loop left to end, that would make every later event loop return at once.
        bool looping = true;
        platform::InstallQuitPolicy(main.get(), [&looping] {
            if (looping)
                QCoreApplication::exit(0);
        });
        HandleTerminationSignals(main.get());
        main->show();
        // The web engine starts once the window is on screen, so a press finds it running.
        fmx::TWebEngine::WarmAfterShown(main.get());
        code = QApplication::exec();
        looping = false;
        // A video download that outlived its window (it runs on after Esc) or a word-list fetch
        // must not keep the process alive until the server's time-out: the temporary files go
        // as soon as the aborted tasks let go of the file manager. The ending state stays until
        // another main window begins a run.
        BeginProgramEnd();
    }
    return code;
}

int RunProgram()
{
    return RunProgram(TFormMain::DefaultServerUrl());
}

} // namespace mv
