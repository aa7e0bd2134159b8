// The web engine as the program runs it: the graphics backend chosen before the first web view,
// one renderer process kept up for the text windows, a killed renderer replaced, and the word
// list's trie shared by the text windows.
#include <gtest/gtest.h>

#include "FormsTestSupport.h"
#include "HttpTestServer.h"

#include "forms/FormView.h"
#include "forms/WebBrowserEx.h"
#include "forms/WebEngine.h"

#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <csignal>

using fmx::TWebEngine;
using mv::TFormView;
using mv::TSignWordsManager;

namespace {

const QString kText = QStringLiteral("Hej! God morgen, jeg drikker kaffe.");
const QStringList kLinks{"file:///1001", "file:///1003", "file:///1009", "file:///1025"};

// Each test gets its own HTTP server that serves the word-list script, and a kernel made against
// it. SetUp calls UseFreshHome before SetWordList creates that kernel, so the kernel starts in the
// fresh home.
struct Fixture : testing::Test {
    testhttp::HttpServer server;
    std::shared_ptr<mv::IKernel> kernel;

    void SetUp() override
    {
        formstest::UseFreshHome("engine");
        SetWordList(formstest::SampleWords(), "Tue, 01 Dec 2026 10:00:00 GMT");
    }

    // Puts a new word-list script on the server with the given lastModified value, creates a new
    // kernel against the server, and blocks for up to 30 s until the kernel's word-list task
    // completes. Because this helper returns void, a failing ASSERT here ends only the helper: the
    // test is marked failed but its caller goes on.
    void SetWordList(const std::vector<std::pair<QString, QString>> &words, const char *lastModified)
    {
        server.setAnswer("/video/zor_video.js",
                         testhttp::Answer::Ok(formstest::WordListScript(words), lastModified));
        // The assignment drops this fixture's hold on the earlier kernel, so windows opened after
        // a SetWordList use the new one.
        kernel = mv::TKernel::Create(QString::fromStdString(server.baseUrl()));
        ASSERT_TRUE(kernel->GetSignWordsManager()->WaitForTaskCompleted(30000));
    }

    // A text window shown with text, its page loaded.
    std::unique_ptr<TFormView> Open(const QString &text)
    {
        // The window has no parent and is owned by the returned pointer. The checks are EXPECTs,
        // not ASSERTs, because gtest's ASSERT macros cannot be used in a function that returns a
        // value.
        auto view = std::make_unique<TFormView>(nullptr);
        view->SetServerUrl(QString::fromStdString(server.baseUrl()));
        view->Init(text, kernel);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        EXPECT_TRUE(formstest::WaitForBody(view->WebBrowser(), [](const QString &b) { return !b.isEmpty(); }));
        return view;
    }

    // renderProcessPid is 0 while the page has no running renderer, which is what the waits below
    // rely on.
    static qint64 RendererOf(TFormView &view) { return view.WebBrowser()->page()->renderProcessPid(); }
};

// The kept page of a warmed engine, owned by `owner`, with its renderer running.
qint64 WarmAndWait(QWidget &owner)
{
    // KeptPage exists as soon as Warm returns, but its renderer starts later, so the pid is polled
    // for up to 20 s. If it never starts, 0 is returned and the callers' ASSERT_GT stops the test.
    TWebEngine::Warm(&owner);
    EXPECT_NE(TWebEngine::KeptPage(), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([] { return TWebEngine::KeptRendererPid() > 0; }, 20000));
    return TWebEngine::KeptRendererPid();
}

} // namespace

TEST(WebEngine, TheGraphicsBackendIsChosenFromThePlatformsOpenGL)
{
    const TWebEngine::TGraphicsChoice choice = TWebEngine::GraphicsChoice();
    // The test environment (offscreen, no GPU) has no OpenGL or only a software one.
    EXPECT_TRUE(choice.Software) << choice.Reason.toStdString();
    EXPECT_TRUE(choice.Reason == "no OpenGL" || TWebEngine::IsSoftwareRenderer(choice.Reason))
        << choice.Reason.toStdString();
    EXPECT_EQ(QQuickWindow::sceneGraphBackend(), "software");
    // The flags are split on spaces, so ProcessFlag must be present as a whole word and not just
    // as part of another flag.
    EXPECT_TRUE(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").split(' ').contains(TWebEngine::ProcessFlag));

    struct Case {
        const char *renderer;
        bool software;
    };
    // The second hardware entry also contains "LLVM", the same text as the first software entry.
    // So IsSoftwareRenderer cannot decide on that word alone.
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"Google SwiftShader", true},
        {"GDI Generic", true},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
        {"NVIDIA GeForce GTX 1060/PCIe/SSE2", false},
        {"virgl", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TWebEngine::IsSoftwareRenderer(QString::fromLatin1(c.renderer)), c.software) << c.renderer;
}

TEST_F(Fixture, TwoTextWindowsInARowGetTheKeptRendererAndShareOneTrie)
{
    QWidget owner;
    const qint64 kept = WarmAndWait(owner);
    ASSERT_GT(kept, 0);
    // The build counter is static and earlier tests in the same process add to it, so only
    // differences from this starting value are checked.
    const std::uint64_t builds = TSignWordsManager::TrieBuildCount();
    // Each window is destroyed at the end of its iteration. The second window therefore opens
    // after the first has gone, and it must still find the renderer that the kept page holds.
    for (int window = 0; window < 2; ++window) {
        SCOPED_TRACE(window);
        auto view = Open(kText);
        EXPECT_EQ(formstest::LinkHrefs(view->WebBrowser()), kLinks);
        EXPECT_EQ(RendererOf(*view), kept);
    }
    EXPECT_EQ(TSignWordsManager::TrieBuildCount(), builds) << "the windows build no trie of their own";
    EXPECT_EQ(TWebEngine::KeptRendererPid(), kept) << "the renderer stays up between the windows";

    // A new word list: one new trie, and the next window links its words.
    SetWordList({{"1003", "God morgen"}, {"77", "drikker"}}, "Wed, 02 Dec 2026 10:00:00 GMT");
    // The new kernel built exactly one trie for the new list.
    EXPECT_EQ(TSignWordsManager::TrieBuildCount(), builds + 1);
    auto view = Open(kText);
    EXPECT_EQ(formstest::LinkHrefs(view->WebBrowser()), QStringList({"file:///1003", "file:///77"}));
    EXPECT_EQ(RendererOf(*view), kept);
    // Opening the window with the new list built no further trie.
    EXPECT_EQ(TSignWordsManager::TrieBuildCount(), builds + 1);
}

TEST_F(Fixture, AKilledRendererIsReplacedAndTheNextPageShows)
{
    QWidget owner;
    const qint64 first = WarmAndWait(owner);
    ASSERT_GT(first, 0);
    auto view = Open(kText);
    ASSERT_EQ(RendererOf(*view), first);

    // The spy is made before the kill so that the termination signal is recorded.
    QSignalSpy died(view->WebBrowser()->page(), &QWebEnginePage::renderProcessTerminated);
    ASSERT_EQ(::kill(pid_t(first), SIGKILL), 0);
    // The count is checked first because wait only returns for an emission that comes after it
    // starts.
    ASSERT_TRUE(died.count() > 0 || died.wait(20000));
    // The first argument of the first recorded emission is the termination status.
    EXPECT_EQ(died.first().first().value<QWebEnginePage::RenderProcessTerminationStatus>(),
              QWebEnginePage::KilledTerminationStatus);

    // The open window loads its page again, into a new renderer, and the kept page follows it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return RendererOf(*view) > 0 && RendererOf(*view) != first; }, 20000));
    const qint64 second = RendererOf(*view);
    EXPECT_TRUE(formstest::WaitForBody(view->WebBrowser(), [](const QString &b) { return b.contains("kaffe"); }));
    EXPECT_EQ(formstest::LinkHrefs(view->WebBrowser()), kLinks);
    EXPECT_TRUE(QTest::qWaitFor([&] { return TWebEngine::KeptRendererPid() == second; }, 20000));
    // Destroying the window leaves the kept page as the only holder of the second renderer before
    // the next window opens.
    view.reset();

    // The next window shows its page in that renderer.
    auto next = Open(kText);
    EXPECT_EQ(formstest::LinkHrefs(next->WebBrowser()), kLinks);
    EXPECT_EQ(RendererOf(*next), second);
}

TEST_F(Fixture, AKilledRendererWithoutAnOpenWindowStartsAgainWithTheNextPage)
{
    QWidget owner;
    const qint64 first = WarmAndWait(owner);
    ASSERT_GT(first, 0);
    // No text window is open here, so the spy watches the kept page itself.
    QSignalSpy died(TWebEngine::KeptPage()->page(), &QWebEnginePage::renderProcessTerminated);
    ASSERT_EQ(::kill(pid_t(first), SIGKILL), 0);
    ASSERT_TRUE(died.count() > 0 || died.wait(20000));
    // Right after the signal, no renderer is running: none is started until a page is loaded.
    EXPECT_EQ(TWebEngine::KeptRendererPid(), 0);

    auto view = Open(kText);
    EXPECT_EQ(formstest::LinkHrefs(view->WebBrowser()), kLinks);
    const qint64 second = RendererOf(*view);
    EXPECT_GT(second, 0);
    // The new window's page needed a new renderer process, so its pid must differ from the killed
    // one.
    EXPECT_NE(second, first);
    EXPECT_TRUE(QTest::qWaitFor([&] { return TWebEngine::KeptRendererPid() == second; }, 20000))
        << "the kept page moves to the new renderer";
}
