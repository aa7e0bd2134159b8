// The page builder against a literal reference on thousands of random texts (fixed seed).
// The reference escapes first, searches the escaped text with a plain scan, chooses the links
// from the start of the text (at each start the longest match whose text equals its key) and
// replaces them from the end of the text by erasing and inserting, then converts line breaks. The product searches the user's characters and writes the page in one pass; the two
// must agree byte for byte, except that the product never links inside an escape.
#include "MatchingTestUtil.h"
#include "matching/AhoCorasick.h"
#include "matching/TextUtils.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>

using parts::TTextUtils;
using parts::TTrie;

namespace literal {

// The hyphen and dash characters U+2010 to U+2015, which Find treats as the hyphen-minus.
bool isDash(QChar ch)
{
    return ch.unicode() >= 0x2010 && ch.unicode() <= 0x2015;
}

// Tab through carriage return, space, U+0085 and the no-break space within Latin-1; above it the
// Unicode space, line and paragraph separators.
bool isWhite(QChar ch)
{
    const char16_t u = ch.unicode();
    if (u <= 0xFF)
        return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0x85 || u == 0xA0;
    const auto cat = ch.category();
    return cat == QChar::Separator_Space || cat == QChar::Separator_Line || cat == QChar::Separator_Paragraph;
}

// One character (code point) of the text, at a unit index.
char32_t codePointBefore(const QString &s, qsizetype end)
{
    // The code point that ends at unit end (end must be at least 1): a low surrogate joins the
    // high one before it, and a lone surrogate is returned as its own unit.
    const QChar low = s[end - 1];
    if (low.isLowSurrogate() && end >= 2 && s[end - 2].isHighSurrogate())
        return QChar::surrogateToUcs4(s[end - 2], low);
    return low.unicode();
}

char32_t codePointAt(const QString &s, qsizetype at)
{
    const QChar high = s[at];
    if (high.isHighSurrogate() && at + 1 < s.size() && s[at + 1].isLowSurrogate())
        return QChar::surrogateToUcs4(high, s[at + 1]);
    return high.unicode();
}

// A word boundary is any punctuation, separator or control, the soft hyphen or a dash; letters,
// digits and symbols such as "+" and "$" are not, so "åben2" holds no whole word "åben".
bool isSplitter(char32_t ch)
{
    switch (QChar::category(ch)) {
    case QChar::Punctuation_Connector:
    case QChar::Punctuation_Dash:
    case QChar::Punctuation_Open:
    case QChar::Punctuation_Close:
    case QChar::Punctuation_InitialQuote:
    case QChar::Punctuation_FinalQuote:
    case QChar::Punctuation_Other:
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Other_Control:
        return true;
    default:
        return ch == 0x00AD || (ch >= 0x2010 && ch <= 0x2015);
    }
}

using Callback = std::function<void(const QString &, int, int)>;

// Keys lowered as whole strings with the locale, the text one unit at a time.
struct Trie
{
    // When set, keys are stored lowered with the default locale even if ci is clear; the text is
    // then not lowered, so only lower-case text can match.
    bool lower;
    bool ci;
    // One entry per lowered key: adding a key again keeps the data of the last Add.
    std::map<QString, int> keys;

    void Add(const QString &word, int data) { keys[lower || ci ? QLocale().toLower(word) : word] = data; }

    // Reports every key occurrence: the text is mapped unit by unit (lowered when ci, any white
    // space to a space, any dash to "-"), so "åben dialog" is also found in "åben\ndialog"; which
    // matches become links is left to the page step.
    void Find(const QString &text, const Callback &cb) const
    {
        QString mapped = text;
        for (QChar &ch : mapped) {
            if (ci)
                ch = ch.toLower();
            if (isWhite(ch))
                ch = u' ';
            else if (isDash(ch))
                ch = u'-';
        }
        // Reports go out by end position, and at one end from the longest key to the shortest;
        // every key is compared at every end.
        for (qsizetype end = 1; end <= mapped.size(); ++end) {
            std::vector<std::pair<QString, int>> here;
            for (const auto &[key, data] : keys)
                if (!key.isEmpty() && key.size() <= end && QStringView(mapped).mid(end - key.size(), key.size()) == key)
                    here.emplace_back(key, data);
            // Two keys of equal length ending at one position would be the same text, which the
            // map holds once, so this unstable sort still gives a fixed order.
            std::sort(here.begin(), here.end(), [](const auto &l, const auto &r) { return l.first.size() > r.first.size(); });
            for (const auto &[key, data] : here)
                cb(key, data, int(end - key.size()));
        }
    }
};

// Keeps a match only when a text edge or a splitter lies on each side; the neighbours are read
// from input, whose units line up with the mapped text Find searched.
void FindWholeWords(const Trie &trie, const QString &input, const Callback &cb)
{
    trie.Find(input, [&](const QString &key, int data, int start) {
        const bool hasBefore = start != 0;
        const bool hasAfter = start + key.size() < input.size();
        if (hasBefore && !isSplitter(codePointBefore(input, start)))
            return;
        if (hasAfter && !isSplitter(codePointAt(input, start + key.size())))
            return;
        cb(key, data, start);
    });
}

// The page head the product writes when addMetaAndBody is set; the pages must agree byte for byte.
const QString kPrefix = QStringLiteral(
    "<head> <meta charset=\"utf-8\"><span class=\"txt\"><style>.wh {  background-color: yellow; }.txt {  "
    "font-size: $$MIRVO_FONT_SIZE$$%; font-family: Verdana, Arial, Helvetica, sans-serif;}</style></head><body>");

// LongestFromTheLeft is the rule the product must match; LastStartFirst measures where the choice
// of rule changes a page.
enum class Rule { LongestFromTheLeft, LastStartFirst };

// Escapes, searches the escaped text, chooses and inserts the links, then converts line breaks;
// every step after escaping works on positions in the escaped text. dropEscapeOverlaps discards
// matches touching any unit of an escape.
QString ConvertToHtml(const QString &src, const Trie &trie, bool addMetaAndBody,
                      const TTextUtils::TGenerateLocalUrlFunc &builder, bool dropEscapeOverlaps,
                      Rule rule = Rule::LongestFromTheLeft)
{
    QString result = src;
    // "&" goes first, else the "&" of each "&lt;" and "&gt;" just written would be escaped again.
    result.replace(QStringLiteral("&"), QStringLiteral("&amp;"));
    result.replace(QStringLiteral("<"), QStringLiteral("&lt;"));
    result.replace(QStringLiteral(">"), QStringLiteral("&gt;"));

    // Only ASCII capitals are lowered, so no unit is added or removed and a match's start indexes
    // result as well; other case differences rest on the trie's own lowering.
    QString searched = result;
    for (QChar &ch : searched)
        if (ch >= u'A' && ch <= u'Z')
            ch = QChar(ch.unicode() + 32);
    std::vector<TTextUtils::TWordInText> list;
    FindWholeWords(trie, searched, [&](const QString &key, int data, int start) {
        list.push_back(TTextUtils::TWordInText::Create(key, data, start));
    });

    // Each source unit takes 5 units for "&", 4 for "<" or ">" and 1 otherwise; e.g. "R&D" gives
    // the escape span [1, 6), so "amp" at 2 is dropped while "d" at 6 is kept.
    if (dropEscapeOverlaps) {
        std::vector<std::pair<int, int>> escapes; // [from, to) in the escaped text
        int pos = 0;
        for (const QChar ch : src) {
            const int len = ch == u'&' ? 5 : (ch == u'<' || ch == u'>') ? 4 : 1;
            if (len > 1)
                escapes.emplace_back(pos, pos + len);
            pos += len;
        }
        std::erase_if(list, [&](const TTextUtils::TWordInText &m) {
            return std::any_of(escapes.begin(), escapes.end(), [&](const auto &e) {
                return m.WordPos0 < e.second && m.WordPos0 + m.WordText.size() > e.first;
            });
        });
    }

    const auto markupOf = [&](const TTextUtils::TWordInText &m, const QString &slice) {
        return builder ? builder(m, slice)
                       : QStringLiteral("<a href=\"file:///") + QString::number(m.WordId) + QStringLiteral("\" class=\"wh\">")
                             + slice + QStringLiteral("</a>");
    };
    // With keys "god morgen" and "morgen alle" on "god morgen alle", "morgen alle" at 4 is linked
    // first, after which the slice at 0 reads "god <a hre" and fails the compare;
    // LongestFromTheLeft links "god morgen" instead.
    if (rule == Rule::LastStartFirst) {
        // The former rule: by start, last first; at one start the longest first; a match is
        // linked when the current result under it still equals its key.
        std::stable_sort(list.begin(), list.end(), [](const auto &l, const auto &r) {
            return l.WordPos0 != r.WordPos0 ? l.WordPos0 > r.WordPos0 : l.WordText.size() > r.WordText.size();
        });
        for (const auto &m : list) {
            const QString slice = result.mid(m.WordPos0, m.WordText.size());
            if (QString::compare(slice, m.WordText, Qt::CaseInsensitive) != 0)
                continue;
            result.remove(m.WordPos0, m.WordText.size());
            result.insert(m.WordPos0, markupOf(m, slice));
        }
    } else {
        // From the start of the text: at each start the longest match whose slice equals its
        // key, unless it starts inside one linked before; then replaced from the end.
        std::stable_sort(list.begin(), list.end(), [](const auto &l, const auto &r) {
            return l.WordPos0 != r.WordPos0 ? l.WordPos0 < r.WordPos0 : l.WordText.size() > r.WordText.size();
        });
        std::vector<TTextUtils::TWordInText> linked;
        for (const auto &m : list) {
            // linked is sorted by start and free of overlaps, so testing its last entry is enough;
            // a match that failed the compare never enters linked and blocks nothing, e.g. "a b c
            // d" links "a b" and "c d" but not "b c".
            if (!linked.empty() && m.WordPos0 < linked.back().WordPos0 + linked.back().WordText.size())
                continue;
            // A slice that differs from its key other than in letter case, such as a tab where the
            // key has a space, is skipped and the next shorter match at the same start gets its
            // turn.
            if (QString::compare(result.mid(m.WordPos0, m.WordText.size()), m.WordText, Qt::CaseInsensitive) == 0)
                linked.push_back(m);
        }
        // Replacing from the end keeps the positions of the links still to be inserted valid.
        for (auto it = linked.rbegin(); it != linked.rend(); ++it) {
            const QString slice = result.mid(it->WordPos0, it->WordText.size());
            result.remove(it->WordPos0, it->WordText.size());
            result.insert(it->WordPos0, markupOf(*it, slice));
        }
    }
    // CR LF goes first so it gives one break, and a lone CR is kept; this runs after insertion, so
    // breaks inside markup are converted too and a text CR followed by markup starting with LF
    // becomes one break.
    result.replace(QStringLiteral("\r\n"), QStringLiteral("<br/>"));
    result.replace(QStringLiteral("\n"), QStringLiteral("<br/>"));
    if (addMetaAndBody)
        result = kPrefix + result + QStringLiteral("</span></body>");
    return result;
}

} // namespace literal

namespace {

// Mixed case, non-ASCII letters and the entity names "amp", "lt" and "gt", so keys can meet escape
// text.
const QStringList kSyllables = {
    QStringLiteral("a"),  QStringLiteral("b"),   QStringLiteral("ab"),  QStringLiteral("ba"), QStringLiteral("åb"),
    QStringLiteral("Åb"), QStringLiteral("en"),  QStringLiteral("hus"), QStringLiteral("e"),  QStringLiteral("mail"),
    QStringLiteral("amp"), QStringLiteral("lt"), QStringLiteral("gt"),  QStringLiteral("d"),  QStringLiteral("ø"),
    QStringLiteral("é"),
};

// Repeated spaces weight the draw; the set also holds line breaks, non-splitters ("2", "+", "$")
// that glue words, characters beyond the BMP and an empty string that lets pieces touch.
const QStringList kSeparators = {
    QStringLiteral(" "),  QStringLiteral(" "),      QStringLiteral(" "),      QStringLiteral(" "),  QStringLiteral("\n"),
    QStringLiteral("\r\n"), QStringLiteral("\r"),   QStringLiteral("\t"),     QStringLiteral("\u00A0"),
    QStringLiteral(","),  QStringLiteral("."),      QStringLiteral("("),      QStringLiteral(")"),  QStringLiteral("-"),
    QStringLiteral("\u2013"), QStringLiteral("'"),  QStringLiteral("+"),      QStringLiteral("2"),  QStringLiteral("$"),
    QStringLiteral(";"),  QStringLiteral("\u00AD"), QStringLiteral("\U0001F600"), QStringLiteral("\U00010100"), QStringLiteral(""),
};

const QStringList kEscapedSeparators = {
    QStringLiteral("&"), QStringLiteral("<"), QStringLiteral(">"), QStringLiteral("&amp;"), QStringLiteral("<lt>"),
    QStringLiteral(" & "), QStringLiteral("&&"),
};

// All draws come from one engine, so a fixed seed replays every round and the order of calls
// shapes what is produced.
struct Generator
{
    std::mt19937 rng;

    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    QString cased(const QString &s)
    {
        // Upper case for 0, first letter raised for 1, unchanged for 2 and 3.
        switch (below(4)) {
        case 0: return s.toUpper();
        case 1: return s.left(1).toUpper() + s.mid(1);
        default: return s;
        }
    }

    QString key()
    {
        QString k = kSyllables[below(int(kSyllables.size()))];
        // Adds 0 to 2 syllables, each joined by a space, a hyphen or nothing.
        for (int parts = below(3); parts > 0; --parts) {
            static const QStringList joins = {QStringLiteral(" "), QStringLiteral("-"), QString()};
            k += joins[below(3)] + kSyllables[below(int(kSyllables.size()))];
        }
        return cased(k);
    }

    // Known words (in any case), syllables and separators.
    QString text(bool withEscapes, const QStringList &words)
    {
        QString t;
        // 0 to 49 pieces, so the text may be empty.
        for (int n = below(50); n > 0; --n) {
            const int kind = below(5);
            if (kind < 2 && !words.isEmpty())
                t += cased(words[below(int(words.size()))]) + kSeparators[below(int(kSeparators.size()))];
            else if (kind == 2)
                t += cased(kSyllables[below(int(kSyllables.size()))]);
            else if (withEscapes && below(5) == 0)
                t += kEscapedSeparators[below(int(kEscapedSeparators.size()))];
            else
                t += kSeparators[below(int(kSeparators.size()))];
        }
        return t;
    }
};

// Markup that begins with "<" (as a link does) and holds the match's record and line breaks.
QString customMarkup(const TTextUtils::TWordInText &w, const QString &matched)
{
    QString m = QStringLiteral("<i p=\"%1\" k=\"%2\" id=\"%3\">").arg(w.WordPos0).arg(w.WordText).arg(w.WordId) + matched
        + QStringLiteral("</i>");
    // Ids divisible by 4 add an LF and by 5 a CR, so line-break conversion is exercised inside
    // markup; ids such as 0 or 20 get LF then CR.
    if (w.WordId % 4 == 0)
        m += u'\n';
    if (w.WordId % 5 == 0)
        m += u'\r';
    return m;
}

struct TriePair
{
    std::unique_ptr<TTrie> product;
    literal::Trie reference;
    QStringList words;
};

TriePair makeTries(Generator &g)
{
    // Lowered and case-insensitive half the time, lowered keys only, or neither.
    static const std::pair<bool, bool> flags[] = {{true, true}, {true, true}, {true, false}, {false, false}};
    const auto [lower, ci] = flags[g.below(4)];
    TriePair s{std::make_unique<TTrie>(lower, ci), literal::Trie{lower, ci, {}}, {}};
    // 3 to 17 keys with ids from -100 to 499; repeated keys and ids can occur.
    for (int n = 3 + g.below(15); n > 0; --n) {
        const QString word = g.key();
        const int id = g.below(600) - 100;
        s.product->Add(word, id);
        s.reference.Add(word, id);
        s.words.append(word);
    }
    s.product->Build();
    return s;
}

} // namespace

TEST(PageDifferential, SameWholeWordReportsAsAPlainScan)
{
    Generator g{std::mt19937(20240611)};
    for (int round = 0; round < 2000; ++round) {
        const TriePair s = makeTries(g);
        const QString text = g.text(true, s.words);
        std::vector<matchingtest::Report> expected;
        literal::FindWholeWords(s.reference, text, [&](const QString &k, int d, int p) { expected.emplace_back(k, d, p); });
        ASSERT_EQ(matchingtest::findWhole(*s.product, text), expected) << "round " << round;
    }
}

// Whether two whole-word matches of a text without escapes share a unit.
bool matchesOverlap(const literal::Trie &trie, const QString &text)
{
    // Lowers ASCII capitals as ConvertToHtml does, so the spans are those the page step sees.
    QString searched = text;
    for (QChar &ch : searched)
        if (ch >= u'A' && ch <= u'Z')
            ch = QChar(ch.unicode() + 32);
    std::vector<std::pair<int, int>> spans;
    literal::FindWholeWords(trie, searched, [&](const QString &key, int, int start) {
        spans.emplace_back(start, start + int(key.size()));
    });
    // Once sorted, any overlap shows as a span starting before its predecessor ends; touching
    // spans do not count.
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i)
        if (spans[i].first < spans[i - 1].second)
            return true;
    return false;
}

// Without escapes the reference runs unmended and must equal the product; a head is added in half
// the rounds and the custom builder used in a third.
TEST(PageDifferential, EqualToTheLiteralPageOnTextsWithoutEscapes)
{
    Generator g{std::mt19937(777)};
    int links = 0;
    int withoutOverlaps = 0;
    int changedByTheRule = 0;
    for (int round = 0; round < 4000; ++round) {
        const TriePair s = makeTries(g);
        const QString text = g.text(false, s.words);
        const bool page = g.below(2) == 0;
        const TTextUtils::TGenerateLocalUrlFunc builder = g.below(3) == 0 ? customMarkup : TTextUtils::TGenerateLocalUrlFunc();
        const QString expected = literal::ConvertToHtml(text, s.reference, page, builder, false);
        const QString product = TTextUtils::ConvertToHtml(text, *s.product, page, builder);
        ASSERT_EQ(product, expected) << "round " << round << " text " << testing::PrintToString(text);
        // Where no matches overlap, the page is the one the former last-start-first rule made.
        const QString former =
            literal::ConvertToHtml(text, s.reference, page, builder, false, literal::Rule::LastStartFirst);
        if (!matchesOverlap(s.reference, text)) {
            ++withoutOverlaps;
            ASSERT_EQ(product, former) << "round " << round << " text " << testing::PrintToString(text);
        } else if (product != former) {
            ++changedByTheRule;
        }
        links += int(expected.count(QStringLiteral("class=\"wh\"")) + expected.count(QStringLiteral("<i p=")));
    }
    EXPECT_GT(links, 10000) << "the generated texts should hold many links";
    EXPECT_GT(withoutOverlaps, 200) << "the generated texts should often have no overlapping matches";
    EXPECT_GT(changedByTheRule, 200) << "the generated texts should often have overlaps the rule decides";
    std::printf("links compared: %d; rounds without overlaps: %d; rounds the rule changed: %d of 4000\n", links,
                withoutOverlaps, changedByTheRule);
}

// With escapes the product equals the reference once matches touching an escape are dropped;
// literalBroken counts rounds where that dropping changed the page.
TEST(PageDifferential, EscapesDifferOnlyWhereTheLiteralLinksInsideThem)
{
    Generator g{std::mt19937(4242)};
    int literalBroken = 0;
    for (int round = 0; round < 3000; ++round) {
        const TriePair s = makeTries(g);
        const QString text = g.text(true, s.words);
        const bool page = g.below(2) == 0;
        const TTextUtils::TGenerateLocalUrlFunc builder = g.below(3) == 0 ? customMarkup : TTextUtils::TGenerateLocalUrlFunc();
        const QString product = TTextUtils::ConvertToHtml(text, *s.product, page, builder);
        ASSERT_EQ(product, literal::ConvertToHtml(text, s.reference, page, builder, true))
            << "round " << round << " text " << testing::PrintToString(text);
        if (product != literal::ConvertToHtml(text, s.reference, page, builder, false))
            ++literalBroken;
    }
    // The unmended algorithm does link inside escapes on these texts.
    EXPECT_GT(literalBroken, 50);
    std::printf("rounds where the unmended page links inside an escape: %d of 3000\n", literalBroken);
}
