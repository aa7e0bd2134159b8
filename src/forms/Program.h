#pragma once
// The program: the main window with its kernel, run until the main window closes.
#include <QString>

namespace mv {

// Needs the QApplication. Creates the main window for serverUrl, shows it and runs the event
// loop until it closes; then destroys the window and with it the kernel, which removes the
// temporary folder. Returns the exit code of the event loop.
int RunProgram(const QString &serverUrl);
int RunProgram();

// The program begins to end (its event loop has ended, or a termination signal came): every
// download under way aborts at once and later ones fail, so that no stalled transfer holds up
// the exit, and no message box opens any more. Only sets flags, so a signal handler may call it.
void BeginProgramEnd() noexcept;
// A new run begins (each main window begins one): the end of an earlier run in this process no
// longer holds, so message boxes show and new downloads run. Downloads that the earlier run's end
// aborted stay aborted.
void BeginProgramRun() noexcept;

} // namespace mv
