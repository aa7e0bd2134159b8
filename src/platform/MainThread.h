#pragma once
// Synchronous hand-over of work to the main (GUI) thread.
//
//   // on a worker thread:
//   const bool ran = platform::Synchronize(player, [&] { DrawPicture(); });
//   // ran == false: `player` was destroyed before the main thread got to the body; nothing ran.
//   // An exception thrown by the body is rethrown here, in the worker.
//
//   // on the main thread, while blocked on something a worker may need a hand-over for:
//   platform::WaitServingHandOvers([&] { return done.load(); }, 5000);
//
// On the main thread Synchronize runs the body at once. From any other thread the body is queued,
// the main thread is woken through its event loop, and the caller blocks until the body has run
// (or has been dropped). The main thread runs queued bodies from its event loop, and from every
// wait that goes through WaitServingHandOvers / ProcessPendingSynchronize (PlayerThread::WaitFor
// on the main thread does), so a main thread that waits for a worker never deadlocks with a
// worker that waits for the main thread.
//
// Requires a QCoreApplication; its thread is the main thread.
#include <QObject>
#include <QPointer>

#include <cstddef>
#include <functional>

namespace platform {

// True when called on the thread of the application object.
bool IsMainThread();

// Runs `body` on the main thread and returns once it has run; rethrows its exception.
// `guard`: the object the body works on, or nullptr for none. It must be alive when Synchronize is
// called and live on the main thread. When it has been destroyed by the time the main thread would
// run the body, the body is dropped and Synchronize returns false. Returns true when the body ran.
// Throws std::runtime_error when called off the main thread while no application object exists.
bool Synchronize(const QObject *guard, std::function<void()> body);

// As above for a guard that may already be gone when the call is made (e.g. a window a
// background task reports to): the pointer is only tested on the main thread.
template <class T>
bool Synchronize(const QPointer<T> &guard, std::function<void()> body);

// Main thread only: runs every queued hand-over, including those queued while it runs.
// Any wait on the main thread that a worker's hand-over might block should call this.
void ProcessPendingSynchronize();

// Main thread: blocks until `done()` returns true, running queued hand-overs while it waits.
// `done` is evaluated under the hand-over lock and must be cheap and must not block (read an
// atomic or take a short lock of its own); whoever changes what it reads calls
// WakeMainThreadWaiters() afterwards. timeoutMs < 0 waits without limit. Returns done()'s last
// value (false on time-out). On another thread it simply waits for done() without serving.
bool WaitServingHandOvers(const std::function<bool()> &done, int timeoutMs = -1);

// Releases every queued hand-over without running it: each caller's Synchronize returns false.
// Runs by itself when the application object is destroyed; afterwards Synchronize off the main
// thread returns false at once.
void DropPendingSynchronize();

// Number of hand-overs queued and not yet taken up by the main thread.
std::size_t PendingSynchronizeCount();

// Wakes every WaitServingHandOvers so that it re-evaluates its condition.
void WakeMainThreadWaiters();

namespace detail {
bool SynchronizeChecked(std::function<bool()> alive, std::function<void()> body);
} // namespace detail

template <class T>
bool Synchronize(const QPointer<T> &guard, std::function<void()> body)
{
    // The copy shares the weak reference only; the object is touched on the main thread alone.
    return detail::SynchronizeChecked([guard] { return !guard.isNull(); }, std::move(body));
}

} // namespace platform
