// Text to page: golden pages, link choice among overlapping matches, escapes, line breaks,
// custom link builders and the video address.
#include "MatchingTestUtil.h"
#include "matching/AhoCorasick.h"
#include "matching/TextUtils.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QUrl>

#include <climits>
#include <span>
#include <stdexcept>

using parts::TTextUtils;
using parts::TTrie;

namespace {

// The head and tail a page gets when addMetaAndBody is set.
const QString kPrefix = QStringLiteral(
    "<head> <meta charset=\"utf-8\"><span class=\"txt\"><style>.wh {  background-color: yellow; }.txt {  "
    "font-size: $$MIRVO_FONT_SIZE$$%; font-family: Verdana, Arial, Helvetica, sans-serif;}</style></head><body>");
const QString kSuffix = QStringLiteral("</span></body>");

// The default link markup for an id and the shown text.
QString link(int id, const QString &text)
{
    return QStringLiteral("<a href=\"file:///%1\" class=\"wh\">%2</a>").arg(id).arg(text);
}

struct Word
{
    QString text;
    int id;
};

// Keys are lowered and matched regardless of case; Build runs once after every Add.
std::unique_ptr<TTrie> trieOf(const std::vector<Word> &words)
{
    auto trie = std::make_unique<TTrie>(true, true);
    for (const auto &w : words)
        trie->Add(w.text, w.id);
    trie->Build();
    return trie;
}

// Holds "d" to test a one-letter word next to escapes and "e-mail" to test dashes.
const std::vector<Word> kDanish = {
    {QStringLiteral("ligegyldige"), 1}, {QStringLiteral("åben"), 2}, {QStringLiteral("åben dialog"), 3},
    {QStringLiteral("dialog"), 4}, {QStringLiteral("e-mail"), 7}, {QStringLiteral("d"), 5},
};

// The known words of the debug sample text.
const std::vector<Word> kSample = {
    {QStringLiteral("ligegyldige"), 1}, {QStringLiteral("åben"), 2}, {QStringLiteral("åben dialog"), 3}};

} // namespace

// The link keeps the text's own case; an empty text gives the bare head and tail, or nothing
// without them; an LF becomes <br/> inside the page.
TEST(TextUtilsPage, LiteralLinkAndPageForm)
{
    const auto trie = trieOf({{QStringLiteral("Åben"), 42}});
    EXPECT_EQ(TTextUtils::ConvertToHtml(QStringLiteral("Åben"), *trie, false),
              QStringLiteral("<a href=\"file:///42\" class=\"wh\">Åben</a>"));
    EXPECT_EQ(TTextUtils::ConvertToHtml(QString(), *trie, true), kPrefix + kSuffix);
    EXPECT_EQ(TTextUtils::ConvertToHtml(QString(), *trie, false), QString());
    EXPECT_EQ(TTextUtils::ConvertToHtml(QStringLiteral("Åben\n"), *trie, true), kPrefix + link(42, QStringLiteral("Åben")) + QStringLiteral("<br/>") + kSuffix);
    // The head's font-size placeholder is the same text as FontSizeMarker.
    EXPECT_EQ(QString::fromUtf8(TTextUtils::FontSizeMarker), QStringLiteral("$$MIRVO_FONT_SIZE$$"));
}

struct PageCase
{
    const char *name;
    std::vector<Word> words;
    QString text;
    QString expected;
};

// Each case's text converted with a trie of its words gives its body.
static void expectBodies(std::span<const PageCase> cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto trie = trieOf(c.words);
        EXPECT_EQ(TTextUtils::ConvertToHtml(c.text, *trie, false), c.expected);
    }
}

TEST(TextUtilsPage, GoldenBodies)
{
    // In "R&D" the escaped text is "R&amp;D", whose ";" is a splitter, so "D" is a whole word.
    // Across a no-break space the phrase is found but its slice differs from the key, so each word
    // is linked alone. CR LF and LF become <br/>, a lone CR stays. "2" is no splitter, so "åben2"
    // stays plain. Ids print in full, INT_MIN included.
    const PageCase cases[] = {
        {"sample text: the phrase wins at an equal start", kSample, TTextUtils::GetTextFromClipboard_DEBUG(),
         QStringLiteral("There are some known words: 1) ") + link(1, QStringLiteral("ligegyldige")) + QStringLiteral(" 2) ")
             + link(2, QStringLiteral("åben")) + QStringLiteral(" 3) ") + link(3, QStringLiteral("åben dialog"))},
        {"case kept inside the link", kSample, QStringLiteral("Åben og ÅBEN DIALOG"),
         link(2, QStringLiteral("Åben")) + QStringLiteral(" og ") + link(3, QStringLiteral("ÅBEN DIALOG"))},
        {"escapes", {}, QStringLiteral("a < b & c > \"d\""), QStringLiteral("a &lt; b &amp; c &gt; \"d\"")},
        {"word after an ampersand", kDanish, QStringLiteral("R&D"), QStringLiteral("R&amp;") + link(5, QStringLiteral("D"))},
        {"word between angle brackets", kDanish, QStringLiteral("a<d>c"),
         QStringLiteral("a&lt;") + link(5, QStringLiteral("d")) + QStringLiteral("&gt;c")},
        {"line breaks", {}, QStringLiteral("one\r\ntwo\nthree\rfour"), QStringLiteral("one<br/>two<br/>three\rfour")},
        {"CR before CR LF, CR LF LF", {}, QStringLiteral("a\r\r\nb\r\n\nc\r"), QStringLiteral("a\r<br/>b<br/><br/>c\r")},
        {"lone CR before a link", kDanish, QStringLiteral("x\rd\r\nd"),
         QStringLiteral("x\r") + link(5, QStringLiteral("d")) + QStringLiteral("<br/>") + link(5, QStringLiteral("d"))},
        {"phrase across a no-break space stays plain", kDanish, QStringLiteral("åben\u00A0dialog"),
         link(2, QStringLiteral("åben")) + QStringLiteral("\u00A0") + link(4, QStringLiteral("dialog"))},
        {"phrase across a line feed stays plain",
         {{QStringLiteral("åben"), 2}, {QStringLiteral("åben dialog"), 3}},
         QStringLiteral("åben\ndialog"),
         link(2, QStringLiteral("åben")) + QStringLiteral("<br/>dialog")},
        {"hyphen key linked only across the hyphen-minus", kDanish, QStringLiteral("e-mail e\u2013mail"),
         link(7, QStringLiteral("e-mail")) + QStringLiteral(" e\u2013mail")},
        {"touching matches are both linked",
         {{QStringLiteral("a)"), 1}, {QStringLiteral("(b"), 2}},
         QStringLiteral("a)(b"),
         link(1, QStringLiteral("a)")) + link(2, QStringLiteral("(b"))},
        {"word inside a longer word is not linked", kDanish, QStringLiteral("åbenbar genåben åben2"),
         QStringLiteral("åbenbar genåben åben2")},
        {"negative and extreme ids",
         {{QStringLiteral("minus"), -5}, {QStringLiteral("low"), INT_MIN}, {QStringLiteral("high"), INT_MAX}},
         QStringLiteral("minus low high"),
         QStringLiteral("<a href=\"file:///-5\" class=\"wh\">minus</a> <a href=\"file:///-2147483648\" class=\"wh\">low</a> "
                        "<a href=\"file:///2147483647\" class=\"wh\">high</a>")},
        {"text beyond the BMP", kDanish, QStringLiteral("\U0001F600 åben \U0001F600"),
         QStringLiteral("\U0001F600 ") + link(2, QStringLiteral("åben")) + QStringLiteral(" \U0001F600")},
        {"punctuation beyond the BMP is a word boundary", {{QStringLiteral("hus"), 9}},
         QStringLiteral("hus\U00010100hus"),
         link(9, QStringLiteral("hus")) + QStringLiteral("\U00010100") + link(9, QStringLiteral("hus"))},
    };
    expectBodies(cases);
}

// Where matches overlap, the links are chosen from the start of the text: at each start the
// longest match whose text equals its key, and nothing that starts inside a link.
TEST(TextUtilsPage, LongestMatchFromTheLeftIsLinked)
{
    // "ked af det" covers the first "det", which starts inside a link and is skipped, while the
    // later "det" is linked. In "R&D team" with a no-break space the phrase fails on that space,
    // so "r&d", found in the user's text, is linked and shown escaped as "R&amp;D".
    const PageCase cases[] = {
        {"a phrase wins over the words it is made of",
         {{QStringLiteral("åben"), 2}, {QStringLiteral("dialog"), 4}, {QStringLiteral("åben dialog"), 3}},
         QStringLiteral("Åben dialog"), link(3, QStringLiteral("Åben dialog"))},
        {"a phrase whose first word is not a key but a later one is",
         {{QStringLiteral("ked af det"), 1034}, {QStringLiteral("det"), 9}},
         QStringLiteral("Jeg er ked af det, og det er godt."),
         QStringLiteral("Jeg er ") + link(1034, QStringLiteral("ked af det")) + QStringLiteral(", og ")
             + link(9, QStringLiteral("det")) + QStringLiteral(" er godt.")},
        {"overlapping phrases: the one that starts first",
         {{QStringLiteral("god morgen"), 1003}, {QStringLiteral("morgen alle"), 7}},
         QStringLiteral("god morgen alle"), link(1003, QStringLiteral("god morgen")) + QStringLiteral(" alle")},
        {"overlapping phrases: the rest is linked when it is a key",
         {{QStringLiteral("god morgen"), 1003}, {QStringLiteral("morgen alle"), 7}, {QStringLiteral("alle"), 8}},
         QStringLiteral("god morgen alle"),
         link(1003, QStringLiteral("god morgen")) + QStringLiteral(" ") + link(8, QStringLiteral("alle"))},
        {"the longest fails across a tab: the next shorter at that start",
         {{QStringLiteral("åben dialog boks"), 5}, {QStringLiteral("åben dialog"), 3}, {QStringLiteral("dialog"), 4},
          {QStringLiteral("boks"), 6}},
         QStringLiteral("Åben dialog\tboks"),
         link(3, QStringLiteral("Åben dialog")) + QStringLiteral("\t") + link(6, QStringLiteral("boks"))},
        {"a dropped match does not hold back the next one",
         {{QStringLiteral("a b"), 1}, {QStringLiteral("b c"), 2}, {QStringLiteral("c d"), 3}},
         QStringLiteral("a b c d"), link(1, QStringLiteral("a b")) + QStringLiteral(" ") + link(3, QStringLiteral("c d"))},
        {"a phrase ending where the next begins: both linked",
         {{QStringLiteral("i dag)"), 1036}, {QStringLiteral("dag"), 9}, {QStringLiteral("(sol"), 1043}},
         QStringLiteral("i dag)(sol"), link(1036, QStringLiteral("i dag)")) + link(1043, QStringLiteral("(sol"))},
        {"the longest inside an escaped character's word: the shorter one",
         {{QStringLiteral("r&d team"), 8}, {QStringLiteral("r&d"), 9}, {QStringLiteral("team"), 10}},
         QStringLiteral("R&D\u00A0team"),
         link(9, QStringLiteral("R&amp;D")) + QStringLiteral("\u00A0") + link(10, QStringLiteral("team"))},
    };
    expectBodies(cases);
}

namespace {

// The directory comes from a build definition; a file that cannot be read gives an empty string,
// which the test's checks reject.
QString readSampleFile(const char *name)
{
    QFile f(QStringLiteral(ORVALEN_TEST_SAMPLE_DIR "/") + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

// The body with each (text, id) linked in turn: every text is looked up after the one before it.
QString linkedInOrder(QString text, const std::vector<std::pair<QString, int>> &links)
{
    // Builds the expected body by hand: each word is found case-sensitively after the previous
    // link, and a missing word yields a message naming it that cannot equal a page.
    QString body;
    for (const auto &[word, id] : links) {
        const qsizetype at = text.indexOf(word);
        if (at < 0)
            return QStringLiteral("(not in the text: %1)").arg(word);
        body += text.left(at) + link(id, word);
        // The search resumes after the link, so a repeated word such as "skole" is listed once per
        // occurrence.
        text = text.mid(at + word.size());
    }
    body += text;
    // Only LF is converted and nothing is escaped, which is why the test requires a text without
    // "&", "<", ">" and CR.
    return body.replace(QStringLiteral("\n"), QStringLiteral("<br/>"));
}

} // namespace

// The bundled sample text against the bundled sample word list: the phrase "Hvordan har du det"
// is one sign, not the sign of "du".
TEST(TextUtilsPage, SampleTextAgainstTheSampleWordList)
{
    const QString list = readSampleFile("words.txt");
    const QString text = readSampleFile("sample.txt");
    ASSERT_FALSE(list.isEmpty());
    ASSERT_FALSE(text.isEmpty());
    ASSERT_FALSE(text.contains(u'&') || text.contains(u'<') || text.contains(u'>') || text.contains(u'\r'));
    TTrie trie(true, true);
    // Each line reads "id:text"; lines starting with "#" and lines with no colon are skipped.
    for (const QString &line : list.split(u'\n')) {
        const qsizetype colon = line.indexOf(u':');
        if (line.startsWith(u'#') || colon < 0)
            continue;
        trie.Add(line.mid(colon + 1), line.left(colon).toInt());
    }
    trie.Build();
    // Every link in text order; "Hvordan har du det" is one link, so the "du" inside it is not
    // listed.
    const std::vector<std::pair<QString, int>> links = {
        {QStringLiteral("Hej"), 1001},          {QStringLiteral("I dag"), 1036},     {QStringLiteral("sol"), 1043},
        {QStringLiteral("i morgen"), 1037},     {QStringLiteral("regn"), 1044},      {QStringLiteral("måske"), 1008},
        {QStringLiteral("sne"), 1045},          {QStringLiteral("mor"), 1029},       {QStringLiteral("far"), 1030},
        {QStringLiteral("kaffe"), 1025},        {QStringLiteral("mælk"), 1026},      {QStringLiteral("brød"), 1027},
        {QStringLiteral("æble"), 1028},         {QStringLiteral("Jeg"), 1009},       {QStringLiteral("døv"), 1041},
        {QStringLiteral("tegnsprog"), 1040},    {QStringLiteral("Hvordan har du det"), 1035},
        {QStringLiteral("Vi"), 1011},           {QStringLiteral("skole"), 1018},     {QStringLiteral("skole"), 1018},
        {QStringLiteral("jeg"), 1009},          {QStringLiteral("læse"), 1020},      {QStringLiteral("bog"), 1019},
        {QStringLiteral("Tak"), 1002},          {QStringLiteral("i dag"), 1036},     {QStringLiteral("godnat"), 1004},
    };
    EXPECT_EQ(TTextUtils::ConvertToHtml(text, trie, false), linkedInOrder(text, links));
}

// The page shows the user's characters: no link lands inside an escape, and a known word that
// holds "&", "<" or ">" is found in the user's text.
TEST(TextUtilsPage, NoLinkInsideAnEscape)
{
    // When the user types "&amp; &lt;", each "&" is escaped and the "amp" and "lt" the user wrote
    // are linked after it, while entity text made by escaping is not linked; keys holding "&" or
    // "<" are found and shown escaped.
    const PageCase cases[] = {
        {"entity names as known words",
         {{QStringLiteral("amp"), 10}, {QStringLiteral("lt"), 11}, {QStringLiteral("gt"), 12}},
         QStringLiteral("x & y < z > amp"),
         QStringLiteral("x &amp; y &lt; z &gt; ") + link(10, QStringLiteral("amp"))},
        {"entity text typed by the user",
         {{QStringLiteral("amp"), 10}, {QStringLiteral("lt"), 11}},
         QStringLiteral("&amp; &lt;"),
         QStringLiteral("&amp;") + link(10, QStringLiteral("amp")) + QStringLiteral("; &amp;") + link(11, QStringLiteral("lt"))
             + QStringLiteral(";")},
        {"known words holding the escaped characters",
         {{QStringLiteral("R&D"), 8}, {QStringLiteral("a<b"), 9}},
         QStringLiteral("r&d, A<B"),
         link(8, QStringLiteral("r&amp;d")) + QStringLiteral(", ") + link(9, QStringLiteral("A&lt;B"))},
    };
    expectBodies(cases);
}

// A word is linked whatever the locale and whatever the length of its letters' full lower case.
TEST(TextUtilsPage, FoldedWordsAreLinked)
{
    // The full lower case of "İ" is longer than the letter, yet the link covers exactly
    // "İSTANBUL".
    const auto trie = trieOf({{QStringLiteral("İstanbul"), 9}, {QStringLiteral("ΟΔΟΣ"), 10}});
    EXPECT_EQ(TTextUtils::ConvertToHtml(QStringLiteral("İSTANBUL, οδος"), *trie, false),
              link(9, QStringLiteral("İSTANBUL")) + QStringLiteral(", ") + link(10, QStringLiteral("οδος")));
}

TEST(TextUtilsPage, CustomLinkBuilder)
{
    // One builder call as recorded, compared field by field.
    struct Call
    {
        QString key;
        int id;
        int pos;
        QString matched;
        bool operator==(const Call &) const = default;
    };
    std::vector<Call> calls;
    // The builder is called once per link, in text order, with the lowered key, the id, the start
    // in the escaped text and the escaped slice in the text's case.
    const auto builder = [&](const TTextUtils::TWordInText &w, const QString &matched) {
        calls.push_back({w.WordText, w.WordId, w.WordPos0, matched});
        // The markup's LF becomes <br/> because line breaks are converted after the links are
        // inserted.
        return QStringLiteral("[\n") + matched + QStringLiteral("]");
    };
    const auto trie = trieOf({{QStringLiteral("åben"), 7}, {QStringLiteral("R&D"), 8}});
    // Positions count the escaped text: "x &amp; &lt;" puts Å at 12; "R&amp;D" is 7 units long.
    const QString page = TTextUtils::ConvertToHtml(QStringLiteral("x & <Åben> R&D R&D\r"), *trie, false, builder);
    // "R&amp;D" starts at 12+4+4+1 = 21 (after "Åben", "&gt;" and a space) and the next one 7+1
    // units later at 29; the final lone CR stays.
    EXPECT_EQ(page, QStringLiteral("x &amp; &lt;[<br/>Åben]&gt; [<br/>R&amp;D] [<br/>R&amp;D]\r"));
    EXPECT_EQ(calls, (std::vector<Call>{{QStringLiteral("åben"), 7, 12, QStringLiteral("Åben")},
                                        {QStringLiteral("r&d"), 8, 21, QStringLiteral("R&amp;D")},
                                        {QStringLiteral("r&d"), 8, 29, QStringLiteral("R&amp;D")}}));

    // A CR before a link whose markup starts with LF makes one break, as in one string.
    const auto startsWithLF = [](const TTextUtils::TWordInText &, const QString &matched) {
        // In "a", CR, "åben" the text's CR and the markup's LF join into one CR LF and one <br/>;
        // with two CRs the first stays.
        return QStringLiteral("\n") + matched;
    };
    EXPECT_EQ(TTextUtils::ConvertToHtml(QStringLiteral("a\råben a\r\råben"), *trie, false, startsWithLF),
              QStringLiteral("a<br/>åben a\r<br/>åben"));
}

// A local URL of an optional minus and digits is kept as given, leading zeros too, under /video/
// on the server from the build definition; anything else throws, including empty, a sign alone,
// "+", hex, spaces, a trailing LF, path or query characters and 99999999999.
TEST(TextUtilsUrl, VideoAddress)
{
    const QString base = QString::fromUtf8(ORVALEN_SERVER_URL);
    EXPECT_EQ(TTextUtils::GetUrlByLocalUrl(QStringLiteral("117")), base + QStringLiteral("/video/117.mp4"));
    // Whatever the configured base, the server is asked for /video/117.mp4 (one slash, no "//").
    EXPECT_EQ(QUrl(TTextUtils::GetUrlByLocalUrl(QStringLiteral("117"))).path(), QStringLiteral("/video/117.mp4"));
    EXPECT_EQ(TTextUtils::GetUrlByLocalUrl(QStringLiteral("-5")), base + QStringLiteral("/video/-5.mp4"));
    EXPECT_EQ(TTextUtils::GetUrlByLocalUrl(QStringLiteral("007")), base + QStringLiteral("/video/007.mp4"));
    for (const QString &bad : {QString(), QStringLiteral("-"), QStringLiteral("12a"), QStringLiteral("../x"),
                               QStringLiteral("1 2"), QStringLiteral(" 1"), QStringLiteral("5\n"), QStringLiteral("+5"),
                               QStringLiteral("0x1F"), QStringLiteral("99999999999"), QStringLiteral("1?a=b")}) {
        EXPECT_THROW(TTextUtils::GetUrlByLocalUrl(bad), std::runtime_error) << bad.toStdString();
    }
}

TEST(TextUtilsUrl, DebugSampleText)
{
    // The text GoldenBodies links against kSample.
    EXPECT_EQ(TTextUtils::GetTextFromClipboard_DEBUG(),
              QStringLiteral("There are some known words: 1) ligegyldige 2) åben 3) åben dialog"));
}
