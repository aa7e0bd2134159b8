#pragma once
// A worker thread that is created suspended and started later.
//
//   platform::PlayerThread reader([&](platform::PlayerThread &self) {
//       while (!self.Terminated()) {
//           ...                                  // one pass of work
//           platform::PlayerThread::Sleep(10);
//       }
//   });
//   RegisterSomewhere(&reader);                  // it may be registered before it runs
//   reader.Start();
//   ...
//   reader.Terminate();                          // asks the body to stop (a flag it tests)
//   reader.WaitFor();                            // joins; on the main thread it keeps running
//                                                // hand-overs (platform::Synchronize) meanwhile
//
// A subclass may override Execute() instead of passing a body; it must then call Terminate() and
// WaitFor() in its own destructor, before its members go.
//
// An exception that escapes the body ends this thread only; it is kept (FatalException) and not
// reported anywhere else. Terminate() or Cancel() before Start() cancels the thread: it never runs,
// Start() does nothing and WaitFor() returns at once. The destructor terminates and joins.
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

class PlayerThread {
public:
    using Body = std::function<void(PlayerThread &self)>;

    explicit PlayerThread(Body body = {});
    PlayerThread(const PlayerThread &) = delete;
    PlayerThread &operator=(const PlayerThread &) = delete;
    virtual ~PlayerThread();

    // Starts the thread once. Does nothing when it was cancelled or already started.
    void Start();
    // Sets the Terminated flag; before Start() it also cancels the thread.
    void Terminate();
    // Cancels a thread that has not started; returns false (and does nothing) when it has.
    bool Cancel();
    bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }

    // Blocks until the thread has ended (at once when it never started: it is cancelled then).
    // On the main thread it runs pending hand-overs while it waits. Any thread may call it, any
    // number of times; a thread waiting for itself throws std::runtime_error.
    void WaitFor();

    bool Started() const { return FStarted.load(std::memory_order_acquire); }
    bool Finished() const { return FFinished.load(std::memory_order_acquire); }
    // The exception that ended the body, or null. Valid once Finished() is true.
    std::exception_ptr FatalException() const;
    // Id of the running thread (default id before Start()).
    std::thread::id ThreadID() const;

    static void Sleep(int ms);

protected:
    // The thread's work; by default calls the body given to the constructor.
    virtual void Execute();

private:
    void Run();

    Body FBody;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FStarted{false};
    std::atomic<bool> FCancelled{false};
    std::atomic<bool> FFinished{false};
    std::exception_ptr FFatal;       // written by the thread before FFinished is set
    mutable std::mutex FLock;        // guards starting, cancelling and FThreadId
    std::mutex FJoinLock;            // guards joining FThread
    std::thread FThread;
    std::thread::id FThreadId;
};

} // namespace platform
