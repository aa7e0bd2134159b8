// Main-thread hand-over and player threads: exceptions, drops, joins that must not deadlock.
#include <gtest/gtest.h>

#include "platform/MainThread.h"
#include "platform/PlayerThread.h"
#include "TestEnv.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using platform::PlayerThread;

namespace {

bool OnMainThread()
{
    // Compares the calling thread with the thread of the QCoreApplication instance, so an
    // application object must exist when this is called.
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Waits on the main thread, without serving hand-overs, until `n` are queued.
void WaitUntilQueued(std::size_t n)
{
    // Polls every millisecond without serving the queue, so bodies stay queued until the caller
    // acts. The loop does not return if the count never reaches n.
    while (platform::PendingSynchronizeCount() < n)
        QThread::msleep(1);
}

} // namespace

TEST(Synchronize, OnTheMainThreadRunsInlineAndThrowsDirectly)
{
    bool ran = false;
    // On the main thread the body runs at once and Synchronize returns true. A null guard means no
    // guard object.
    EXPECT_TRUE(platform::Synchronize(nullptr, [&] { ran = OnMainThread(); }));
    EXPECT_TRUE(ran);
    // The exception reaches the caller directly, and nothing is left queued.
    EXPECT_THROW(platform::Synchronize(nullptr, [] { throw std::runtime_error("inline"); }),
                 std::runtime_error);
    EXPECT_EQ(platform::PendingSynchronizeCount(), 0u);
}

TEST(Synchronize, BodyRunsOnMainThreadAndItsExceptionReachesTheWorker)
{
    std::atomic<bool> bodyOnMain{false};
    std::string caught;
    int afterThrow = 0;
    PlayerThread worker([&](PlayerThread &) {
        platform::Synchronize(nullptr, [&] { bodyOnMain = OnMainThread(); });
        try {
            // The body throws on the main thread, and the same message is rethrown in the worker
            // from its Synchronize call.
            platform::Synchronize(nullptr, [] { throw std::runtime_error("Failed to open the file: x"); });
        } catch (const std::runtime_error &e) {
            caught = e.what();
        }
        afterThrow = 1; // the worker goes on after the failed hand-over
    });
    worker.Start();
    // The worker's hand-overs need the main thread, and the main thread is blocked here, so
    // WaitFor must serve queued hand-overs while it waits. Otherwise this would never return.
    worker.WaitFor();
    EXPECT_TRUE(bodyOnMain);
    EXPECT_EQ(caught, "Failed to open the file: x");
    EXPECT_EQ(afterThrow, 1);
    // The worker caught the error itself, so no fatal exception is recorded.
    EXPECT_FALSE(worker.FatalException());
}

TEST(Synchronize, IsServedByTheEventLoopWithoutAnyExplicitWait)
{
    std::atomic<bool> done{false};
    int value = 0;
    PlayerThread worker([&](PlayerThread &) {
        platform::Synchronize(nullptr, [&] { value = 42; });
        done = true;
    });
    worker.Start();
    // Only a plain Qt event loop runs here, with no WaitFor or explicit serve call. The 1 ms timer
    // ends the loop once done is set, and the 20 s single shot bounds the wait.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done)
            loop.quit();
    });
    poll.start(1);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_TRUE(done);
    worker.WaitFor();
    EXPECT_EQ(value, 42);
}

// A guard destroyed while the hand-over waits in the queue: dropped, the worker is released and
// told so. Both guard forms: a raw pointer and a QPointer tested only on the main thread.
TEST(Synchronize, GuardDestroyedWhilePendingDropsTheBody)
{
    for (const bool useQPointer : {false, true}) {
        SCOPED_TRACE(useQPointer ? "QPointer guard" : "raw guard");
        auto guard = std::make_unique<QObject>();
        QPointer<QObject> weak(guard.get());
        std::atomic<int> result{-1};
        std::atomic<bool> bodyRan{false};
        PlayerThread worker([&](PlayerThread &) {
            const bool ran = useQPointer ? platform::Synchronize(weak, [&] { bodyRan = true; })
                                         : platform::Synchronize(guard.get(), [&] { bodyRan = true; });
            result = ran ? 1 : 0;
        });
        worker.Start();
        // The worker's body is now queued. Nothing serves the queue before the reset, so the guard
        // is gone before the body could run. WaitFor then serves the entry, finds the guard
        // destroyed and releases the worker with false.
        WaitUntilQueued(1);
        guard.reset();
        worker.WaitFor();
        EXPECT_EQ(result, 0);
        EXPECT_FALSE(bodyRan);
    }
}

TEST(Synchronize, GuardTable)
{
    struct Case {
        const char *name;
        bool destroyFirst; // the guard is gone before the worker calls (QPointer form only)
        bool expectRan;
    };
    const Case cases[] = {
        {"alive guard", false, true},
        {"guard gone before the call", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto guard = std::make_unique<QObject>();
        QPointer<QObject> weak(guard.get());
        // The guard is destroyed before the worker starts, so the QPointer is already null when
        // Synchronize is called.
        if (c.destroyFirst)
            guard.reset();
        std::atomic<int> result{-1};
        int runs = 0;
        PlayerThread worker([&](PlayerThread &) {
            result = platform::Synchronize(weak, [&] { ++runs; }) ? 1 : 0;
        });
        worker.Start();
        worker.WaitFor();
        EXPECT_EQ(result, c.expectRan ? 1 : 0);
        EXPECT_EQ(runs, c.expectRan ? 1 : 0);
    }
}

// A hand-over body that destroys the guard of the next queued hand-over: that one is dropped.
TEST(Synchronize, EarlierBodyDestroyingTheGuardDropsLaterOnes)
{
    auto window = std::make_unique<QObject>();
    QObject *raw = window.get();
    std::atomic<int> second{-1};
    int secondRuns = 0;
    PlayerThread first([&](PlayerThread &) { platform::Synchronize(raw, [&] { window.reset(); }); });
    PlayerThread other([&](PlayerThread &) { second = platform::Synchronize(raw, [&] { ++secondRuns; }) ? 1 : 0; });
    first.Start();
    // Waiting for the first entry before starting the second fixes the queue order: first's body,
    // then other's.
    WaitUntilQueued(1);
    other.Start();
    WaitUntilQueued(2);
    // The queue is served in order. The first body destroys window, so when the second entry's
    // turn comes its raw guard is gone and it is dropped.
    platform::ProcessPendingSynchronize();
    first.WaitFor();
    other.WaitFor();
    EXPECT_EQ(window, nullptr);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(secondRuns, 0);
}

TEST(Synchronize, ManyWorkersEveryBodyRunsOnceOnTheMainThread)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    // A plain int is enough because only hand-over bodies, all on the main thread, touch it.
    int counter = 0; // touched by hand-over bodies only, i.e. on the main thread
    std::atomic<int> offMain{0};
    std::vector<std::unique_ptr<PlayerThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(std::make_unique<PlayerThread>([&](PlayerThread &) {
            for (int i = 0; i < kEach; ++i)
                platform::Synchronize(nullptr, [&] {
                    if (!OnMainThread())
                        ++offMain;
                    ++counter;
                });
        }));
    }
    for (auto &t : threads)
        t->Start();
    for (auto &t : threads)
        t->WaitFor();
    // 4 threads times 200 hand-overs is 800 bodies, each run exactly once.
    EXPECT_EQ(counter, kThreads * kEach);
    EXPECT_EQ(offMain, 0);
}

TEST(Synchronize, DroppedHandOversReleaseTheirCallersWithoutRunning)
{
    std::atomic<int> ranBodies{0};
    std::atomic<int> falseResults{0};
    std::vector<std::unique_ptr<PlayerThread>> workers;
    for (int i = 0; i < 3; ++i) {
        workers.push_back(std::make_unique<PlayerThread>([&](PlayerThread &) {
            if (!platform::Synchronize(nullptr, [&] { ++ranBodies; }))
                ++falseResults;
        }));
        workers.back()->Start();
        // Each worker is queued before the next one starts, so all three are pending when the
        // queue is dropped.
        WaitUntilQueued(i + 1);
    }
    // Dropping releases every waiting worker with false and runs none of the bodies.
    platform::DropPendingSynchronize();
    for (auto &w : workers)
        w->WaitFor();
    EXPECT_EQ(ranBodies, 0);
    EXPECT_EQ(falseResults, 3);
    EXPECT_EQ(platform::PendingSynchronizeCount(), 0u);
    // Hand-overs work as before afterwards.
    PlayerThread later([&](PlayerThread &) { platform::Synchronize(nullptr, [&] { ++ranBodies; }); });
    later.Start();
    later.WaitFor();
    EXPECT_EQ(ranBodies, 1);
}

// Run only by the test below, in a process of its own: the program ends while a worker waits in
// a hand-over that the main thread will never run.
TEST(HandOverAtExit, DISABLED_ChildLeavesAWorkerWaiting)
{
    // The detached thread blocks in a hand-over, and the test body returns with it still waiting.
    // The process must still exit with status 0.
    std::thread([] { platform::Synchronize(nullptr, [] {}); }).detach();
    WaitUntilQueued(1);
}

// The child is started with posix_spawn: a QProcess start shares the parent's memory until exec,
// which ThreadSanitizer cannot follow.
TEST(HandOverAtExit, ProgramEndsWhileAWorkerWaitsForTheMainThread)
{
    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    const std::string out = testenv::makeDir("exit") + "/child.txt";
    // The child reruns this binary with only the disabled child test selected.
    std::vector<std::string> args = {self, "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=HandOverAtExit.DISABLED_ChildLeavesAWorkerWaiting"};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output goes to a file so that its gtest summary can be read afterwards.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    int status = 0;
    bool ended = false;
    // Polls for up to 30000 ms in 10 ms steps. A hung child is killed and reaped so that no
    // process is left behind.
    for (int waited = 0; waited < 30000 && !ended; waited += 10) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            QThread::msleep(10);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the program hung at its end";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The child's own gtest summary must report its single test as passed.
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

TEST(WaitServingHandOvers, TimesOutWhenTheConditionStaysFalse)
{
    // A condition that stays false returns false after about 30 ms. A condition that is already
    // true returns true even with 0 ms, so the condition is checked before the time limit.
    EXPECT_FALSE(platform::WaitServingHandOvers([] { return false; }, 30));
    EXPECT_TRUE(platform::WaitServingHandOvers([] { return true; }, 0));
}

// The close path of the player: the main thread terminates a thread that hands pictures over in
// a loop and waits for it; the thread is typically inside a hand-over at that moment.
TEST(PlayerThreadWaitFor, MainThreadWaitingOnAThreadInsideAHandOverFinishes)
{
    // 300 rounds vary the timing. Even rounds make sure the thread is blocked in a hand-over when
    // Terminate is called; odd rounds leave that moment open.
    for (int round = 0; round < 300; ++round) {
        std::atomic<int> handOvers{0};
        PlayerThread refresh([&](PlayerThread &self) {
            while (!self.Terminated())
                platform::Synchronize(nullptr, [&] { ++handOvers; });
        });
        refresh.Start();
        if (round % 2 == 0)
            WaitUntilQueued(1); // make sure it is blocked in a hand-over right now
        refresh.Terminate();
        // WaitFor on the main thread must serve the pending hand-over, or the thread could never
        // get back to its Terminated check.
        refresh.WaitFor();
        ASSERT_TRUE(refresh.Finished()) << "round " << round;
    }
}

// The same wait made from inside a hand-over body (the nested case: the main thread is already
// serving one thread's hand-over when it waits for another that is itself in a hand-over).
TEST(PlayerThreadWaitFor, WaitForInsideAHandOverFinishes)
{
    for (int round = 0; round < 300; ++round) {
        PlayerThread decoder([](PlayerThread &self) {
            while (!self.Terminated())
                platform::Synchronize(nullptr, [] {});
        });
        std::atomic<bool> closed{false};
        PlayerThread closer([&](PlayerThread &) {
            // This body runs on the main thread, so decoder.WaitFor here must serve decoder's
            // hand-overs while the main thread is already inside closer's hand-over.
            platform::Synchronize(nullptr, [&] {
                decoder.Terminate();
                decoder.WaitFor();
                closed = decoder.Finished();
            });
        });
        decoder.Start();
        closer.Start();
        closer.WaitFor();
        ASSERT_TRUE(closed) << "round " << round;
    }
}

TEST(PlayerThread, NeverStartedThreadIsCancelledWithoutHanging)
{
    struct Case {
        const char *name;
        void (*stop)(PlayerThread &);
    };
    // Three ways to stop a thread before Start. Each must return, and each must keep the body from
    // ever running.
    const Case cases[] = {
        {"WaitFor only", [](PlayerThread &t) { t.WaitFor(); }},
        {"Terminate then WaitFor", [](PlayerThread &t) { t.Terminate(); t.WaitFor(); }},
        {"Cancel", [](PlayerThread &t) { EXPECT_TRUE(t.Cancel()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> runs{0};
        PlayerThread thread([&](PlayerThread &) { ++runs; });
        c.stop(thread);
        // Start after a stop does nothing, so Started stays false.
        thread.Start(); // a cancelled thread never runs
        thread.WaitFor();
        EXPECT_EQ(runs, 0);
        EXPECT_FALSE(thread.Started());
    }
}

TEST(PlayerThread, DestroyingAnUnstartedThreadDoesNotRunIt)
{
    std::atomic<int> runs{0};
    {
        // Destroying the object without a Start neither runs the body nor blocks.
        PlayerThread thread([&](PlayerThread &) { ++runs; });
    }
    EXPECT_EQ(runs, 0);
}

TEST(PlayerThread, CancelAfterStartIsRefusedAndTheBodyRuns)
{
    std::atomic<int> runs{0};
    PlayerThread thread([&](PlayerThread &) { ++runs; });
    thread.Start();
    // Once started, Cancel returns false. A second Start does not run the body again.
    EXPECT_FALSE(thread.Cancel());
    thread.WaitFor();
    EXPECT_EQ(runs, 1);
    thread.Start(); // once only
    thread.WaitFor();
    EXPECT_EQ(runs, 1);
}

TEST(PlayerThread, ExceptionEndsThatThreadOnly)
{
    std::atomic<int> sibling{0};
    // The exception is kept as the thread's fatal exception and can be rethrown later. It does not
    // reach the other thread.
    PlayerThread failing([](PlayerThread &) { throw std::runtime_error("decoder broke"); });
    PlayerThread other([&](PlayerThread &self) {
        while (!self.Terminated()) {
            ++sibling;
            PlayerThread::Sleep(1);
        }
    });
    other.Start();
    failing.Start();
    failing.WaitFor();
    ASSERT_TRUE(failing.Finished());
    ASSERT_TRUE(failing.FatalException());
    try {
        std::rethrow_exception(failing.FatalException());
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "decoder broke");
    }
    const int before = sibling;
    // Waits for three more increments, which shows the sibling keeps running after the failing
    // thread has ended.
    while (sibling < before + 3)
        PlayerThread::Sleep(1); // the other thread keeps running
    EXPECT_FALSE(other.Finished());
    other.Terminate();
    other.WaitFor();
    EXPECT_TRUE(other.Finished());
}

TEST(PlayerThread, TerminatedFlagAndSelfWaitAndThreadId)
{
    std::atomic<bool> selfWaitThrew{false};
    std::atomic<bool> idMatches{false};
    PlayerThread thread([&](PlayerThread &self) {
        idMatches = self.ThreadID() == std::this_thread::get_id();
        try {
            // A thread waiting for itself gets a runtime_error instead of blocking forever.
            self.WaitFor();
        } catch (const std::runtime_error &) {
            selfWaitThrew = true;
        }
        while (!self.Terminated())
            PlayerThread::Sleep(1);
    });
    EXPECT_FALSE(thread.Terminated());
    thread.Start();
    // Terminate only sets the flag; the body sees it in its loop and returns.
    thread.Terminate();
    EXPECT_TRUE(thread.Terminated());
    thread.WaitFor();
    EXPECT_TRUE(selfWaitThrew);
    EXPECT_TRUE(idMatches);
}

TEST(PlayerThread, SeveralThreadsMayWaitForTheSameThread)
{
    PlayerThread target([](PlayerThread &self) {
        while (!self.Terminated())
            PlayerThread::Sleep(1);
    });
    target.Start();
    std::atomic<int> joined{0};
    PlayerThread w1([&](PlayerThread &) { target.WaitFor(); ++joined; });
    PlayerThread w2([&](PlayerThread &) { target.WaitFor(); ++joined; });
    w1.Start();
    w2.Start();
    // Gives w1 and w2 time to begin waiting before the target ends. The check at 804 holds whether
    // or not they were already waiting.
    PlayerThread::Sleep(5);
    target.Terminate();
    target.WaitFor();
    w1.WaitFor();
    w2.WaitFor();
    EXPECT_EQ(joined, 2);
}
