// Message box, exception barrier, deferred calls and the quit policy, in a real QApplication.
#include <gtest/gtest.h>

#include "platform/Application.h"
#include "platform/MainThread.h"
#include "platform/PlayerThread.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include <unistd.h>

namespace {

bool OnMainThread()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Runs the application's main loop until something ends it; a safety timer ends it with 99.
int RunMainLoop(int safetyMs = 10000)
{
    QTimer safety;
    safety.setSingleShot(true);
    QObject::connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    safety.start(safetyMs);
    return QApplication::exec();
}

// Calls fn once with the first modal message box that appears.
struct OnBox {
    QTimer timer;

    explicit OnBox(std::function<void(QMessageBox *)> fn)
    {
        QObject::connect(&timer, &QTimer::timeout, [this, fn = std::move(fn)] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            timer.stop();
            fn(box);
        });
        timer.start(10);
    }
};

// Closes the first modal message box that appears, reporting its title, text and buttons.
struct BoxCloser {
    QString title, text;
    int buttons = -1;
    OnBox watch{[this](QMessageBox *box) {
        title = box->windowTitle();
        text = box->text();
        buttons = static_cast<int>(box->buttons().size());
        box->button(QMessageBox::Ok)->click();
    }};
};

class RefusingWindow : public QWidget {
protected:
    void closeEvent(QCloseEvent *e) override { e->ignore(); }
};

} // namespace

TEST(ShowMessage, RealBoxIsTitledOrvalenWithOneOkButton)
{
    BoxCloser closer;
    platform::ShowMessage(QStringLiteral("Der er ingen tekst\nanden linje"));
    EXPECT_EQ(closer.title, "Orvalen");
    EXPECT_EQ(closer.text, "Der er ingen tekst\nanden linje");
    EXPECT_EQ(closer.buttons, 1);
}

// A box handed over from a worker belongs to the modal window in front, also while the window
// system has not yet made that window the active one (a window manager does so a little later);
// over a window that stays on top it stays on top too, or it would open beneath it.
TEST(ShowMessage, TheBoxBelongsToTheModalWindowInFrontEvenBeforeItIsActive)
{
    QWidget below;
    below.show();
    QWidget front(&below, Qt::Dialog | Qt::WindowStaysOnTopHint);
    front.setWindowModality(Qt::ApplicationModal);
    front.show();
    QCoreApplication::processEvents();
    // As under a window manager that has not yet activated the new window.
    QApplication::setActiveWindow(&below);
    ASSERT_EQ(QApplication::activeModalWidget(), &front);
    ASSERT_NE(QApplication::activeWindow(), &front) << "the window in front is not active yet";

    QWidget *parent = nullptr;
    bool onTop = false;
    OnBox watch([&](QMessageBox *box) {
        parent = box->parentWidget();
        onTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        box->button(QMessageBox::Ok)->click();
    });
    platform::PlayerThread worker([](platform::PlayerThread &) { platform::ShowMessage("404"); });
    worker.Start();
    worker.WaitFor();
    EXPECT_EQ(parent, &front);
    EXPECT_TRUE(onTop);
}

// The window a box belongs to may go while the box is open (freed from the box's own event
// loop): the box goes with it, and ShowMessage returns without touching it again.
TEST(ShowMessage, ABoxWhoseWindowGoesEndsWithIt)
{
    auto *front = new QWidget(nullptr, Qt::Dialog);
    front->setWindowModality(Qt::ApplicationModal);
    front->show();
    QCoreApplication::processEvents();
    QPointer<QMessageBox> seen;
    OnBox watch([&](QMessageBox *box) {
        seen = box;
        delete front;
    });
    platform::ShowMessage("gone");
    EXPECT_TRUE(seen.isNull()) << "the box went with its window";
}

TEST(ShowMessage, CaptureTakesTheTextsAndWorkerCallsAreHandedOver)
{
    platform::ScopedMessageCapture capture;
    std::vector<bool> hookOnMain;
    platform::SetMessageHook([&](const QString &) { hookOnMain.push_back(OnMainThread()); });
    platform::ShowMessage("direct");
    platform::PlayerThread worker([](platform::PlayerThread &) { platform::ShowMessage("from a worker"); });
    worker.Start();
    worker.WaitFor();
    ASSERT_EQ(hookOnMain.size(), 2u);
    EXPECT_TRUE(hookOnMain[0]);
    EXPECT_TRUE(hookOnMain[1]);
    platform::SetMessageHook({});
}

// Once the program has begun to end nobody answers a box: the text goes to stderr at once, from
// the main thread and from a worker that the main thread does not serve.
TEST(ShowMessage, WhileTheProgramEndsTextsGoToStderrWithoutABox)
{
    BoxCloser closer;
    std::fflush(stderr);
    const int savedErr = ::dup(2);
    std::FILE *capture = std::tmpfile();
    ASSERT_NE(capture, nullptr);
    ::dup2(::fileno(capture), 2);
    platform::SetProgramEnding(true);
    platform::ShowMessage(QStringLiteral("fra hovedtråden"));
    // The main thread waits here without serving hand-overs.
    auto worker = std::async(std::launch::async, [] { platform::ShowMessage(QStringLiteral("fra en tråd")); });
    const bool workerReturned = worker.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    platform::SetProgramEnding(false);
    std::fflush(stderr);
    ::dup2(savedErr, 2);
    ::close(savedErr);
    EXPECT_TRUE(workerReturned) << "the worker waited for a box that nobody can answer";
    // (Had it waited, serve it now, so that the test still ends.)
    for (int i = 0; i < 1000 && worker.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::rewind(capture);
    char buf[512] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, capture);
    std::fclose(capture);
    EXPECT_EQ(std::string(buf, n), "Orvalen: fra hovedtråden\nOrvalen: fra en tråd\n");
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(closer.text.isEmpty()) << closer.text.toStdString();
}

TEST(ShowMessage, CaptureRestoresThePreviousHook)
{
    QStringList outer;
    platform::SetMessageHook([&](const QString &t) { outer << t; });
    {
        platform::ScopedMessageCapture capture;
        platform::ShowMessage("inner");
        EXPECT_EQ(capture.Messages(), QStringList{"inner"});
    }
    platform::ShowMessage("outer");
    EXPECT_EQ(outer, QStringList{"outer"});
    platform::SetMessageHook({});
}

TEST(HandleException, ShowsTheMessageOfEachKindOfError)
{
    struct Case {
        const char *name;
        std::function<void()> thrower;
        QString shown;
    };
    const std::vector<Case> cases = {
        {"runtime_error", [] { throw std::runtime_error("Failed to open the file: a.mp4"); }, "Failed to open the file: a.mp4"},
        {"logic_error", [] { throw std::logic_error("Ugyldig"); }, "Ugyldig"},
        {"UTF-8 text", [] { throw std::runtime_error("Ærø blåbær"); }, QString::fromUtf8("Ærø blåbær")},
        {"not a std::exception", [] { throw 42; }, "Unknown error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        platform::ScopedMessageCapture capture;
        EXPECT_FALSE(platform::RunGuarded(c.thrower));
        EXPECT_EQ(capture.Messages(), QStringList{c.shown});
    }
}

TEST(HandleException, NoErrorShowsNothingAndCompletedCallsReturnTrue)
{
    platform::ScopedMessageCapture capture;
    int ran = 0;
    EXPECT_TRUE(platform::RunGuarded([&] { ++ran; }));
    platform::HandleException(nullptr);
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(capture.Messages().isEmpty());
}

TEST(HandleException, AHookThatThrowsDoesNotEscapeTheBarrier)
{
    platform::SetMessageHook([](const QString &) { throw std::runtime_error("box broke"); });
    EXPECT_NO_THROW(platform::RunGuarded([] { throw std::runtime_error("first"); }));
    platform::SetMessageHook({});
}

TEST(Defer, RunsLaterFromTheEventLoopBehindTheBarrier)
{
    platform::ScopedMessageCapture capture;
    QObject owner;
    std::vector<int> order;
    platform::Defer(&owner, [&] { order.push_back(2); });
    platform::Defer(&owner, [&] { throw std::runtime_error("deferred failure"); });
    platform::Defer(&owner, [&] { order.push_back(3); });
    order.push_back(1);
    QCoreApplication::processEvents();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(capture.Messages(), QStringList{"deferred failure"});
}

TEST(Defer, IsDroppedWhenTheContextGoesFirst)
{
    int ran = 0;
    {
        QObject owner;
        platform::Defer(&owner, [&] { ++ran; });
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, 0);
    EXPECT_THROW(platform::Defer(nullptr, [] {}), std::runtime_error);
}

// The main loop ends exactly when the main window closes. Each case acts at 0 ms (from inside
// the loop), then at 300 ms notes that the loop still runs and closes the main window.
TEST(QuitPolicy, TheProgramEndsExactlyWhenTheMainWindowCloses)
{
    struct Case {
        const char *name;
        Qt::WindowFlags flags;
        bool refuseClose;
        // First step; returns true when it should have ended the loop.
        std::function<bool(QWidget &main)> act;
    };
    const std::vector<Case> cases = {
        {"tool-style main window closed", Qt::Tool, false, [](QWidget &m) { m.close(); return true; }},
        {"plain main window closed", Qt::Window, false, [](QWidget &m) { m.close(); return true; }},
        {"message box closed while the main window is hidden", Qt::Tool, false,
         [](QWidget &m) {
             m.hide();
             BoxCloser closer;
             platform::ShowMessage("hidden main window");
             return false;
         }},
        {"another window closed last", Qt::Tool, false,
         [](QWidget &m) {
             m.hide();
             QWidget other;
             other.show();
             other.close();
             QCoreApplication::processEvents();
             return false;
         }},
        {"main window refuses to close", Qt::Tool, true, [](QWidget &m) { m.close(); return false; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QWidget> main = c.refuseClose ? std::make_unique<RefusingWindow>()
                                                      : std::make_unique<QWidget>();
        main->setWindowFlags(c.flags);
        platform::InstallQuitPolicy(main.get());
        main->show();
        bool stillRunning = false;
        bool expectEnd = false;
        QTimer::singleShot(0, [&] { expectEnd = c.act(*main); });
        QTimer::singleShot(300, [&] {
            stillRunning = true;
            if (c.refuseClose)
                main.reset(); // a refusing window still ends the program when it goes
            else
                main->close();
        });
        EXPECT_EQ(RunMainLoop(), 0);
        EXPECT_EQ(stillRunning, !expectEnd);
    }
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
}

TEST(QuitPolicy, CustomQuitRunsOnceForCloseThenDestruction)
{
    int quits = 0;
    {
        QWidget main;
        platform::InstallQuitPolicy(&main, [&] { ++quits; });
        main.show();
        main.close();
        EXPECT_EQ(quits, 1);
        main.show();
        main.close();
        EXPECT_EQ(quits, 1);
    }
    EXPECT_EQ(quits, 1);
    EXPECT_THROW(platform::InstallQuitPolicy(nullptr), std::runtime_error);
}
