#pragma once
// The program: the main window with its kernel, run until the main window closes.
#include <QString>

namespace mv {

// Needs the QApplication. Creates the main window for serverUrl, shows it and runs the event
// loop until it closes; then destroys the window and with it the kernel, which removes the
// temporary folder. Returns the exit code of the event loop.
int RunProgram(const QString &serverUrl);
int RunProgram();

} // namespace mv
