// The web-page video window and the page loader: the page as it is built (no escaping), shown
// in the real web engine, replaced by a second call.
#include <gtest/gtest.h>

#include "FormsTestSupport.h"

#include "forms/FormVideoWeb.h"
#include "forms/WebBrowserEx.h"
#include "forms/WebBrowserUtils.h"

#include <QTest>
#include <QWebEngineView>

using mv::TFormVideoWeb;

// The expected page is the fixed head, then the url exactly as passed, then the fixed tail. The
// empty url gives the head followed directly by the tail. The a"b<c>&d case shows that quotes,
// angle brackets and ampersands pass through unescaped.
TEST(FormVideoWeb, PageIsBuiltFromItsPiecesWithTheUrlAsItStands)
{
    // The head ends with the opening quote of the video element's src attribute, so the url lands
    // inside that attribute.
    const QString head = QStringLiteral(
        "<!DOCTYPE html><html>    <head>        <meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge\">    </head>"
        "    <body marginheight=\"0\" marginwidth=\"0\" leftmargin=\"0\" topmargin=\"0\" style=\"overflow-y: hidden\">"
        "Test        <video src=\"");
    // The tail begins with the quote that closes src.
    const QString tail = QStringLiteral(
        "\" autoplay>            Sorry, your browser does not support embedded videos        </video>    </body></html>");
    struct Case {
        QString url;
    };
    const Case cases[] = {{"http://127.0.0.1:8642/video/1001.mp4"}, {""}, {"a\"b<c>&d"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        EXPECT_EQ(TFormVideoWeb::VideoPage(c.url), head + c.url + tail);
    }
}

TEST(FormVideoWeb, ShowVideoShowsTheWindowAndASecondCallReplacesThePage)
{
    TFormVideoWeb window;
    EXPECT_EQ(window.windowTitle(), "Form1");
    EXPECT_EQ(window.size(), QSize(720, 600));
    // With an empty navigation handler, link clicks are left to the engine itself.
    EXPECT_FALSE(window.WebBrowser()->OnCanNavigate()) << "links in the page are followed";

    struct Step {
        QString url;
        QString src; // the video element's src attribute as the engine parsed it
    };
    const Step steps[] = {
        {"first.mp4", "first.mp4"},
        {"second.mp4", "second.mp4"},
        {"cut\"short.mp4", "cut"}, // a double quote ends the attribute early
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.url.toStdString());
        // Hiding the window first means the visibility check below proves that ShowVideo itself
        // shows the window on every call.
        window.hide();
        window.ShowVideo(s.url);
        EXPECT_TRUE(window.isVisible());
        // Finding "Test" in the body only shows that some page has loaded. The next wait polls
        // until that page is the new one.
        ASSERT_TRUE(formstest::WaitForBody(window.WebBrowser(), [](const QString &b) { return b.contains("Test"); }));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                // Without a video element, the fallback object returns null, so the poll keeps
                // waiting instead of failing in the script. For cut"short.mp4 the quote closes src
                // right after "cut".
                return formstest::RunJs(window.WebBrowser(),
                                        "(document.querySelector('video') || {getAttribute: () => null})"
                                        ".getAttribute('src')")
                           .toString()
                    == s.src;
            },
            10000));
        // A count of one shows that a second call replaced the page instead of adding a second
        // video to it.
        EXPECT_EQ(formstest::RunJs(window.WebBrowser(), "document.querySelectorAll('video').length").toInt(), 1);
    }
}

TEST(WebBrowserUtils, LoadsAPageIntoAnyWebView)
{
    fmx::TWebBrowserEx ours;
    QWebEngineView plain;
    // Both views are driven through the base class, which shows that the loader needs nothing
    // beyond a QWebEngineView.
    for (QWebEngineView *view : {static_cast<QWebEngineView *>(&ours), &plain}) {
        view->resize(300, 200);
        view->show();
        // The non-ASCII letters check that the text survives the load undamaged.
        parts::TWebBrowserUtils::loadHtmlFromMemory(view, QStringLiteral("<html><body><p id=\"x\">æøå</p></body></html>"));
        EXPECT_TRUE(formstest::WaitForBody(view, [](const QString &b) { return b.contains(QStringLiteral("æøå")); }));
    }
}
