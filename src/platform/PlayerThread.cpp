/*
 * Runs a body once on its own std::thread. Start launches it, Cancel and Terminate stop a thread
 * that has not started, and WaitFor blocks until the body ends while serving main-thread
 * hand-overs. FLock guards the start state and the thread id. The finished flag and any exception
 * that escaped are set when Run ends.
 */
#include "platform/PlayerThread.h"

#include "platform/MainThread.h"

#include <chrono>
#include <stdexcept>

namespace platform {

PlayerThread::PlayerThread(Body body)
    : FBody(std::move(body))
{
}

PlayerThread::~PlayerThread()
{
    Terminate();
    WaitFor();
}

void PlayerThread::Start()
{
    std::lock_guard lock(FLock);
    // Start after a cancel or after an earlier Start does nothing, so the thread is launched at
    // most once.
    if (FCancelled.load() || FStarted.load())
        return;
    FStarted.store(true, std::memory_order_release);
    FThread = std::thread([this] { Run(); });
    // Set while FLock is held, so a body that calls ThreadID blocks until the id is stored.
    FThreadId = FThread.get_id();
}

void PlayerThread::Terminate()
{
    FTerminated.store(true, std::memory_order_release);
    Cancel();
}

bool PlayerThread::Cancel()
{
    std::lock_guard lock(FLock);
    // A started thread cannot be cancelled, and the flag Terminate set stays set.
    if (FStarted.load())
        return false;
    FCancelled.store(true, std::memory_order_release);
    return true;
}

void PlayerThread::Run()
{
    try {
        Execute();
    } catch (...) {
        FFatal = std::current_exception();
    }
    FFinished.store(true, std::memory_order_release);
    // Wakes WaitServingHandOvers so that a waiting WaitFor checks Finished() again.
    WakeMainThreadWaiters();
}

void PlayerThread::Execute()
{
    if (FBody)
        FBody(*this);
}

void PlayerThread::WaitFor()
{
    {
        std::lock_guard lock(FLock);
        if (!FStarted.load()) {
            // Waiting for a thread that never started cancels it, so a later Start does nothing
            // and the destructor returns at once.
            FCancelled.store(true, std::memory_order_release);
            return;
        }
        if (std::this_thread::get_id() == FThreadId)
            throw std::runtime_error("PlayerThread::WaitFor: a thread cannot wait for itself");
    }
    // Wait for the end first: the body may still take FLock (Terminate, ThreadID) meanwhile.
    WaitServingHandOvers([this] { return Finished(); });
    // FJoinLock keeps two waiters from joining the same thread at the same time.
    std::lock_guard lock(FJoinLock);
    if (FThread.joinable())
        FThread.join();
}

std::exception_ptr PlayerThread::FatalException() const
{
    // Null until the thread has finished, so FFatal is read only after Run has stored it.
    return Finished() ? FFatal : nullptr;
}

std::thread::id PlayerThread::ThreadID() const
{
    std::lock_guard lock(FLock);
    return FThreadId;
}

void PlayerThread::Sleep(int ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace platform
