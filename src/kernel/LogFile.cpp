/*
 * Hands every log message to the one observer a test may install, and drops it when none is set.
 * The observer is held through a shared pointer, so replacing it never frees one that another
 * thread is still calling.
 */
#include "kernel/LogFile.h"

#include <memory>
#include <mutex>
#include <utility>

namespace logfile {

namespace {

std::mutex g_lock;
std::shared_ptr<const TLogObserver> g_observer;

void notify(const QString &msg, const QString &context)
{
    // The observer is copied under the lock and called outside it, so a slow observer, or one that
    // calls SetLogObserver itself, neither blocks other loggers nor deadlocks.
    std::shared_ptr<const TLogObserver> observer;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        observer = g_observer;
    }
    if (observer && *observer) {
        try {
            (*observer)(msg, context);
        } catch (...) {
            // Logging never fails its caller.
        }
    }
}

} // namespace

void Log(const QString &msg)
{
    notify(msg, QString());
}

void LogException(const std::exception &e, const QString &context)
{
    notify(QString::fromUtf8(e.what()), context);
}

void LogException(const QString &errorText, const QString &context)
{
    notify(errorText, context);
}

TLogObserver SetLogObserver(TLogObserver observer)
{
    auto next = std::make_shared<const TLogObserver>(std::move(observer));
    std::lock_guard<std::mutex> guard(g_lock);
    std::shared_ptr<const TLogObserver> previous = std::exchange(g_observer, next);
    // When no observer was set, an empty function is returned.
    return previous ? *previous : TLogObserver();
}

} // namespace logfile
