// The clipboard reader: text unchanged, or "" for anything else.
#include <gtest/gtest.h>

#include "forms/Clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

#include <functional>

TEST(Clipboard, GetTextFromClipboard)
{
    struct Case {
        const char *name;
        std::function<void(QClipboard &)> fill;
        QString expected;
    };
    // Text cases must come back unchanged, including CR LF, tabs, non-ASCII and blanks; the empty,
    // image and HTML-only cases must each give "".
    const Case cases[] = {
        {"text with CR LF", [](QClipboard &c) { c.setText("Jeg hedder\r\nPer\r\n\r\nslut"); }, "Jeg hedder\r\nPer\r\n\r\nslut"},
        {"text with LF and tabs", [](QClipboard &c) { c.setText("a\n\tb\n"); }, "a\n\tb\n"},
        {"non-ASCII text", [](QClipboard &c) { c.setText(QString::fromUtf8("Ærø blåbær ✓")); }, QString::fromUtf8("Ærø blåbær ✓")},
        {"blanks only", [](QClipboard &c) { c.setText("  "); }, "  "},
        {"empty", [](QClipboard &c) { c.clear(); }, ""},
        {"image only",
         [](QClipboard &c) {
             QImage image(8, 8, QImage::Format_RGB32);
             image.fill(Qt::red);
             c.setImage(image);
         },
         ""},
        {"HTML without plain text",
         [](QClipboard &c) {
             // QClipboard::setMimeData takes ownership of the data, so this QMimeData is not
             // deleted here.
             auto *data = new QMimeData;
             data->setHtml("<b>fed</b>");
             c.setMimeData(data);
         },
         ""},
    };
    QClipboard *clipboard = QGuiApplication::clipboard();
    ASSERT_NE(clipboard, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Putting "previous" first means each fill must replace it; a reader that returned stale
        // text would fail the empty, image and HTML cases.
        clipboard->setText("previous");
        c.fill(*clipboard);
        EXPECT_EQ(parts::TClipboard::GetTextFromClipboard(), c.expected);
    }
}
