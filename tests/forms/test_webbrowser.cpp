// The web view with its navigation hook, in real headless WebEngine.
#include <gtest/gtest.h>

#include "forms/WebBrowserEx.h"
#include "platform/Application.h"
#include "TestEnv.h"

#include <QDialog>
#include <QEventLoop>
#include <QFile>
#include <QSignalSpy>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineHistory>
#include <QWebEngineSettings>
#include <QWidget>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

using fmx::TWebBrowserEx;

// AddressSanitizer: the engine library deletes one of its own objects through a base of another
// size when a page goes (inside libQt6WebEngineCore, below ~WebContentsAdapter). That check is
// turned off for this program; every other check stays on.
extern "C" const char *__asan_default_options()
{
    return "new_delete_type_mismatch=0";
}

namespace {

// Spins the event loop until `done()` or `ms` have passed; returns done().
bool WaitUntil(const std::function<bool()> &done, int ms = 15000)
{
    // Runs a local event loop, polls done every 5 ms and quits on success. A single-shot timer
    // quits after ms. done is checked before exec so that a condition that already holds returns
    // at once, and the final done() turns a time-out into false.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(5);
    // The timer has the loop as its context, so it cannot fire after this function has returned.
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    if (!done())
        loop.exec();
    return done();
}

// Runs the event loop for a fixed time, so that a late second hook call or a navigation can arrive
// before the test counts them.
void Pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Evaluates a script through the engine directly (independent of the control's own operations).
QVariant Js(TWebBrowserEx &wb, const QString &script)
{
    QVariant result;
    bool arrived = false;
    // runJavaScript answers through the event loop, so the result only arrives while WaitUntil
    // spins. An answer that never arrives leaves result as an invalid QVariant.
    wb.page()->runJavaScript(script, [&](const QVariant &v) {
        result = v;
        arrived = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return arrived; }, 10000)) << script.toStdString();
    return result;
}

// Loads a page from a string and waits until it has loaded.
void Load(TWebBrowserEx &wb, const QString &html)
{
    // The spy is made before the load so that a fast loadFinished is not missed. takeFirst removes
    // the emission that was checked, and its first argument is the success flag.
    QSignalSpy finished(wb.page(), &QWebEnginePage::loadFinished);
    wb.LoadFromStrings(html);
    ASSERT_TRUE(WaitUntil([&] { return !finished.isEmpty(); }, 30000));
    ASSERT_TRUE(finished.takeFirst().at(0).toBool());
}

struct Browser {
    // wb is made as a child of window, so it is deleted with the window when a Browser goes out of
    // scope.
    QWidget window;
    TWebBrowserEx *wb;
    Browser()
        : wb(new TWebBrowserEx(&window))
    {
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(wb);
        window.resize(500, 400);
        window.show();
    }
};

struct Click {
    // The arguments that each hook call received, kept so the test can check them once it has run.
    QObject *sender;
    QString url;
};

const QString kLinkPage = QStringLiteral(
    "<html><head><meta charset=\"utf-8\"></head><body>"
    "<p>Jeg <a id=\"w\" href=\"file:///123\">hedder</a> Ærø</p>"
    "<a id=\"f\" href=\"%1\">videre</a>"
    "</body></html>");

} // namespace

TEST(WebBrowserEx, RefusedClickOnAFileLinkReachesTheHandlerAndLeavesThePage)
{
    Browser b;
    std::vector<Click> clicks;
    // The hook records each call and refuses it. The later checks show that a refused link changes
    // neither the URL, the document's script state nor the history.
    b.wb->SetOnCanNavigate([&](QObject *sender, const QString &url, bool &allow) {
        EXPECT_TRUE(allow); // arrives true
        clicks.push_back({sender, url});
        allow = false;
    });
    Load(*b.wb, kLinkPage.arg("file:///456"));
    const QString before = Js(*b.wb, "location.href").toString();
    // A marker that only the current document has. If the page had been reloaded, reading it would
    // no longer give 7.
    Js(*b.wb, "window.marker = 7");
    const int historyBefore = b.wb->history()->count();

    Js(*b.wb, "document.getElementById('w').click()");
    ASSERT_TRUE(WaitUntil([&] { return !clicks.empty(); }));
    // Waits a little longer, so that a second hook call would show up in the size check.
    Pause(300);
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].url, "file:///123");
    EXPECT_EQ(clicks[0].sender, b.wb);
    EXPECT_EQ(Js(*b.wb, "location.href").toString(), before);
    EXPECT_EQ(Js(*b.wb, "window.marker").toInt(), 7); // same document, nothing reloaded
    EXPECT_EQ(b.wb->history()->count(), historyBefore);
}

// A click is followed unless the handler refuses it; the target is a real local page.
TEST(WebBrowserEx, ClickIsFollowedWithoutHandlerOrWhenAllowed)
{
    // The target is written to a real folder and closed by the end of this scope, so the file is
    // complete before any page links to it.
    const QString target = QString::fromStdString(testenv::makeDir("pages")) + "/target.html";
    {
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("<html><body><p id=\"t\">target</p></body></html>");
    }
    // Fully encoded, so that it compares as a string both with the URL the hook gets and with the
    // view's url().
    const QString targetUrl = QUrl::fromLocalFile(target).toString(QUrl::FullyEncoded);
    struct Case {
        const char *name;
        bool setHandler;
        bool allow;
    };
    const Case cases[] = {{"no handler", false, true}, {"handler allows", true, true}, {"handler refuses", true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Browser b;
        int asked = 0;
        if (c.setHandler)
            b.wb->SetOnCanNavigate([&](QObject *, const QString &url, bool &allow) {
                ++asked;
                EXPECT_EQ(url, targetUrl);
                allow = c.allow;
            });
        Load(*b.wb, kLinkPage.arg(targetUrl));
        const QString before = Js(*b.wb, "location.href").toString();
        Js(*b.wb, "document.getElementById('f').click()");
        if (c.allow) {
            // When the click is allowed, the test needs both the new URL and the target document's
            // element before it counts as followed.
            ASSERT_TRUE(WaitUntil([&] { return b.wb->url().toString(QUrl::FullyEncoded) == targetUrl; }));
            ASSERT_TRUE(WaitUntil([&] { return Js(*b.wb, "document.getElementById('t') !== null").toBool(); }));
        } else {
            // When the click is refused, the test waits for the hook and then pauses, so that a
            // navigation still under way would change location.href.
            ASSERT_TRUE(WaitUntil([&] { return asked > 0; }));
            Pause(300);
            EXPECT_EQ(Js(*b.wb, "location.href").toString(), before);
        }
        // Without a handler nobody is asked; with one, each single click asks exactly once.
        EXPECT_EQ(asked, c.setHandler ? 1 : 0);
    }
}

TEST(WebBrowserEx, LoadsReloadsHistoryAndFormPostsAreNeverAsked)
{
    Browser b;
    int asked = 0;
    // The handler only counts and leaves allow unchanged, so everything below may go ahead.
    b.wb->SetOnCanNavigate([&](QObject *, const QString &, bool &) { ++asked; });
    Load(*b.wb, "<html><body><p id=\"a\">one</p></body></html>");
    Load(*b.wb,
         "<html><body><form id=\"form\" method=\"post\" action=\"file:///789\">"
         "<input name=\"q\" value=\"1\"><button id=\"send\" type=\"submit\">send</button></form></body></html>");
    EXPECT_EQ(Js(*b.wb, "document.getElementById('send') !== null").toBool(), true);

    QSignalSpy finished(b.wb->page(), &QWebEnginePage::loadFinished);
    // A reload must serve the same string page again without asking the hook.
    b.wb->reload();
    ASSERT_TRUE(WaitUntil([&] { return !finished.isEmpty(); }));
    EXPECT_TRUE(Js(*b.wb, "document.getElementById('send') !== null").toBool()); // reload served again

    finished.clear();
    // Submitting the POST form still ends in loadFinished, but the hook is not asked for it.
    Js(*b.wb, "document.getElementById('send').click()");
    ASSERT_TRUE(WaitUntil([&] { return !finished.isEmpty(); }));

    // A link that opens a new window passes without asking (no window is made for it here).
    Load(*b.wb, "<html><body><a id=\"n\" target=\"_blank\" href=\"file:///321\">new</a></body></html>");
    Js(*b.wb, "document.getElementById('n').click()");
    Pause(300);

    finished.clear();
    // Going back through the history is not asked either; the short pause lets any late hook call
    // arrive before the final count.
    b.wb->back();
    ASSERT_TRUE(WaitUntil([&] { return !finished.isEmpty(); }));
    Pause(200);
    EXPECT_EQ(asked, 0);
}

TEST(WebBrowserEx, AThreeMegabytePageShowsItsLastParagraph)
{
    Browser b;
    QString html = "<html><head><meta charset=\"utf-8\"></head><body>";
    int i = 0;
    // QString::size counts UTF-16 units. The loop stops at 3 Mi units, and the letters æ and å
    // take two bytes each in UTF-8, so the encoded page is larger still, as the next line
    // confirms.
    while (html.size() < 3 * 1024 * 1024)
        html += QStringLiteral("<p>Afsnit %1: hun læser en tekst med tegn</p>\n").arg(i++);
    html += "<p id=\"last\">Sidste afsnit ÆØÅ æøå</p></body></html>";
    ASSERT_GT(html.toUtf8().size(), 3 * 1024 * 1024);
    Load(*b.wb, html);
    EXPECT_EQ(b.wb->GetTagValue("last", "textContent"), QString::fromUtf8("Sidste afsnit ÆØÅ æøå"));
    // i is the number of numbered paragraphs; the extra one is the "last" paragraph.
    EXPECT_EQ(Js(*b.wb, "document.getElementsByTagName('p').length").toInt(), i + 1);
}

// With a base URL the engine's own string loading is used: a page it would show blank is refused;
// one just inside its limit shows to the end.
TEST(WebBrowserEx, PagesWithABaseUrlShowOrAreRefusedNeverBlank)
{
    const QString head = "<html><body><a id=\"r\" href=\"rel.html\">r</a><p>";
    const QString tail = "</p><p id=\"last\">ende</p></body></html>";
    // The length of the data: URL that the engine's string loading would get: the prefix plus the
    // page's UTF-8 bytes, percent-encoded.
    const auto encodedSize = [&](const QString &body) {
        return QByteArray("data:text/html;charset=UTF-8,").size()
               + (head + body + tail).toUtf8().toPercentEncoding().size();
    };
    const qsizetype limit = 2 * 1024 * 1024;
    // Each 'x' stays one byte when percent-encoded. So with this body the whole URL is limit − 10
    // bytes, just below 2 MiB.
    const QString fitting(limit - encodedSize(QString()) - 10, QLatin1Char('x'));
    struct Case {
        const char *name;
        QString body;
        bool shows;
    };
    const Case cases[] = {
        {"small", "tekst", true},
        {"just inside the limit", fitting, true},
        {"3 MB of plain letters", QString(3 * 1024 * 1024, QLatin1Char('x')), false},
        {"800 KB that triples when encoded", QString(800 * 1024, QLatin1Char('<')), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // FitsInlineLoading must agree with what LoadFromStrings then does with the same page.
        EXPECT_EQ(TWebBrowserEx::FitsInlineLoading((head + c.body + tail).toUtf8()), c.shows);
        Browser b;
        if (!c.shows) {
            // A page that does not fit is refused by an exception before anything is loaded,
            // instead of showing a blank view.
            EXPECT_THROW(b.wb->LoadFromStrings(head + c.body + tail, "file:///base/"), std::runtime_error);
            continue;
        }
        QSignalSpy finished(b.wb->page(), &QWebEnginePage::loadFinished);
        b.wb->LoadFromStrings(head + c.body + tail, "file:///base/");
        ASSERT_TRUE(WaitUntil([&] { return !finished.isEmpty(); }, 30000));
        EXPECT_TRUE(finished.takeFirst().at(0).toBool());
        // The relative href resolves against the given base, which shows that the base URL took
        // effect.
        EXPECT_EQ(Js(*b.wb, "document.getElementById('r').href").toString(), "file:///base/rel.html");
        EXPECT_EQ(Js(*b.wb, "document.getElementById('last').textContent").toString(), "ende");
    }
}

TEST(WebBrowserEx, AThrowingHandlerIsReportedAndTheProgramGoesOn)
{
    // Collects the messages the program reports, so the test can see how the exception was
    // reported.
    platform::ScopedMessageCapture capture;
    Browser b;
    bool throwNext = true;
    std::vector<QString> urls;
    b.wb->SetOnCanNavigate([&](QObject *, const QString &url, bool &allow) {
        urls.push_back(url);
        // allow is set to false before the throw, and the test then checks that the page is still
        // the same one.
        allow = false;
        if (throwNext)
            throw std::runtime_error("handler broke");
    });
    Load(*b.wb, kLinkPage.arg("file:///456"));
    const QString before = Js(*b.wb, "location.href").toString();

    Js(*b.wb, "document.getElementById('w').click()");
    ASSERT_TRUE(WaitUntil([&] { return !capture.Messages().isEmpty(); }));
    // Exactly one message is reported, and it is the exception's text.
    EXPECT_EQ(capture.Messages(), QStringList{"handler broke"});
    EXPECT_EQ(Js(*b.wb, "location.href").toString(), before);

    throwNext = false;
    Js(*b.wb, "document.getElementById('f').click()");
    ASSERT_TRUE(WaitUntil([&] { return urls.size() == 2; }));
    EXPECT_EQ(urls[1], "file:///456");
    // The second call did not throw, so the message count stays at one.
    EXPECT_EQ(capture.Messages().size(), 1);
}

// The way to open a window for a click: answer at once, open it from the event loop. Inside
// that (modal) window the web view still answers scripts.
TEST(WebBrowserEx, DeferredWorkRunsAfterTheHookAndTheViewStaysAlive)
{
    Browser b;
    bool inHook = false;
    bool ranInsideHook = true;
    QString valueInModal;
    b.wb->SetOnCanNavigate([&](QObject *, const QString &url, bool &allow) {
        inHook = true;
        allow = false;
        // Defer runs its work later from the event loop. ranInsideHook records whether the hook
        // was still running at that point, and the test expects false.
        b.wb->Defer([&] {
            ranInsideHook = inHook;
            QDialog modal(&b.window);
            // This runs inside the dialog's own modal loop. There GetTagValue must still get its
            // answer from the page before the dialog is accepted.
            QTimer::singleShot(0, &modal, [&] {
                valueInModal = b.wb->GetTagValue("w", "textContent");
                modal.accept();
            });
            modal.exec();
        });
        inHook = false;
    });
    Load(*b.wb, kLinkPage.arg("file:///456"));
    Js(*b.wb, "document.getElementById('w').click()");
    ASSERT_TRUE(WaitUntil([&] { return !valueInModal.isEmpty(); }));
    EXPECT_FALSE(ranInsideHook);
    EXPECT_EQ(valueInModal, "hedder");
}

TEST(WebBrowserEx, CallJSFormsTheScript)
{
    struct Case {
        const char *name;
        QStringList params;
        QString script;
    };
    const Case cases[] = {
        {"no parameters", {}, "f();"},
        {"two parameters", {"1", "2"}, "f(1,2);"},
        {"one empty parameter", {""}, "f();"},
        {"expressions as they are", {"'a b'", "x+1"}, "f('a b',x+1);"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The parameters are joined by commas and placed as they are, without quoting. A single
        // empty parameter gives the same "f();" as none.
        EXPECT_EQ(TWebBrowserEx::CallJSScript("f", c.params), c.script);
    }
}

TEST(WebBrowserEx, CallJSAndEvaluateRunInThePage)
{
    Browser b;
    Load(*b.wb,
         "<html><body><script>var calls = []; function f() { calls.push(Array.from(arguments).join('|')); }"
         "</script></body></html>");
    b.wb->CallJS("f");
    b.wb->CallJS("f", {"1", "2"});
    b.wb->CallJS("f", {""});
    b.wb->EvaluateJavaScript("f('x')");
    ASSERT_TRUE(WaitUntil([&] { return Js(*b.wb, "calls.length").toInt() == 4; }));
    // Each call adds its arguments joined by "|". The two calls without arguments add empty
    // strings, which gives the empty parts between the semicolons.
    EXPECT_EQ(Js(*b.wb, "calls.join(';')").toString(), ";1|2;;x");
}

TEST(WebBrowserEx, GetTagValueAndHTMLSource)
{
    Browser b;
    Load(*b.wb, "<html><head><meta charset=\"utf-8\"></head><body><input id=\"name\" value=\"Ærø\">"
                "<p id=\"n\" data-k=\"5\">t</p></body></html>");
    struct Case {
        const char *tag, *value;
        QString expected;
    };
    // The value is a property path such as dataset.k, and numbers come back as text. An undefined
    // property and a missing element both give an empty string.
    const Case cases[] = {
        {"name", "value", QString::fromUtf8("Ærø")},
        {"n", "dataset.k", "5"},
        {"n", "childElementCount", "0"},
        {"n", "noSuchProperty", ""},
        {"missing", "value", ""}, // the script fails: no value
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag + std::string(".") + c.value);
        EXPECT_EQ(b.wb->GetTagValue(c.tag, c.value), c.expected);
    }
    const QString html = b.wb->HTMLSource();
    EXPECT_TRUE(html.startsWith("<html>")) << html.left(40).toStdString();
    EXPECT_TRUE(html.contains("data-k=\"5\""));
    EXPECT_TRUE(html.endsWith("</html>"));
}

TEST(WebBrowserEx, ValueReadsTimeOutWhenThePageIsBusy)
{
    Browser b;
    Load(*b.wb, "<html><body><p id=\"n\">t</p></body></html>");
    b.wb->SetScriptTimeout(200);
    // The script keeps the page's script thread busy for 1.5 s, longer than the 200 ms time-out,
    // so the read that follows times out.
    b.wb->EvaluateJavaScript("const until = Date.now() + 1500; while (Date.now() < until) {}");
    try {
        b.wb->GetTagValue("n", "textContent");
        FAIL() << "no time-out";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "GetTagValue: the page did not answer within 200 ms");
    }
    b.wb->SetScriptTimeout(10000);
    // With the longer time-out, the same read gets its answer once the busy script has ended.
    EXPECT_EQ(b.wb->GetTagValue("n", "textContent"), "t");
}

TEST(WebBrowserEx, ValueReadsWithScriptsOffAreNotSupported)
{
    Browser b;
    // Scripts are turned off before loading, so both value reads throw. HTMLSource's message names
    // GetHTML, not HTMLSource.
    b.wb->page()->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
    Load(*b.wb, "<html><body><p id=\"n\">t</p></body></html>");
    struct Case {
        const char *name;
        std::function<void()> call;
        const char *message;
    };
    const Case cases[] = {
        {"GetTagValue", [&] { b.wb->GetTagValue("n", "textContent"); }, "GetTagValue method is not supported on this platform."},
        {"HTMLSource", [&] { b.wb->HTMLSource(); }, "GetHTML method is not supported on this platform."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// The view is an ordinary child: it follows its parent's layout and leaves the parent's own
// handling of resizes alone.
TEST(WebBrowserEx, ParentKeepsItsOwnResizeHandling)
{
    struct Panel : QWidget {
        int resizes = 0;
        // Counts the resize events the panel itself receives, to show that the child view does not
        // take them away.
        void resizeEvent(QResizeEvent *) override { ++resizes; }
    };
    Panel panel;
    auto *layout = new QVBoxLayout(&panel);
    // With no margins, the view fills the whole panel, which lets the waits compare its size with
    // the panel's.
    layout->setContentsMargins(0, 0, 0, 0);
    auto *wb = new TWebBrowserEx(&panel);
    layout->addWidget(wb);
    panel.resize(300, 200);
    panel.show();
    ASSERT_TRUE(WaitUntil([&] { return wb->size() == QSize(300, 200); }));
    const int before = panel.resizes;
    panel.resize(420, 260);
    ASSERT_TRUE(WaitUntil([&] { return wb->size() == QSize(420, 260); }));
    EXPECT_GT(panel.resizes, before);
}
