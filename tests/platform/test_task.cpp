// Background tasks: completion, errors on every wait, time-outs, cancellation, release of
// what the body captured.
#include <gtest/gtest.h>

#include "platform/Task.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using platform::Task;
using platform::TaskStatus;
using namespace std::chrono_literals;

namespace {

// Returns the message of an exception thrown by Wait, or an empty string when Wait returns
// normally, including a false return after a time-out.
std::string waitError(Task &task, std::int64_t ms = Task::Infinite)
{
    try {
        task.Wait(ms);
    } catch (const std::exception &e) {
        return e.what();
    }
    return {};
}

} // namespace

TEST(Task, RunsBodyAndCompletes)
{
    std::atomic<int> ran{0};
    auto task = Task::Run([&](Task &) { ran = 42; });
    EXPECT_TRUE(task->Wait());
    EXPECT_EQ(ran.load(), 42);
    EXPECT_EQ(task->Status(), TaskStatus::Completed);
    // Wait(0) on a task that has ended returns true at once.
    EXPECT_TRUE(task->Wait(0)) << "an ended task reports ended at once";
}

TEST(Task, ErrorIsRethrownOnEveryWait)
{
    auto task = Task::Run([](Task &) { throw std::runtime_error("list unreadable"); });
    // The stored error is rethrown on every Wait, whatever the time-out, including 0.
    EXPECT_EQ(waitError(*task), "list unreadable");
    EXPECT_EQ(waitError(*task, 10), "list unreadable");
    EXPECT_EQ(waitError(*task, 0), "list unreadable");
    EXPECT_EQ(task->Status(), TaskStatus::Exception);
}

TEST(Task, WaitTimesOutWhileBodyRuns)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The shared_future is captured by value, so the body keeps a valid handle and blocks until
    // release is set.
    auto task = Task::Run([released](Task &) { released.wait(); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(task->Wait(100));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The 90 ms lower bound leaves room for clock granularity. The task is still Running after the
    // time-out.
    EXPECT_GE(waited, 90ms);
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(task->Status(), TaskStatus::Running);
    release.set_value();
    EXPECT_TRUE(task->Wait(10000));
    EXPECT_EQ(task->Status(), TaskStatus::Completed);
}

TEST(Task, CancelOnlyMarksAndBodyObservesIt)
{
    std::promise<void> started;
    std::atomic<bool> sawCancel{false};
    std::atomic<bool> finishedBody{false};
    auto task = Task::Run([&](Task &self) {
        started.set_value();
        while (!self.IsCancelled())
            std::this_thread::sleep_for(1ms);
        sawCancel = true;
        std::this_thread::sleep_for(50ms); // the body runs on after the mark
        finishedBody = true;
    });
    started.get_future().wait();
    EXPECT_FALSE(task->IsCancelled());
    // Cancel only sets the mark. The status reads Canceled at once while the body is still
    // running.
    task->Cancel();
    EXPECT_TRUE(task->IsCancelled());
    EXPECT_EQ(task->Status(), TaskStatus::Canceled);
    // Wait blocks until the body has ended and then throws "Operation cancelled".
    EXPECT_EQ(waitError(*task), "Operation cancelled");
    EXPECT_TRUE(sawCancel.load());
    EXPECT_TRUE(finishedBody.load()) << "Wait returns only once the body has ended";
    EXPECT_EQ(task->Status(), TaskStatus::Canceled);
}

TEST(Task, CancelAfterEndChangesNothing)
{
    auto task = Task::Run([](Task &) {});
    ASSERT_TRUE(task->Wait());
    task->Cancel();
    // A cancel after the task has ended is ignored: no mark is set and the status stays Completed.
    EXPECT_FALSE(task->IsCancelled());
    EXPECT_EQ(task->Status(), TaskStatus::Completed);
    EXPECT_TRUE(task->Wait());
}

TEST(Task, ErrorOfCancelledBodyWins)
{
    std::promise<void> go;
    std::shared_future<void> goFuture = go.get_future().share();
    auto task = Task::Run([goFuture](Task &) {
        goFuture.wait();
        throw std::runtime_error("failed anyway");
    });
    // The cancel mark comes before the body throws, yet the body's own error is what Wait reports,
    // and the status is Exception.
    task->Cancel();
    go.set_value();
    EXPECT_EQ(waitError(*task), "failed anyway");
    EXPECT_EQ(task->Status(), TaskStatus::Exception);
}

TEST(Task, CapturedOwnersAreReleasedWhenBodyEnds)
{
    auto owned = std::make_shared<int>(7);
    std::weak_ptr<int> watch = owned;
    // owned is moved into the body. watch expiring once Wait returns shows the task gave up its
    // body after running it.
    auto task = Task::Run([owned = std::move(owned)](Task &) { EXPECT_EQ(*owned, 7); });
    ASSERT_TRUE(task->Wait());
    // The task object itself is still alive here; what its body held must not be.
    EXPECT_TRUE(watch.expired());
}

TEST(Task, ManyTasksAtOnceWhileOthersWait)
{
    std::atomic<int> sum{0};
    std::vector<std::shared_ptr<Task>> tasks;
    // 64 tasks add 1 to 64, and 64*65/2 = 2080 is expected once all have run.
    for (int i = 1; i <= 64; ++i)
        tasks.push_back(Task::Run([&sum, i](Task &) { sum += i; }));
    std::vector<std::thread> waiters;
    // Four threads wait on the same tasks at the same time, and every wait must end within 30 s.
    for (int w = 0; w < 4; ++w)
        waiters.emplace_back([&tasks] {
            for (auto &t : tasks)
                EXPECT_TRUE(t->Wait(30000));
        });
    for (auto &w : waiters)
        w.join();
    EXPECT_EQ(sum.load(), 64 * 65 / 2);
}
