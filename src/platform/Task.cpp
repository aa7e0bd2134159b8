/*
 * Runs each task body on a std::thread of its own and keeps every such thread in one process-wide
 * list, so each is joined, either when a later task starts or when the list's static instance is
 * destroyed at exit. Task::Run creates the task and starts a thread whose closure holds a shared
 * owner of it. execute runs the body and then, under FLock, stores the error and sets FFinished.
 * Status and Wait read those fields under the same lock, and Wait sleeps on FEnded until execute
 * notifies it.
 */
#include "platform/Task.h"

#include <chrono>
#include <list>
#include <stdexcept>
#include <thread>

namespace platform {

namespace {

// Keeps every task thread so it can be joined: finished ones at the next start, the rest at
// program exit (a detached thread could still run while the program's statics go away).
class TaskThreads
{
public:
    static TaskThreads &instance()
    {
        static TaskThreads threads;
        return threads;
    }

    void start(std::function<void()> work)
    {
        std::list<Entry> finished;
        std::lock_guard<std::mutex> guard(FLock);
        for (auto it = FEntries.begin(); it != FEntries.end();) {
            auto next = std::next(it);
            // done is set as the thread's last step, after work() has returned, so joining an
            // entry that has it set waits at most for the thread to exit.
            if (it->done->load(std::memory_order_acquire))
                finished.splice(finished.end(), FEntries, it);
            it = next;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The flag has two owners, the thread and the entry, so it stays valid whichever of them
        // goes first.
        FEntries.push_back(Entry{std::thread([work = std::move(work), done] {
                                     work();
                                     done->store(true, std::memory_order_release);
                                 }),
                                 done});
        for (Entry &e : finished)
            e.thread.join();
    }

    ~TaskThreads()
    {
        std::list<Entry> all;
        {
            std::lock_guard<std::mutex> guard(FLock);
            // The threads are joined outside the lock, so a body still running that calls
            // Task::Run can take FLock in start instead of blocking for good.
            all.swap(FEntries);
        }
        for (Entry &e : all)
            e.thread.join();
    }

private:
    struct Entry
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex FLock;
    std::list<Entry> FEntries;
};

} // namespace

Task::Task(Body body) : FBody(std::move(body)) {}

Task::~Task() = default;

std::shared_ptr<Task> Task::Run(Body body)
{
    // The lambda copies the shared pointer, so the task lives until execute returns even when the
    // caller drops the returned pointer.
    std::shared_ptr<Task> task(new Task(std::move(body)));
    TaskThreads::instance().start([task] { task->execute(); });
    return task;
}

void Task::execute()
{
    {
        std::lock_guard<std::mutex> guard(FLock);
        FStarted = true;
    }
    std::exception_ptr error;
    try {
        FBody(*this);
    } catch (...) {
        error = std::current_exception();
    }
    // Release what the body captured before anyone can see the task ended (only this thread
    // touches FBody).
    FBody = nullptr;
    {
        std::lock_guard<std::mutex> guard(FLock);
        FError = error;
        FFinished = true;
    }
    FEnded.notify_all();
}

void Task::Cancel()
{
    // Taking FLock orders this against execute setting FFinished: a cancel after the body has
    // ended is ignored, and the task keeps its Completed status.
    std::lock_guard<std::mutex> guard(FLock);
    if (!FFinished)
        FCancelled.store(true, std::memory_order_release);
}

TaskStatus Task::Status() const
{
    std::lock_guard<std::mutex> guard(FLock);
    if (FFinished) {
        // The error is checked before the cancel flag, so a body that was cancelled and then threw
        // reports Exception.
        if (FError)
            return TaskStatus::Exception;
        return IsCancelled() ? TaskStatus::Canceled : TaskStatus::Completed;
    }
    if (IsCancelled())
        return TaskStatus::Canceled;
    return FStarted ? TaskStatus::Running : TaskStatus::WaitingToRun;
}

bool Task::Wait(std::int64_t ms)
{
    std::unique_lock<std::mutex> lock(FLock);
    if (ms < 0)
        FEnded.wait(lock, [this] { return FFinished; });
    else
        FEnded.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FFinished; });
    // Both checks run after a timeout too: a task cancelled but still running makes Wait throw
    // instead of returning false.
    if (FError)
        std::rethrow_exception(FError);
    if (IsCancelled())
        throw std::runtime_error("Operation cancelled");
    return FFinished;
}

} // namespace platform
