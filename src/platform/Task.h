#pragma once
// Background jobs: run a body on a thread of its own, cancel it, ask its status, wait for it.
//
// Cancel only marks the task; the body goes on unless it looks at IsCancelled() (a download
// does, so it can abort its transfer). Wait(ms) rethrows the body's error on every call.
// Whatever the body uses must stay alive until it ends: capture shared owners, not raw
// pointers. Every task thread is joined at program exit.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {

enum class TaskStatus { WaitingToRun, Running, Completed, Canceled, Exception };

class Task
{
public:
    using Body = std::function<void(Task &)>;
    static constexpr std::int64_t Infinite = -1;

    // Creates a task and starts `body` at once on a background thread.
    static std::shared_ptr<Task> Run(Body body);

    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;
    ~Task();

    // Marks the task cancelled (no effect once it has ended). Never waits.
    void Cancel();
    // True once Cancel was called before the body ended; cheap, for polling from the body.
    bool IsCancelled() const noexcept { return FCancelled.load(std::memory_order_acquire); }

    // WaitingToRun, Running, then Completed, Exception (the body raised) or Canceled
    // (cancelled before the body ended without an error).
    TaskStatus Status() const;

    // Blocks until the body has ended or `ms` milliseconds have passed (Infinite: no limit).
    // Returns true when it has ended. When the body raised, rethrows that error; when the task
    // was cancelled, throws std::runtime_error("Operation cancelled").
    bool Wait(std::int64_t ms = Infinite);

private:
    explicit Task(Body body);
    void execute();

    Body FBody;
    std::atomic<bool> FCancelled{false};
    mutable std::mutex FLock;
    std::condition_variable FEnded;
    bool FStarted = false;
    bool FFinished = false;
    std::exception_ptr FError;
};

} // namespace platform
