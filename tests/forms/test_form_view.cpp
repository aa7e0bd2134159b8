// The text window in the real headless web engine: the page and its links, the settings it
// applies and stores, the two font-size bars, layout, keys, insert text, and link clicks.
#include <gtest/gtest.h>

#include "FormsTestSupport.h"
#include "HttpTestServer.h"

#include "forms/FormVideo.h"
#include "forms/FormView.h"
#include "forms/Panel.h"
#include "forms/TrackBar.h"
#include "forms/WebBrowserEx.h"
#include "kernel/AppConfig.h"
#include "kernel/FileManager.h"
#include "matching/TextUtils.h"
#include "platform/Application.h"
#include "player/AVView.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QSignalSpy>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <limits>

using namespace std::chrono_literals;
using formstest::ModalWatcher;
using mv::TFormVideo;
using mv::TFormView;

namespace {

// The text covers several kinds of words: the same word in two cases (Hej and HEJ), a two-word
// entry (God morgen), a word that gets no link (Ukendt) and a CRLF line break.
const QString kText = QStringLiteral("Hej! God morgen, jeg drikker kaffe.\r\nUkendt minus og HEJ igen.");

// Each test gets a fresh home folder, a local HTTP server that serves the word-list script, and a
// kernel that records settings writes. A dialog watcher keeps each message box's text in shown and
// clicks Ok, so a modal box never blocks a test.
struct Fixture : testing::Test {
    testhttp::HttpServer server;
    std::shared_ptr<formstest::RecordingKernel> kernel;
    QStringList shown;
    // boxes is declared after shown, so shown exists before the watcher can fire and is destroyed
    // after it.
    std::unique_ptr<ModalWatcher> boxes = ModalWatcher::For<QMessageBox>([this](QMessageBox *box) {
        shown << box->text();
        box->button(QMessageBox::Ok)->click();
    });

    void SetUp() override
    {
        // With a fresh home, no settings file left by an earlier test is read, and the
        // file-existence check below starts from nothing.
        formstest::UseFreshHome("view");
        server.setAnswer("/video/zor_video.js",
                         testhttp::Answer::Ok(formstest::WordListScript(formstest::SampleWords()),
                                              "Tue, 01 Dec 2026 10:00:00 GMT"));
        // The kernel is built from the server's base url, so both the word list and every video
        // request go to this server.
        kernel = std::make_shared<formstest::RecordingKernel>(
            mv::TKernel::Create(QString::fromStdString(server.baseUrl())));
        // The word list arrives through a kernel task. Without this wait, a window could convert
        // the text before any word is known and show no links.
        ASSERT_TRUE(kernel->GetSignWordsManager()->WaitForTaskCompleted(30000));
        ASSERT_FALSE(kernel->GetSignWordsManager()->GetSignWords().isEmpty());
    }

    // Returns once the window is exposed and its web view has a body. The predicate accepts any
    // body, so it waits only for the first page, not for particular text.
    std::unique_ptr<TFormView> Open(const QString &text)
    {
        auto view = std::make_unique<TFormView>(nullptr);
        view->SetServerUrl(QString::fromStdString(server.baseUrl()));
        view->Init(text, kernel);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        EXPECT_TRUE(formstest::WaitForBody(view->WebBrowser(), [](const QString &) { return true; }));
        return view;
    }

    // The font size the page shown in the web view carries in its style.
    static QString PageFontSize(TFormView &view)
    {
        // The regex takes the text between ".txt {  font-size: " and the next semicolon. The || []
        // and || '' fallbacks give an empty string, not a script error, when there is no style
        // element or no match.
        return formstest::RunJs(view.WebBrowser(),
                                QStringLiteral("(document.querySelector('style').textContent.match("
                                               "/\\.txt \\{  font-size: ([^;]*);/) || [])[1] || ''"),
                                2000)
            .toString();
    }
};

// Adding the bool comparison counts each exact target match as 1 and every other request as 0.
std::size_t RequestsFor(const testhttp::HttpServer &server, const std::string &target)
{
    std::size_t n = 0;
    for (const auto &r : server.requests())
        n += r.target == target;
    return n;
}

} // namespace

TEST_F(Fixture, LinksCarryTheIdsOfKnownWordsWithANonZeroId)
{
    auto view = Open(kText);
    // The links follow the order of the text, and HEJ gets the same id as Hej, so words are
    // matched regardless of case.
    EXPECT_EQ(formstest::LinkHrefs(view->WebBrowser()),
              QStringList({"file:///1001", "file:///1003", "file:///1009", "file:///1025", "file:///-7",
                           "file:///1001"}));
    // The user's own case stays inside the links; the word with id 0 is no link.
    EXPECT_EQ(formstest::LinkTexts(view->WebBrowser()),
              QStringList({"Hej", "God morgen", "jeg", "kaffe", "minus", "HEJ"}));
    EXPECT_TRUE(formstest::WaitForBody(view->WebBrowser(), [](const QString &b) { return b.contains("Ukendt"); }));
    // The expected title ends in a space.
    EXPECT_EQ(view->windowTitle(), "Vis tekst ");
}

TEST_F(Fixture, StoredSettingsApplyOnlyWithinBoundsAndOpeningWritesNothing)
{
    // NaN compares false against every bound, so it checks that a stored value which is no number
    // at all is still rejected.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const QSize screen = QGuiApplication::primaryScreen()->size();
    struct Case {
        double font;
        mv::TSize size;
        float wideBar;
        QString page;
        QSize window;
    };
    // This is the size the window takes whenever the stored size is rejected.
    const QSize designed(718, 522);
    // Font bounds 10 and 500 are inclusive, while 9.99, 500.5 and NaN fall back to 100. Sizes of
    // 81x81 and the full screen are kept, but a side of 80, one pixel beyond the screen, or 0x0
    // gives the designed size. The page rounds ties to even: 100.5 gives 100%, 101.5 and 102.5
    // both give 102%. The wide bar keeps the fraction.
    const Case cases[] = {
        {10, {81, 81}, 10, "10%", {81, 81}},
        {500, {80, 600}, 500, "500%", designed},
        {9.99, {600, 80}, 100, "100%", designed},
        {500.5, {screen.width() + 1, 300}, 100, "100%", designed},
        {nan, {300, screen.height() + 1}, 100, "100%", designed},
        {100.5, {screen.width(), screen.height()}, 100.5f, "100%", screen},
        {101.5, {0, 0}, 101.5f, "102%", designed},
        {102.5, {400, 300}, 102.5f, "102%", {400, 300}},
        {150, {281, 200}, 150, "150%", {281, 200}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "font " << c.font << " size " << c.size.cx << "x" << c.size.cy);
        mv::TAppConfig config = kernel->Real().GetConfig();
        config.FontSizePercents = c.font;
        config.FormViewSize = c.size;
        kernel->ConfigOverride = config;
        // Clearing Writes makes the emptiness check below see only writes made while this window
        // opens.
        kernel->Writes.clear();
        auto view = Open(kText);
        EXPECT_EQ(view->tbTextSize->Value(), c.wideBar);
        EXPECT_EQ(view->tbTextSizeNarrow->Value(), 100.0f) << "the narrow bar keeps its designed value";
        EXPECT_EQ(PageFontSize(*view), c.page);
        EXPECT_EQ(view->size(), c.window);
        // Exactly one strip shows, by the width.
        EXPECT_EQ(view->PanelMain->isVisible(), c.window.width() > 280);
        EXPECT_EQ(view->PanelNarrowWidth->isVisible(), c.window.width() <= 280);
        // The pause gives any delayed store time to arrive before the check that none happened.
        QTest::qWait(200);
        EXPECT_TRUE(kernel->Writes.empty()) << "opening the window stores nothing";
        EXPECT_FALSE(QFileInfo::exists(formstest::SettingsFile()));
    }
}

// The stored 150 reaches only the wide bar at opening. The narrow bar starts at its designed 100,
// and the first change sets both bars to the same value.
TEST_F(Fixture, TheTwoBarsMoveTogetherAndEachChangeIsStoredOnce)
{
    mv::TAppConfig config = kernel->Real().GetConfig();
    config.FontSizePercents = 150;
    kernel->ConfigOverride = config;
    auto view = Open(kText);
    ASSERT_EQ(view->tbTextSize->Value(), 150.0f);
    ASSERT_EQ(view->tbTextSizeNarrow->Value(), 100.0f);

    struct Step {
        const char *what;
        std::function<void(TFormView &)> act;
        float expect;
        std::size_t writes; // settings writes so far
    };
    // End moves the wide bar to its maximum of 500, and Left lowers it by one step to 499.
    // Pressing the wide reset while already at 100 is no change, so writes stay at 4 and no page
    // loads.
    const Step steps[] = {
        {"narrow bar to 200", [](TFormView &v) { v.tbTextSizeNarrow->SetValue(200); }, 200, 1},
        {"wide bar to its end by keyboard",
         [](TFormView &v) {
             v.tbTextSize->setFocus();
             QTest::keyClick(v.tbTextSize, Qt::Key_End);
         },
         500, 2},
        {"wide bar one step down", [](TFormView &v) { QTest::keyClick(v.tbTextSize, Qt::Key_Left); }, 499, 3},
        {"narrow reset", [](TFormView &v) { v.btReset100Narrow->click(); }, 100, 4},
        {"wide reset at 100 changes nothing", [](TFormView &v) { v.btReset->click(); }, 100, 4},
        {"fractional value", [](TFormView &v) { v.tbTextSize->SetValue(101.5f); }, 101.5f, 5},
    };
    std::size_t writes = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        // The spy is created before the action, so a load that the action starts is not missed.
        QSignalSpy loads(view->WebBrowser(), &QWebEngineView::loadFinished);
        s.act(*view);
        // A change shows a new page (once); no change loads nothing.
        if (s.writes > writes)
            ASSERT_TRUE(loads.count() > 0 || loads.wait(20000));
        QTest::qWait(50);
        // After a short pause, there must be exactly one load per change and none when nothing
        // changed.
        EXPECT_EQ(loads.count(), s.writes > writes ? 1 : 0);
        writes = s.writes;
        EXPECT_EQ(view->tbTextSize->Value(), s.expect);
        EXPECT_EQ(view->tbTextSizeNarrow->Value(), s.expect);
        ASSERT_EQ(kernel->Writes.size(), s.writes);
        EXPECT_EQ(kernel->Writes.back().FontSizePercents, double(s.expect));
        // nearbyint uses the default ties-to-even rounding: 101.5 gives 102, so the labels and the
        // page show 102% while the bars and the stored value keep 101.5.
        const QString rounded = QString::number(qint64(std::nearbyint(s.expect)));
        EXPECT_EQ(view->lbFontSize->text(), rounded + "%");
        EXPECT_EQ(view->lbFontSizeNarrow->text(), rounded + "%");
        EXPECT_EQ(PageFontSize(*view), rounded + "%");
        // The file holds the value at once.
        const mv::TAppConfig onDisk = mv::TAppConfig::LoadSettings(kernel->Real().GetConfig().SettingsPath,
                                                                   QString());
        EXPECT_EQ(onDisk.FontSizePercents, double(s.expect));
    }
    // The page is rebuilt from the converted text: its links stay.
    EXPECT_EQ(formstest::LinkHrefs(view->WebBrowser()).size(), 6);
}

TEST_F(Fixture, ResizesStoreTheClientSizeAndSwitchTheStripAt280)
{
    auto view = Open(kText);
    struct Step {
        QSize size;
        bool wide;
        std::size_t writes;
    };
    // Widths of 281 and 280 switch between the strips, and each is stored. The sizes 10x300 and
    // 500x10 are not stored, and at 500x10 the strip is expected to stay narrow. 600x400 is stored
    // once, and repeating it writes nothing.
    const Step steps[] = {
        {{281, 300}, true, 1}, {{280, 300}, false, 2}, {{10, 300}, false, 2}, {{500, 10}, false, 2},
        {{600, 400}, true, 3}, {{600, 400}, true, 3},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << s.size.width() << "x" << s.size.height());
        view->resize(s.size);
        // The short wait lets the resize be handled before visibility and writes are checked.
        QTest::qWait(20);
        EXPECT_EQ(view->PanelMain->isVisible(), s.wide);
        EXPECT_EQ(view->PanelNarrowWidth->isVisible(), !s.wide);
        ASSERT_EQ(kernel->Writes.size(), s.writes);
    }
    const mv::TAppConfig onDisk = mv::TAppConfig::LoadSettings(kernel->Real().GetConfig().SettingsPath, QString());
    EXPECT_EQ(onDisk.FormViewSize.cx, 600);
    EXPECT_EQ(onDisk.FormViewSize.cy, 400);

    // A window opened with that size is exactly as large again, and stores nothing.
    kernel->Writes.clear();
    // The first window is destroyed before the second opens, so only the stored size carries over.
    view.reset();
    auto again = Open(kText);
    EXPECT_EQ(again->size(), QSize(600, 400));
    QTest::qWait(200);
    EXPECT_TRUE(kernel->Writes.empty());
}

TEST_F(Fixture, InsertTextReadsTheClipboardAndAnEmptyOneChangesNothing)
{
    auto view = Open(kText);
    // LastHtml is the page the window built last. Comparing it shows that an empty clipboard
    // leaves the page alone.
    const QString before = view->LastHtml();

    QGuiApplication::clipboard()->clear();
    view->btInsertText->click();
    QTest::qWait(100);
    EXPECT_EQ(view->LastHtml(), before);
    EXPECT_EQ(formstest::LinkHrefs(view->WebBrowser()).size(), 6);

    // Changing the font before inserting checks that the rebuilt page keeps the current font size.
    view->tbTextSize->SetValue(120);
    QGuiApplication::clipboard()->setText(QStringLiteral("Kaffe\nog øre"));
    // Button2 is expected to insert from the clipboard just like btInsertText.
    view->Button2->click();
    ASSERT_TRUE(formstest::WaitForBody(view->WebBrowser(), [](const QString &b) { return b.contains("øre"); }));
    // Only Kaffe and øre become links. The newline in the clipboard text does not break the
    // conversion.
    EXPECT_EQ(formstest::LinkHrefs(view->WebBrowser()), QStringList({"file:///1025", "file:///1047"}));
    EXPECT_EQ(PageFontSize(*view), "120%");
}

TEST_F(Fixture, EscDoesNotCloseAndEnterPressesNoButton)
{
    auto view = Open(kText);
    view->tbTextSize->SetValue(150);
    const std::size_t writes = kernel->Writes.size();
    for (QWidget *focus : {static_cast<QWidget *>(view->btReset), static_cast<QWidget *>(view->btInsertText),
                           static_cast<QWidget *>(view->WebBrowser())}) {
        SCOPED_TRACE(focus->objectName().toStdString());
        focus->setFocus();
        // The clipboard holds text, so a stray press of the insert button would change the page
        // and be caught.
        QGuiApplication::clipboard()->setText("ny tekst");
        const QString page = view->LastHtml();
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape})
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : view.get(), key);
        QTest::qWait(50);
        EXPECT_TRUE(view->isVisible());
        // Escape must not reject the window and Enter must not accept it, so result keeps its
        // opening value.
        EXPECT_EQ(view->result(), 0);
        EXPECT_EQ(view->tbTextSize->Value(), 150.0f);
        EXPECT_EQ(view->LastHtml(), page);
        EXPECT_EQ(kernel->Writes.size(), writes);
    }
}

TEST_F(Fixture, AClickOpensTheVideoWindowModallyAndThePageStays)
{
    // The static clip is built once and reused by both rounds.
    static const std::string clip = formstest::MakeClip({"--duration", "1", "--width", "160", "--height", "120"});
    server.setAnswer("/video/1003.mp4", testhttp::Answer::Ok(clip));
    auto view = Open(kText);
    const QString location = formstest::PageLocation(view->WebBrowser());

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The watcher runs while the video window is up. It records whether the window is modal,
        // on top and parented to this view, and whether a frame was drawn within 10 s.
        bool modal = false, played = false;
        auto videos = ModalWatcher::For<TFormVideo>([&](TFormVideo *w) {
            modal = w->isModal() && QApplication::activeModalWidget() == w && w->parentWidget() == view.get();
            played = QTest::qWaitFor([&] { return !w->AVView1->Bitmap().isNull(); }, 10000);
            // It closes by itself at the end of the clip.
        });
        ASSERT_TRUE(formstest::ClickLink(view->WebBrowser(), "file:///1003"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return videos->Seen() == 1; }, 10000));
        // VideoPending stays true until the video window's modal show returns, which happens when
        // the one-second clip ends.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->VideoPending(); }, 20000)) << "closes by itself";
        EXPECT_TRUE(modal);
        EXPECT_TRUE(played);
        EXPECT_TRUE(view->findChildren<TFormVideo *>().isEmpty()) << "freed when its modal show ends";
        // An unchanged location shows that the click never navigated the page.
        EXPECT_EQ(formstest::PageLocation(view->WebBrowser()), location);
        // In round two the count is still 1, so the clip plays from the cache.
        EXPECT_EQ(RequestsFor(server, "/video/1003.mp4"), 1u) << "the second click plays from the cache";
    }
    EXPECT_TRUE(shown.isEmpty()) << shown.join('|').toStdString();
}

TEST_F(Fixture, ADoubleClickOpensOneVideoWindow)
{
    static const std::string clip = formstest::MakeClip({"--duration", "0.5", "--width", "160", "--height", "120"});
    server.setAnswer("/video/1025.mp4", testhttp::Answer::Ok(clip));
    auto view = Open(kText);
    auto videos = ModalWatcher::For<TFormVideo>([](TFormVideo *) {});
    // Passing true makes ClickLink double-click.
    ASSERT_TRUE(formstest::ClickLink(view->WebBrowser(), "file:///1025", true));
    ASSERT_TRUE(QTest::qWaitFor([&] { return videos->Seen() == 1; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->VideoPending(); }, 20000));
    // The extra 1.5 s gives a second window time to appear if the double click had started two.
    QTest::qWait(1500);
    EXPECT_EQ(videos->Seen(), 1);
    EXPECT_EQ(RequestsFor(server, "/video/1025.mp4"), 1u);
}

TEST_F(Fixture, OnlyLinksThePageGeneratesOpenAVideoWindow)
{
    auto view = Open(kText);
    const auto &handler = view->WebBrowser()->OnCanNavigate();
    ASSERT_TRUE(handler);
    // The refused links are: a scheme in capitals, a web url, letters, eleven digits, an empty id,
    // values beyond 32 bits, a lone sign, a path, a query, percent escapes, an extra slash and
    // about:blank.
    const char *refused[] = {
        "FILE:///1001", "http://127.0.0.1/video/1001.mp4", "file:///abc", "file:///12345678901", "file:///",
        "file:///9999999999", "file:///2147483648",
        "file:///-", "file:///1001/../../x", "file:///1001?x=1", "file:///%31%30", "file:////1001", "about:blank",
    };
    for (const char *url : refused) {
        SCOPED_TRACE(url);
        bool allow = true;
        // The handler is called directly with allow set to true. Each refusal must set it to false
        // and leave no video pending.
        handler(view->WebBrowser(), QString::fromLatin1(url), allow);
        EXPECT_FALSE(allow);
        EXPECT_FALSE(view->VideoPending());
    }
    const char *accepted[] = {"file:///1001", "file:///-7", "file:///1234567890", "file:///-1234567890"};
    for (const char *url : accepted)
        EXPECT_TRUE(TFormView::IsWordId(QString::fromLatin1(url).mid(8))) << url;

    // A refused link clicked in the page loads nothing and opens nothing. (The engine itself
    // lower-cases a scheme written in capitals, so such a link reaches the handler as a page link.)
    formstest::RunJs(view->WebBrowser(),
                     QStringLiteral("document.body.insertAdjacentHTML('beforeend', '<p><a href=\"file:///abc\">abc</a> "
                                    "<a href=\"http://127.0.0.1:1/x\">web</a> <a href=\"file:///1001/x\">sti</a></p>')"));
    auto videos = ModalWatcher::For<TFormVideo>([](TFormVideo *w) { w->close(); });
    const QString location = formstest::PageLocation(view->WebBrowser());
    for (const char *href : {"file:///abc", "http://127.0.0.1:1/x", "file:///1001/x"})
        ASSERT_TRUE(formstest::ClickLink(view->WebBrowser(), QString::fromLatin1(href))) << href;
    QTest::qWait(500);
    EXPECT_EQ(videos->Seen(), 0);
    EXPECT_EQ(formstest::PageLocation(view->WebBrowser()), location);
    // A count of one means none of the clicked links fetched anything.
    EXPECT_EQ(server.requestCount(), 1u) << "only the word list was fetched";
}

// A word id passes the same check wherever it travels: the link handler, the video address
// and the temporary file name agree on every id (32-bit decimal, optional "-").
TEST_F(Fixture, OneWordIdCheckForLinksVideoAddressesAndFileNames)
{
    auto view = Open(kText);
    const auto &handler = view->WebBrowser()->OnCanNavigate();
    ASSERT_TRUE(handler);
    // A file manager in a temp folder lets the test check that temporary file names apply the same
    // id rule.
    mv::TFileManager files(QDir::tempPath() + QStringLiteral("/ids/"));
    auto videos = ModalWatcher::For<TFormVideo>([](TFormVideo *w) { w->close(); });
    struct Case
    {
        const char16_t *id;
        bool accepted;
    };
    // The int32 bounds are accepted. One past either bound is rejected, and so are a plus sign,
    // non-ASCII digits, a leading space and a lone minus.
    const Case cases[] = {
        {u"1001", true},
        {u"2147483647", true},
        {u"-2147483648", true},
        {u"9999999999", false}, // ten digits beyond 32 bits
        {u"2147483648", false},
        {u"-2147483649", false},
        {u"+1", false},
        {u"\uff11\uff12", false}, // full-width digits
        {u"\u0661", false},        // an Arabic-Indic digit
        {u" 1", false},
        {u"-", false},
    };
    int opened = 0;
    for (const Case &c : cases) {
        const QString id = QString::fromUtf16(c.id);
        SCOPED_TRACE(id.toStdString());
        bool allow = true;
        // allow is false even for accepted ids: the page never navigates, and an accepted id
        // starts a video window instead.
        handler(view->WebBrowser(), QStringLiteral("file:///") + id, allow);
        EXPECT_FALSE(allow);
        EXPECT_EQ(view->VideoPending(), c.accepted) << "link handler";
        if (c.accepted) {
            // For example, id 1001 maps to the server's /video/1001.mp4.
            EXPECT_EQ(view->VideoUrl(id), QString::fromStdString(server.url("/video/")) + id + ".mp4");
            EXPECT_NO_THROW(files.GetNewTempPath(id));
            ++opened;
            // Each window opens and is closed by the watcher before the next id, so at most one
            // video is pending.
            ASSERT_TRUE(QTest::qWaitFor([&] { return videos->Seen() == opened && !view->VideoPending(); }, 20000));
        } else {
            EXPECT_THROW(view->VideoUrl(id), std::runtime_error) << "video address";
            EXPECT_THROW(parts::TTextUtils::GetUrlByLocalUrl(id), std::runtime_error) << "video address";
            EXPECT_THROW(files.GetNewTempPath(id), std::runtime_error) << "file name";
        }
    }
}

// The font-size marker is the page's: a user's text that holds it shows it as it stands, at
// every font size.
TEST_F(Fixture, TheFontSizeMarkerInTheUsersTextStaysAsTyped)
{
    const QString marker = QString::fromLatin1(parts::TTextUtils::FontSizeMarker);
    const QString text = QStringLiteral("Hej ") + marker + QStringLiteral(" og kaffe");
    auto view = Open(text);
    ASSERT_TRUE(formstest::WaitForBody(view->WebBrowser(), [&](const QString &b) { return b.contains(text); }));
    // The page shows 100% even though the user's text contains the marker.
    EXPECT_EQ(PageFontSize(*view), "100%");
    view->tbTextSize->SetValue(150);
    ASSERT_TRUE(QTest::qWaitFor([&] { return PageFontSize(*view) == "150%"; }, 10000));
    EXPECT_TRUE(formstest::WaitForBody(view->WebBrowser(), [&](const QString &b) { return b.contains(text); }));
    // After the rebuild at 150, the marker appears once in the html, as the user's copy, so only
    // the style's place was filled.
    EXPECT_EQ(view->LastHtml().count(marker), 1) << "only the style's marker was filled in";
    // The marker and the words around it do not become links.
    EXPECT_EQ(formstest::LinkTexts(view->WebBrowser()), QStringList({"Hej", "kaffe"}));
}

TEST_F(Fixture, AnErrorInOpeningTheVideoWindowGoesToTheMessageBox)
{
    auto view = Open(kText);
    // Setting this error makes the recording kernel fail when the window asks for its file
    // manager. The error text is expected in the message box.
    kernel->FileManagerError = "no file manager here";
    ASSERT_TRUE(formstest::ClickLink(view->WebBrowser(), "file:///1001"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.isEmpty(); }, 10000));
    EXPECT_EQ(shown, QStringList{"no file manager here"});
    EXPECT_FALSE(view->VideoPending());
    EXPECT_TRUE(view->isVisible());
    // The window carries on: the next click opens a video window.
    kernel->FileManagerError.clear();
    server.setAnswer("/video/1001.mp4", testhttp::Answer::NotFound());
    auto videos = ModalWatcher::For<TFormVideo>([](TFormVideo *w) {
        (void)QTest::qWaitFor([&] { return QApplication::activeModalWidget() != w; }, 5000); // the 404 box
        formstest::PressEsc(w);
    });
    ASSERT_TRUE(formstest::ClickLink(view->WebBrowser(), "file:///1001"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return videos->Seen() == 1 && !view->VideoPending(); }, 20000));
    ASSERT_EQ(shown.size(), 2);
    // The second message begins with the HTTP status line of the 404 answer.
    EXPECT_TRUE(shown[1].startsWith("HTTP/1.1 404 Not Found ")) << shown[1].toStdString();
}
