#pragma once
// Logging entry points: the program reports the failures it handles here. They record
// nothing. Tests can watch what reaches them through an observer.
#include <QString>

#include <exception>
#include <functional>

namespace logfile {

void Log(const QString &msg);
void LogException(const std::exception &e, const QString &context);
// For a caught error that is not a std::exception.
void LogException(const QString &errorText, const QString &context);

// Observer seam. `context` is empty for Log. Called on the logging thread; may be called
// concurrently. Returns the observer it replaces.
using TLogObserver = std::function<void(const QString &msg, const QString &context)>;
TLogObserver SetLogObserver(TLogObserver observer);

} // namespace logfile
