#include "platform/MainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace platform {

namespace {

enum class RequestState { Pending, Done, Dropped };

// One hand-over; it lives on the waiting caller's stack until its state leaves Pending.
struct Request {
    std::function<bool()> alive; // empty: no guard
    std::function<void()> body;
    RequestState state = RequestState::Pending;
    std::exception_ptr error;
};

struct HandOverQueue {
    std::mutex mutex;
    std::condition_variable finished;    // a request left Pending
    std::condition_variable mainWaiters; // a request was queued, or a waited-for condition changed
    std::deque<Request *> pending;
    bool wakePosted = false; // an event that drains the queue is already on its way
    // The application object whose end is watched; `ending` while its destructor runs (it still
    // answers QCoreApplication::instance() then, but will run no more events).
    const QCoreApplication *watchedApp = nullptr;
    bool ending = false;
    bool hadApp = false;
};

// Never destroyed: threads that outlive main() may still wait on it while the process exits.
HandOverQueue &Queue()
{
    static HandOverQueue *queue = new HandOverQueue;
    return *queue;
}

// Runs while the application object is destroyed: nothing can run the queued bodies any more.
void DropAtApplicationEnd()
{
    HandOverQueue &q = Queue();
    {
        std::lock_guard lock(q.mutex);
        q.ending = true;
    }
    DropPendingSynchronize();
}

// The application object is gone: a new one may be watched.
void ForgetApplication()
{
    HandOverQueue &q = Queue();
    std::lock_guard lock(q.mutex);
    q.ending = false;
    q.watchedApp = nullptr;
}

// Runs (or drops) `request` and writes the result into `outcome`.
void RunRequest(const Request &request, Request &outcome)
{
    if (request.alive && !request.alive()) {
        outcome.state = RequestState::Dropped;
        return;
    }
    try {
        request.body();
    } catch (...) {
        outcome.error = std::current_exception();
    }
    outcome.state = RequestState::Done;
}

} // namespace

bool IsMainThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void ProcessPendingSynchronize()
{
    if (!IsMainThread())
        return;
    HandOverQueue &q = Queue();
    std::unique_lock lock(q.mutex);
    q.wakePosted = false;
    while (!q.pending.empty()) {
        Request *request = q.pending.front();
        q.pending.pop_front();
        lock.unlock();
        // The body runs without the lock; the caller reads the outcome only after it sees the
        // state change, which is published under the lock.
        Request outcome;
        RunRequest(*request, outcome);
        lock.lock();
        request->error = outcome.error;
        request->state = outcome.state;
        q.finished.notify_all();
    }
}

namespace detail {

bool SynchronizeChecked(std::function<bool()> alive, std::function<void()> body)
{
    if (IsMainThread()) {
        if (alive && !alive())
            return false;
        body();
        return true;
    }
    Request request;
    request.alive = std::move(alive);
    request.body = std::move(body);

    HandOverQueue &q = Queue();
    std::unique_lock lock(q.mutex);
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || q.ending) {
        if (!q.hadApp)
            throw std::runtime_error("Synchronize: there is no application object to hand over to");
        return false; // the application has ended: nothing will run the body
    }
    q.hadApp = true;
    if (q.watchedApp != app) {
        q.watchedApp = app;
        qAddPostRoutine(&DropAtApplicationEnd);
        QObject::connect(app, &QObject::destroyed, &ForgetApplication);
    }
    q.pending.push_back(&request);
    q.mainWaiters.notify_all();
    // Posted under the lock, so that the application cannot end between the check and the post.
    if (!q.wakePosted) {
        q.wakePosted = true;
        QMetaObject::invokeMethod(app, &ProcessPendingSynchronize, Qt::QueuedConnection);
    }
    q.finished.wait(lock, [&] { return request.state != RequestState::Pending; });
    lock.unlock();

    if (request.error)
        std::rethrow_exception(request.error);
    return request.state == RequestState::Done;
}

} // namespace detail

bool Synchronize(const QObject *guard, std::function<void()> body)
{
    if (!guard)
        return detail::SynchronizeChecked({}, std::move(body));
    return detail::SynchronizeChecked([weak = QPointer<const QObject>(guard)] { return !weak.isNull(); },
                                      std::move(body));
}

bool WaitServingHandOvers(const std::function<bool()> &done, int timeoutMs)
{
    const bool serve = IsMainThread();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    HandOverQueue &q = Queue();
    std::unique_lock lock(q.mutex);
    for (;;) {
        if (done())
            return true;
        if (serve && !q.pending.empty()) {
            lock.unlock();
            ProcessPendingSynchronize();
            lock.lock();
            continue;
        }
        if (timeoutMs < 0) {
            q.mainWaiters.wait(lock);
        } else if (q.mainWaiters.wait_until(lock, deadline) == std::cv_status::timeout) {
            return done();
        }
    }
}

void DropPendingSynchronize()
{
    HandOverQueue &q = Queue();
    std::lock_guard lock(q.mutex);
    for (Request *request : q.pending)
        request->state = RequestState::Dropped;
    q.pending.clear();
    q.wakePosted = false;
    q.finished.notify_all();
    q.mainWaiters.notify_all();
}

std::size_t PendingSynchronizeCount()
{
    HandOverQueue &q = Queue();
    std::lock_guard lock(q.mutex);
    return q.pending.size();
}

void WakeMainThreadWaiters()
{
    HandOverQueue &q = Queue();
    std::lock_guard lock(q.mutex);
    q.mainWaiters.notify_all();
}

} // namespace platform
