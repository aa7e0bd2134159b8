// Word trie: node rules, splitter classes, search and whole-word cases, fail nodes, case folding.
#include "MatchingTestUtil.h"
#include "matching/AhoCorasick.h"
#include "matching/Tuples.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <map>
#include <random>
#include <stdexcept>

using parts::TTrie;
using parts::TTrieNode;
using matchingtest::Report;
using matchingtest::findAll;
using matchingtest::findWhole;

namespace {

struct WordAndData
{
    QString word;
    int data;
};

// Keys are added in the order given and Build runs once after the last Add, so a later entry with
// the same folded key decides the reported data, as the "last data wins" cases expect. Both case
// flags default to true, which folds keys and text alike.
std::unique_ptr<TTrie> makeTrie(const std::vector<WordAndData> &words, bool lower = true, bool ci = true)
{
    auto trie = std::make_unique<TTrie>(lower, ci);
    for (const auto &w : words)
        trie->Add(w.word, w.data);
    trie->Build();
    return trie;
}

} // namespace

// ---------------------------------------------------------------------------------------------

TEST(Tuples, ValuesAndSharedLifetime)
{
    auto owned = std::make_shared<int>(5);
    std::weak_ptr<int> watch = owned;
    // Moving owned into the tuple leaves the tuple as the int's only owner, so the weak_ptr
    // expires exactly when the tuple lets go of that value and not before.
    auto tuple = kobu::TTuple<std::shared_ptr<int>, QString>::Create(std::move(owned), QStringLiteral("x"));
    EXPECT_EQ(*tuple->GetValue1(), 5);
    EXPECT_EQ(tuple->GetValue2(), QStringLiteral("x"));
    tuple->SetValue2(QStringLiteral("y"));
    EXPECT_EQ(tuple->GetValue2(), QStringLiteral("y"));

    auto second = tuple; // a second interface reference keeps the pair alive
    tuple.reset();
    EXPECT_FALSE(watch.expired());
    second->SetValue1(nullptr); // replacing a value frees the object it held
    EXPECT_TRUE(watch.expired());
}

TEST(TrieNode, RootAndChildConstruction)
{
    // A default-constructed node acts as a root: null letter, no parent, no fail node, no data and
    // no children.
    TTrieNode root;
    EXPECT_EQ(root.Letter(), QChar(u'\0'));
    EXPECT_EQ(root.Parent(), nullptr);
    EXPECT_EQ(root.Fail(), nullptr);
    EXPECT_FALSE(root.Data());
    EXPECT_TRUE(root.ChildrenPairs().empty());

    // ToString of a node one level below the root gives just its own letter; the root's null
    // letter adds nothing.
    TTrieNode child(QChar(u'å'), &root);
    EXPECT_EQ(child.Parent(), &root);
    EXPECT_EQ(child.ToString(), QStringLiteral("å"));
    EXPECT_EQ(root.get_child(QChar(u'å')), nullptr); // not linked by construction
}

TEST(TrieNode, SetChildTwiceThrowsAndChangesNothing)
{
    TTrieNode root;
    // Letters go in out of order (m, b, z, a) so that the later check shows ChildrenPairs yields
    // them sorted by letter whatever the insertion order.
    for (const char16_t c : {u'm', u'b', u'z', u'a'})
        root.set_child(QChar(c), std::make_unique<TTrieNode>(QChar(c), &root));
    TTrieNode *first = root.get_child(QChar(u'b'));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Letter(), QChar(u'b'));
    EXPECT_EQ(root.get_child(QChar(u'c')), nullptr);

    auto second = std::make_unique<TTrieNode>(QChar(u'b'), &root);
    try {
        // The duplicate must be rejected with a runtime_error whose text names the letter, and the
        // unique_ptr passed in must not be consumed when that happens.
        root.set_child(QChar(u'b'), std::move(second));
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Can't add node \"b\" to the dictionary second time");
    }
    EXPECT_NE(second, nullptr) << "the rejected node stays with the caller";
    // The first child for the letter stays in place, and the count stays at four, so a failed
    // set_child leaves the node as it was.
    EXPECT_EQ(root.get_child(QChar(u'b')), first);
    ASSERT_EQ(root.ChildrenPairs().size(), 4u);
    QString letters;
    // Each pair is a letter and a child pointer; only the letters are concatenated to check their
    // order.
    for (const auto pair : root.ChildrenPairs())
        letters += pair.first;
    EXPECT_EQ(letters, QStringLiteral("abmz"));
}

TEST(TrieNode, VeryLongKeyIsFreedWithoutDeepRecursion)
{
    TTrie trie(true, true);
    // A 200000-letter key makes a chain 200000 nodes deep, which the trie must both search and
    // destroy at the end of the test.
    trie.Add(QString(200000, QChar(u'a')), 1);
    trie.Build();
    // A text of 200001 letters holds the key twice, starting at 0 and at 1, so exactly two reports
    // are expected. Element 2 of a report is its start position.
    const auto reports = findAll(trie, QString(200001, QChar(u'a')));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(std::get<2>(reports[0]), 0);
    EXPECT_EQ(std::get<2>(reports[1]), 1);
}

// ---------------------------------------------------------------------------------------------

TEST(TrieClasses, DashesAndSplitters)
{
    for (char16_t c = 0x2010; c <= 0x2015; ++c)
        EXPECT_TRUE(TTrie::isDash(QChar(c))) << int(c);
    // Hyphen-minus, U+2212 (minus sign) and U+00AD (soft hyphen) lie outside U+2010..U+2015 and
    // are not dashes, although later cases show hyphen-minus still matching a key's hyphen.
    for (const char16_t c : {u'-', u'\u200F', u'\u2016', u'\u2212', u'\u00AD'})
        EXPECT_FALSE(TTrie::isDash(QChar(c))) << int(c);

    // Printable ASCII: only these non-alphanumerics are not splitters.
    const QString notSplitters = QStringLiteral("$+<=>^|~`");
    for (char16_t c = 0x21; c < 0x7F; ++c) {
        const QChar ch(c);
        // For example '.', '-' and '(' are splitters, while '+' and '$' are not, nor any letter or
        // digit.
        const bool expected = !ch.isLetterOrNumber() && !notSplitters.contains(ch);
        EXPECT_EQ(TTrie::isSplitter(ch), expected) << char(c);
    }
    struct Case
    {
        char16_t ch;
        bool splitter;
    };
    // Controls, white space, quotation marks and the soft hyphen split words. The minus sign,
    // letters, currency and degree signs, a combining accent, a vulgar fraction and a lone high
    // surrogate do not.
    const Case cases[] = {
        {u' ', true},      {u'\t', true},      {u'\n', true},      {u'\r', true},      {u'\0', true},
        {u'\u007F', true}, {u'\u0085', true},  {u'\u009F', true},  {u'\u00A0', true},  {u'\u00AD', true},
        {u'\u00AB', true}, {u'\u00BB', true},  {u'\u00BF', true},  {u'\u2013', true},  {u'\u2014', true},
        {u'\u2028', true}, {u'\u2029', true},  {u'\u3000', true},  {u'\u201C', true},  {u'\u2212', false},
        {u'\u00E5', false}, {u'\u00C5', false}, {u'\u20AC', false}, {u'\u00B0', false}, {u'\u0301', false},
        {u'7', false},     {u'\u00BD', false}, {char16_t(0xD83D), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TTrie::isSplitter(QChar(c.ch)), c.splitter) << std::hex << int(c.ch);
}

// ---------------------------------------------------------------------------------------------

struct FindCase
{
    const char *name;
    std::vector<WordAndData> words;
    QString text;
    std::vector<Report> expected;
};

TEST(TrieFind, Table)
{
    // Reports come ordered by end position, longest key first at a shared end. In "ushers", "she"
    // and "he" both end after index 3 and are reported as starts 1 then 2; "hers" ends after index
    // 5 and comes last. A space in a key matches NBSP, LF, tab and the other white space listed,
    // but not the two-unit CR LF. Keys that themselves hold a tab, NBSP or en dash are expected
    // never to match.
    const FindCase cases[] = {
        {"empty word is never reported", {{QString(), 1}}, QStringLiteral("abc"), {}},
        {"empty text reports nothing", {{QStringLiteral("a"), 1}}, QString(), {}},
        {"word and its prefix",
         {{QStringLiteral("a"), 1}, {QStringLiteral("ab"), 2}},
         QStringLiteral("ab"),
         {{QStringLiteral("a"), 1, 0}, {QStringLiteral("ab"), 2, 0}}},
        {"overlapping occurrences", {{QStringLiteral("aa"), 3}}, QStringLiteral("aaa"),
         {{QStringLiteral("aa"), 3, 0}, {QStringLiteral("aa"), 3, 1}}},
        {"same end: longest first, by end position",
         {{QStringLiteral("he"), 1}, {QStringLiteral("she"), 2}, {QStringLiteral("his"), 3}, {QStringLiteral("hers"), 4}},
         QStringLiteral("ushers"),
         {{QStringLiteral("she"), 2, 1}, {QStringLiteral("he"), 1, 2}, {QStringLiteral("hers"), 4, 2}}},
        {"fail chain into a shorter word",
         {{QStringLiteral("abcd"), 1}, {QStringLiteral("bc"), 2}, {QStringLiteral("c"), 3}},
         QStringLiteral("abcx"),
         {{QStringLiteral("bc"), 2, 1}, {QStringLiteral("c"), 3, 2}}},
        {"key added twice: last data wins",
         {{QStringLiteral("hus"), 1}, {QStringLiteral("hus"), 2}},
         QStringLiteral("hus"),
         {{QStringLiteral("hus"), 2, 0}}},
        {"two spellings of one key: last data wins",
         {{QStringLiteral("Åben"), 1}, {QStringLiteral("åBEN"), 9}},
         QStringLiteral("åben"),
         {{QStringLiteral("åben"), 9, 0}}},
        {"upper-case word found in upper-case text, lowered key reported",
         {{QStringLiteral("Åben"), 5}}, QStringLiteral("ÅBEN"),
         {{QStringLiteral("åben"), 5, 0}}},
        {"phrase across a no-break space",
         {{QStringLiteral("åben dialog"), 7}}, QStringLiteral("x åben\u00A0dialog"),
         {{QStringLiteral("åben dialog"), 7, 2}}},
        {"phrase across a line feed", {{QStringLiteral("åben dialog"), 7}}, QStringLiteral("åben\ndialog"),
         {{QStringLiteral("åben dialog"), 7, 0}}},
        {"phrase across other white space",
         {{QStringLiteral("a b"), 1}},
         QStringLiteral("a\tb a\u2028b a\u3000b a\u0085b"),
         {{QStringLiteral("a b"), 1, 0}, {QStringLiteral("a b"), 1, 4}, {QStringLiteral("a b"), 1, 8},
          {QStringLiteral("a b"), 1, 12}}},
        {"phrase not across CR LF", {{QStringLiteral("åben dialog"), 7}}, QStringLiteral("åben\r\ndialog"), {}},
        {"key holding a tab is never found", {{QStringLiteral("a\tb"), 1}}, QStringLiteral("a\tb a b"), {}},
        {"key holding a no-break space is never found",
         {{QStringLiteral("a\u00A0b"), 1}}, QStringLiteral("a\u00A0b a b"), {}},
        {"key holding an en dash is never found",
         {{QStringLiteral("a\u2013b"), 1}}, QStringLiteral("a\u2013b a-b"), {}},
        {"hyphen key found across hyphen-minus and every dash",
         {{QStringLiteral("e-mail"), 4}},
         QStringLiteral("e-mail e\u2010mail e\u2013mail e\u2015mail e\u2212mail"),
         {{QStringLiteral("e-mail"), 4, 0}, {QStringLiteral("e-mail"), 4, 7}, {QStringLiteral("e-mail"), 4, 14},
          {QStringLiteral("e-mail"), 4, 21}}},
        {"positions count UTF-16 units",
         {{QStringLiteral("hus"), 1}}, QStringLiteral("\U0001F600 hus"),
         {{QStringLiteral("hus"), 1, 3}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own trie, and SCOPED_TRACE labels any failure with the case name.
        const auto trie = makeTrie(c.words);
        EXPECT_EQ(findAll(*trie, c.text), c.expected);
    }
}

TEST(TrieFind, CaseFlags)
{
    struct Case
    {
        bool lower, ci;
        QString text;
        bool found;
    };
    // With lower only, the key is folded but the text is not, so "ÅBEN" misses. With neither flag,
    // only the exact spelling "Åben" matches.
    const Case cases[] = {
        {true, true, QStringLiteral("ÅBEN"), true},   {true, true, QStringLiteral("åben"), true},
        {true, false, QStringLiteral("åben"), true},  {true, false, QStringLiteral("ÅBEN"), false},
        {false, false, QStringLiteral("Åben"), true}, {false, false, QStringLiteral("åben"), false},
        // case-insensitive search lowers keys even when not asked to
        {false, true, QStringLiteral("åbEN"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 %2 %3").arg(c.lower).arg(c.ci).arg(c.text).toStdString());
        TTrie trie(c.lower, c.ci);
        // The query is expected to be true whenever either flag is set.
        EXPECT_EQ(trie.AutoTransformTrieWordsToLowCase(), c.lower || c.ci);
        trie.Add(QStringLiteral("Åben"), 1);
        trie.Build();
        EXPECT_EQ(findAll(trie, c.text).size(), c.found ? 1u : 0u);
    }
}

// Keys and text are folded by one mapping, code point by code point and independent of the
// locale, so these words are found; the reported key is the folded key of the same length.
TEST(TrieFind, KeysAndTextFoldedAlike)
{
    struct Case
    {
        const char *name;
        QString word;
        QString text;
        QString key;
    };
    // Each mapping keeps the length of the key: İ folds to i, Σ and final ς both fold to σ, ẞ
    // folds to ß, the micro sign folds to Greek mu, and Deseret capitals fold to their small
    // letters (two UTF-16 units each). Every text starts with "x ", so the expected start is 2.
    const Case cases[] = {
        {"dotted capital I", QStringLiteral("İstanbul"), QStringLiteral("x İSTANBUL"), QStringLiteral("istanbul")},
        {"dotted capital I, lower text", QStringLiteral("İstanbul"), QStringLiteral("x istanbul"), QStringLiteral("istanbul")},
        {"final sigma in the key", QStringLiteral("ΟΔΟΣ"), QStringLiteral("x οδος"), QStringLiteral("οδοσ")},
        {"final sigma in the text", QStringLiteral("οδος"), QStringLiteral("x ΟΔΟΣ"), QStringLiteral("οδοσ")},
        {"capital sharp s", QStringLiteral("STRAẞE"), QStringLiteral("x straße"), QStringLiteral("straße")},
        {"letters beyond the BMP", QStringLiteral("\U00010400\U00010401"), QStringLiteral("x \U00010428\U00010429"),
         QStringLiteral("\U00010428\U00010429")},
        {"micro sign and mu", QStringLiteral("\u00B5m"), QStringLiteral("x \u039CM"), QStringLiteral("\u03BCm")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto trie = makeTrie({{c.word, 3}});
        EXPECT_EQ(findAll(*trie, c.text), (std::vector<Report>{{c.key, 3, 2}}));
    }
}

TEST(TrieFind, FoldingDoesNotDependOnTheLocale)
{
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::Turkish, QLocale::Turkey));
    const auto trie = makeTrie({{QStringLiteral("IRMAK"), 1}, {QStringLiteral("dİl"), 2}});
    const auto reports = findAll(*trie, QStringLiteral("irmak IRMAK DİL dil"));
    QLocale::setDefault(saved);
    // The four words start at 0, 6, 12 and 16. DİL and dil both report the folded key "dil".
    EXPECT_EQ(reports, (std::vector<Report>{{QStringLiteral("irmak"), 1, 0}, {QStringLiteral("irmak"), 1, 6},
                                            {QStringLiteral("dil"), 2, 12}, {QStringLiteral("dil"), 2, 16}}));
}

TEST(TrieFind, CallingOrder)
{
    TTrie trie(true, true);
    // A trie with no keys can be searched without Build. After an Add, searching before Build
    // throws runtime_error, and Find accepts a null callback once built.
    EXPECT_TRUE(findAll(trie, QStringLiteral("abc")).empty()); // empty trie, no Build needed
    trie.Add(QStringLiteral("ab"), 1);
    EXPECT_THROW(findAll(trie, QStringLiteral("ab")), std::runtime_error);
    trie.Build();
    EXPECT_NO_THROW(trie.Find(QStringLiteral("ab"), nullptr));
    EXPECT_EQ(findAll(trie, QStringLiteral("ab")).size(), 1u);

    // Build again after more words: both batches are found, fail nodes span them.
    trie.Add(QStringLiteral("xa"), 2);
    trie.Add(QStringLiteral("b"), 3);
    trie.Build();
    // In "xab", "xa" ends after index 1, then "ab" and "b" both end after index 2 and come longest
    // first.
    EXPECT_EQ(findAll(trie, QStringLiteral("xab")),
              (std::vector<Report>{{QStringLiteral("xa"), 2, 0}, {QStringLiteral("ab"), 1, 1}, {QStringLiteral("b"), 3, 2}}));
}

// ---------------------------------------------------------------------------------------------

TEST(TrieFindWholeWords, Table)
{
    struct Case
    {
        QString text;
        std::vector<int> starts;
    };
    // A match counts only where the characters on both sides are splitters or the edge of the
    // text. Comma, apostrophe, parentheses, guillemets, soft hyphen, en dash and hyphen-minus
    // qualify; letters, a digit, '+', '$', a combining accent and an emoji do not. Upper-case text
    // still matches.
    const Case cases[] = {
        {QStringLiteral("åben"), {0}},
        {QStringLiteral("(åben)"), {1}},
        {QStringLiteral("åben, dialog"), {0}},
        {QStringLiteral("åben's"), {0}},
        {QStringLiteral("x\u2013åben"), {2}},
        {QStringLiteral("ÅBEN."), {0}},
        {QStringLiteral("«åben»"), {1}},
        {QStringLiteral("\u00ADåben\u00AD"), {1}},
        {QStringLiteral("åben åben"), {0, 5}},
        {QStringLiteral("x-åben"), {2}},
        {QStringLiteral("åbenbar"), {}},
        {QStringLiteral("genåben"), {}},
        {QStringLiteral("åben2"), {}},
        {QStringLiteral("åben+x"), {}},
        {QStringLiteral("$åben"), {}},
        {QStringLiteral("åben\u0301"), {}},
        {QStringLiteral("\U0001F600åben"), {}},
    };
    // One trie serves every case, since searching only reads it.
    const auto trie = makeTrie({{QStringLiteral("åben"), 6}});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        std::vector<int> starts;
        for (const auto &r : findWhole(*trie, c.text)) {
            EXPECT_EQ(std::get<0>(r), QStringLiteral("åben"));
            EXPECT_EQ(std::get<1>(r), 6);
            starts.push_back(std::get<2>(r));
        }
        EXPECT_EQ(starts, c.starts);
    }
}

// A boundary is a character, not a UTF-16 unit: punctuation and separators outside the Basic
// Multilingual Plane split words; letters, digits and symbols there do not.
TEST(TrieFindWholeWords, BoundariesArePerCodePoint)
{
    struct Case
    {
        QString text;
        std::vector<Report> expected;
    };
    // Positions count UTF-16 units, so "hus" after a three-unit "hus" plus a two-unit character
    // starts at 5. Lone surrogates on either side are not splitters, so that case finds nothing.
    const Case cases[] = {
        {QStringLiteral("hus\U00010100hus"), {{"hus", 1, 0}, {"hus", 1, 5}}}, // U+10100, punctuation
        {QStringLiteral("hus\U0001039Fåben"), {{"hus", 1, 0}, {"åben", 6, 5}}}, // U+1039F, punctuation
        {QStringLiteral("\U000E0001hus\U000E0001"), {}},                     // U+E0001, a format character
        {QStringLiteral("hus\U0001F600åben"), {}},                           // a symbol
        {QStringLiteral("hus\U0001D7CE"), {}},                               // a digit
        {QStringLiteral("\U00010400hus"), {}},                               // a letter
        {QString(QChar(0xD800)) + QStringLiteral("hus") + QChar(0xDC00), {}}, // lone surrogates
        {QStringLiteral("\U00010100hus\U00010100"), {{"hus", 1, 2}}},
    };
    const auto trie = makeTrie({{QStringLiteral("hus"), 1}, {QStringLiteral("åben"), 6}});
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(findWhole(*trie, c.text), c.expected);
    }
}

TEST(TrieFindWholeWords, PhraseNeighboursComeFromTheText)
{
    // The inner "dialog" of "åben dialog" is whole (space before it); the phrase is whole too.
    const auto trie = makeTrie({{QStringLiteral("åben dialog"), 1}, {QStringLiteral("dialog"), 2}, {QStringLiteral("og"), 3}});
    // "dialog" at 5 has a line feed before it and '!' after it. "og" is not reported, because the
    // 'l' before it is a letter.
    EXPECT_EQ(findWhole(*trie, QStringLiteral("åben\ndialog!")),
              (std::vector<Report>{{QStringLiteral("åben dialog"), 1, 0}, {QStringLiteral("dialog"), 2, 5}}));
}

// ---------------------------------------------------------------------------------------------

namespace {

// The walk is iterative, with an explicit stack, and maps each node's path of letters from the
// root to the node; the root gets the empty path. Deep chains therefore cost no recursion.
std::map<QString, const TTrieNode *> nodesByPath(const TTrieNode &root)
{
    std::map<QString, const TTrieNode *> out;
    std::vector<std::pair<QString, const TTrieNode *>> stack{{QString(), &root}};
    while (!stack.empty()) {
        auto [path, node] = stack.back();
        stack.pop_back();
        out[path] = node;
        for (const auto [letter, child] : node->ChildrenPairs())
            stack.emplace_back(path + letter, child);
    }
    return out;
}

QString randomWord(std::mt19937 &rng, const QString &alphabet, int maxLength)
{
    // The word length is drawn from 1 to maxLength, so a word is never empty. Each letter is drawn
    // uniformly from the alphabet.
    std::uniform_int_distribution<int> len(1, maxLength);
    std::uniform_int_distribution<int> pick(0, int(alphabet.size()) - 1);
    QString w;
    for (int i = len(rng); i > 0; --i)
        w += alphabet[pick(rng)];
    return w;
}

} // namespace

TEST(TrieBuild, FailNodeIsTheLongestProperSuffixInTheTrie)
{
    // A fixed seed makes the 50 rounds of 40 random keys the same on every run.
    std::mt19937 rng(1234);
    for (int round = 0; round < 50; ++round) {
        TTrie trie(true, true);
        for (int i = 0; i < 40; ++i)
            trie.Add(randomWord(rng, QStringLiteral("abcå"), 7), i);
        trie.Build();
        const auto nodes = nodesByPath(trie.Root());
        for (const auto &[path, node] : nodes) {
            QString expected; // the root for none
            // Suffixes are tried from the longest proper one (cut 1) down to a single letter, and
            // the first that is itself a node path is the expected fail node. For path "abca",
            // with "bca" and "ca" absent and "a" present, the fail node is node "a". If no suffix
            // is a node, the empty path gives the root.
            for (qsizetype cut = 1; cut < path.size(); ++cut) {
                if (nodes.count(path.mid(cut))) {
                    expected = path.mid(cut);
                    break;
                }
            }
            ASSERT_EQ(node->Fail(), nodes.at(expected)) << path.toStdString();
            if (node->Data()) {
                // A node that carries data must hold as its first value the key spelled by its
                // path.
                ASSERT_EQ(node->Data()->GetValue1(), path);
            }
        }
    }
}

// Every occurrence of every key in an already mapped text, by end position, longest first.
std::vector<Report> plainScan(const std::map<QString, int> &keys, const QString &mapped)
{
    // This is a brute-force reference. For each end position, every key ending exactly there is
    // collected and emitted with start = end minus its length. Distinct keys of equal length
    // cannot end at the same position, so sorting by length alone fixes the order even though
    // std::sort is not stable.
    std::vector<Report> expected;
    for (qsizetype end = 1; end <= mapped.size(); ++end) {
        std::vector<std::pair<QString, int>> here;
        for (const auto &[key, data] : keys)
            if (key.size() <= end && mapped.mid(end - key.size(), key.size()) == key)
                here.emplace_back(key, data);
        std::sort(here.begin(), here.end(), [](const auto &l, const auto &r) { return l.first.size() > r.first.size(); });
        for (const auto &[key, data] : here)
            expected.emplace_back(key, data, int(end - key.size()));
    }
    return expected;
}

// Nodes with many children (a few, dozens, hundreds), letters below and above U+0100.
TEST(TrieFind, NodesWithManyChildren)
{
    // The pool is 26 Latin letters, 24 Greek small letters (α to ω without ς) and 250 CJK
    // ideographs, 300 in all, so width 300 uses every one.
    QString letters;
    for (char16_t c = u'a'; c <= u'z'; ++c)
        letters += QChar(c);
    for (char16_t c = 0x3B1; c <= 0x3C9; ++c)
        if (c != 0x3C2) // the final sigma folds to another letter
            letters += QChar(c);
    for (char16_t c = 0x4E00; c < 0x4E00 + 250; ++c)
        letters += QChar(c);
    std::mt19937 rng(7);
    // Single-letter keys give the root width children, and the keys "q"+c and "qa"+c+c give the
    // nodes "q" and "qa" width children each.
    for (const int width : {5, 12, 40, 300}) {
        SCOPED_TRACE(width);
        const QString alphabet = letters.left(width);
        std::map<QString, int> keys;
        TTrie trie(true, true);
        int data = 0;
        for (const QChar c : alphabet) {
            // The three keys differ in length for each letter, so none collide. Data counts up
            // from 1, and the map records the same value as the trie.
            for (const QString &key : {QString(c), QStringLiteral("q") + c, QStringLiteral("qa") + c + c}) {
                trie.Add(key, ++data);
                keys[key] = data;
            }
        }
        trie.Build();
        std::uniform_int_distribution<int> pick(0, int(alphabet.size()) - 1);
        QString text;
        for (int i = 0; i < 3000; ++i)
            text += (rng() % 3 == 0) ? QChar(u'q') : alphabet[pick(rng)];
        // The text is already lower case with no white space or dashes, so it serves unchanged as
        // the mapped text for the reference scan.
        ASSERT_EQ(findAll(trie, text), plainScan(keys, text));
    }
}

// Every occurrence, in the documented order, against a plain scan over all keys.
TEST(TrieFind, AgreesWithAPlainScanOnRandomTexts)
{
    std::mt19937 rng(99);
    const QString alphabet = QStringLiteral("abAB å\u00A0\n-\u2013");
    for (int round = 0; round < 300; ++round) {
        std::map<QString, int> keys;
        TTrie trie(true, true);
        for (int i = 0; i < 12; ++i) {
            const QString word = randomWord(rng, QStringLiteral("abAB å-"), 5);
            trie.Add(word, i);
            // The reference map is keyed by the lowered word, so when two random words lower
            // alike, the later data replaces the earlier, as in the trie.
            keys[word.toLower()] = i;
        }
        trie.Build();
        const QString text = randomWord(rng, alphabet, 60);
        // The reference text is mapped the way the trie is expected to see it: lower case, NBSP
        // and LF become a space, and the en dash becomes a hyphen. Each mapping replaces one unit
        // with one unit, so positions in the mapped text equal positions in the original.
        QString mapped = text.toLower();
        for (QChar &ch : mapped) {
            if (ch == u'\u00A0' || ch == u'\n')
                ch = u' ';
            else if (ch == u'\u2013')
                ch = u'-';
        }
        ASSERT_EQ(findAll(trie, text), plainScan(keys, mapped)) << "round " << round;
    }
}
