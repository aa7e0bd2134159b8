#include "matching/AhoCorasick.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <stdexcept>

namespace parts {

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Per-unit tables of the search: what a text unit becomes before it walks the trie.
// Surrogates map to themselves; a surrogate pair is folded as one code point in the search loop.
struct TUnitMaps
{
    std::vector<char16_t> fold;     // case folding of a BMP unit
    std::vector<char16_t> searchCI; // folding, then white space -> U+0020, dash -> U+002D
    std::vector<char16_t> searchCS; // white space -> U+0020, dash -> U+002D

    TUnitMaps() : fold(0x10000), searchCI(0x10000), searchCS(0x10000)
    {
        for (char32_t u = 0; u < 0x10000; ++u) {
            const QChar ch(static_cast<char16_t>(u));
            const char16_t folded = ch.isSurrogate() ? char16_t(u) : char16_t(TTrie::FoldCodePoint(u));
            fold[u] = folded;
            searchCI[u] = mapSpaceAndDash(folded);
            searchCS[u] = mapSpaceAndDash(char16_t(u));
        }
    }

    static char16_t mapSpaceAndDash(char16_t c)
    {
        if (TTrie::isWhiteSpace(QChar(c)))
            return u' ';
        if (TTrie::isDash(QChar(c)))
            return u'-';
        return c;
    }
};

const TUnitMaps &unitMaps()
{
    static const TUnitMaps maps;
    return maps;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TTrieNode

TTrieNode::TTrieNode() : FLetter(QChar(u'\0')) {}

TTrieNode::TTrieNode(QChar word, TTrieNode *parent) : FLetter(word), FParent(parent) {}

TTrieNode::~TTrieNode()
{
    // Free the subtree without recursion, so that a very long key cannot exhaust the stack.
    std::vector<std::unique_ptr<TTrieNode>> pending;
    for (auto &child : FChildren)
        pending.push_back(std::move(child.second));
    FChildren.clear();
    while (!pending.empty()) {
        std::unique_ptr<TTrieNode> node = std::move(pending.back());
        pending.pop_back();
        for (auto &child : node->FChildren)
            pending.push_back(std::move(child.second));
        node->FChildren.clear();
    }
}

QString TTrieNode::ToString() const
{
    return QString(FLetter);
}

static TTrieNode::TChildren::const_iterator findChild(const TTrieNode::TChildren &children, QChar c)
{
    return std::lower_bound(children.begin(), children.end(), c,
                            [](const auto &pair, QChar letter) { return pair.first < letter; });
}

TTrieNode *TTrieNode::get_child(QChar c) const
{
    const auto it = findChild(FChildren, c);
    return it != FChildren.end() && it->first == c ? it->second.get() : nullptr;
}

void TTrieNode::set_child(QChar c, std::unique_ptr<TTrieNode> &&value)
{
    const auto it = findChild(FChildren, c);
    if (it != FChildren.end() && it->first == c)
        throw std::runtime_error(
            QStringLiteral("Can't add node \"%1\" to the dictionary second time").arg(c).toStdString());
    FChildren.emplace(it, c, std::move(value));
}

// ---------------------------------------------------------------------------------------------
// Flat automaton: nodes numbered in breadth-first order, children as sorted letter runs.

struct TTrie::TAutomaton
{
    struct TNode
    {
        std::uint32_t edgeBegin = 0;
        std::uint32_t edgeCount = 0;
        std::uint32_t fail = 0;
        std::uint32_t out = kNone; // nearest node on the fail chain (itself first) that ends a key
    };
    struct TOutput
    {
        QString key;
        int data = 0;
        int length = 0;
    };

    std::vector<TNode> nodes;
    std::vector<char16_t> letters;       // per edge, sorted within a node
    std::vector<std::uint32_t> targets;  // per edge
    std::vector<std::uint32_t> rootNext; // 65536 entries: child of the root per unit, 0 for none
    std::vector<std::uint32_t> outputIndex; // per node: index into outputs, kNone when no key ends
    std::vector<TOutput> outputs;

    TAutomaton() : nodes(1), rootNext(0x10000, 0), outputIndex(1, kNone) {}

    std::uint32_t child(std::uint32_t n, char16_t c) const
    {
        if (n == 0)
            return rootNext[c];
        const TNode &node = nodes[n];
        const char16_t *first = letters.data() + node.edgeBegin;
        const std::uint32_t count = node.edgeCount;
        if (count <= 8) {
            for (std::uint32_t i = 0; i < count; ++i)
                if (first[i] == c)
                    return targets[node.edgeBegin + i];
            return 0;
        }
        const char16_t *last = first + count;
        const char16_t *it = std::lower_bound(first, last, c);
        return it != last && *it == c ? targets[node.edgeBegin + std::uint32_t(it - first)] : 0;
    }

    std::uint32_t step(std::uint32_t state, char16_t c) const
    {
        for (;;) {
            const std::uint32_t next = child(state, c);
            if (next != 0 || state == 0)
                return next;
            state = nodes[state].fail;
        }
    }
};

// ---------------------------------------------------------------------------------------------
// TTrie

TTrie::TTrie(bool autoTransformTrieWordsToLowCase, bool caseInsensitiveSearch)
    : FRoot(std::make_unique<TTrieNode>()),
      FAutoTransformTrieWordsToLowCase(autoTransformTrieWordsToLowCase || caseInsensitiveSearch),
      FCaseInsensitiveSearch(caseInsensitiveSearch),
      FSearch(std::make_unique<TAutomaton>())
{
}

TTrie::~TTrie() = default;

char32_t TTrie::FoldCodePoint(char32_t cp)
{
    // Simple case folding, then lower case: letters that differ only in case (also the final
    // sigma, the long s, the micro sign) meet in one lower-case unit. One code point in, one out.
    // The capital I with dot has only a two-unit full lower case; its simple one is "i".
    if (cp == 0x0130)
        return u'i';
    const char32_t folded = QChar::toLower(QChar::toCaseFolded(cp));
    return QChar::requiresSurrogates(folded) == QChar::requiresSurrogates(cp) ? folded : cp;
}

QString TTrie::FoldCase(const QString &text)
{
    QString result(text);
    char16_t *p = reinterpret_cast<char16_t *>(result.data());
    const qsizetype n = result.size();
    const std::vector<char16_t> &fold = unitMaps().fold;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = p[i];
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(p[i + 1])) {
            const char32_t folded = FoldCodePoint(QChar::surrogateToUcs4(c, p[i + 1]));
            p[i] = QChar::highSurrogate(folded);
            p[i + 1] = QChar::lowSurrogate(folded);
            ++i;
        } else {
            p[i] = fold[c];
        }
    }
    return result;
}

bool TTrie::EqualFolded(const QChar *a, const QChar *b, qsizetype n)
{
    const std::vector<char16_t> &fold = unitMaps().fold;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t ca = a[i].unicode();
        const char16_t cb = b[i].unicode();
        if (QChar::isHighSurrogate(ca) && i + 1 < n && QChar::isLowSurrogate(a[i + 1].unicode())) {
            // A surrogate pair folds as one code point; folding keeps it a pair.
            if (!QChar::isHighSurrogate(cb) || !QChar::isLowSurrogate(b[i + 1].unicode()))
                return false;
            if (FoldCodePoint(QChar::surrogateToUcs4(ca, a[i + 1].unicode()))
                != FoldCodePoint(QChar::surrogateToUcs4(cb, b[i + 1].unicode())))
                return false;
            ++i;
            continue;
        }
        if (fold[ca] != fold[cb])
            return false;
    }
    return true;
}

void TTrie::Add(const QString &word, int wordData)
{
    const QString key = FAutoTransformTrieWordsToLowCase ? FoldCase(word) : word;
    TTrieNode *node = FRoot.get();
    for (const QChar c : key) {
        TTrieNode *child = node->get_child(c);
        if (!child) {
            auto created = std::make_unique<TTrieNode>(c, node);
            child = created.get();
            node->set_child(c, std::move(created));
        }
        node = child;
    }
    node->SetData(kobu::TTuple<QString, int>::Create(key, wordData));
    FBuilt = false;
}

void TTrie::Build()
{
    auto automaton = std::make_unique<TAutomaton>();
    TAutomaton &a = *automaton;
    std::vector<TTrieNode *> order{FRoot.get()};
    std::vector<std::uint32_t> parentOf{0};
    std::vector<char16_t> letterOf{0};

    // Number the nodes breadth first and lay out their children.
    for (std::size_t k = 0; k < order.size(); ++k) {
        TTrieNode *node = order[k];
        if (k > 0) {
            a.nodes.emplace_back();
            a.outputIndex.push_back(kNone);
        }
        TAutomaton::TNode &flat = a.nodes[k];
        flat.edgeBegin = std::uint32_t(a.letters.size());
        flat.edgeCount = std::uint32_t(node->ChildrenPairs().size());
        for (const auto &[letter, child] : node->ChildrenPairs()) {
            const auto index = std::uint32_t(order.size());
            order.push_back(child.get());
            parentOf.push_back(std::uint32_t(k));
            letterOf.push_back(letter.unicode());
            a.letters.push_back(letter.unicode());
            a.targets.push_back(index);
            if (k == 0)
                a.rootNext[letter.unicode()] = index;
        }
        // The root ends only the empty key, which is never reported.
        if (k > 0 && node->Data()) {
            a.outputIndex[k] = std::uint32_t(a.outputs.size());
            const QString key = node->Data()->GetValue1();
            a.outputs.push_back({key, node->Data()->GetValue2(), int(key.size())});
        }
    }

    // Fail nodes, breadth first, so that every shallower node already has its own.
    FRoot->SetFail(FRoot.get());
    a.nodes[0].fail = 0;
    for (std::size_t k = 1; k < order.size(); ++k) {
        const std::uint32_t parent = parentOf[k];
        const char16_t letter = letterOf[k];
        std::uint32_t fail = 0;
        if (parent != 0) {
            std::uint32_t f = a.nodes[parent].fail;
            while (f != 0 && a.child(f, letter) == 0)
                f = a.nodes[f].fail;
            fail = a.child(f, letter);
            if (fail == k)
                fail = 0;
        }
        a.nodes[k].fail = fail;
        a.nodes[k].out = a.outputIndex[k] != kNone ? std::uint32_t(k) : a.nodes[fail].out;
        order[k]->SetFail(order[fail]);
    }

    FSearch = std::move(automaton);
    FBuilt = true;
}

void TTrie::Find(const QString &text, const TCallback &callback) const
{
    if (!FBuilt)
        throw std::runtime_error("The word trie was changed after its last Build; run Build before searching");
    if (!callback)
        return;
    const TAutomaton &a = *FSearch;
    const std::vector<char16_t> &map = FCaseInsensitiveSearch ? unitMaps().searchCI : unitMaps().searchCS;
    const char16_t *p = reinterpret_cast<const char16_t *>(text.utf16());
    const qsizetype n = text.size();

    auto report = [&](std::uint32_t state, qsizetype i) {
        for (std::uint32_t t = a.nodes[state].out; t != kNone; t = a.nodes[a.nodes[t].fail].out) {
            const TAutomaton::TOutput &o = a.outputs[a.outputIndex[t]];
            callback(o.key, o.data, int(i + 1 - o.length));
        }
    };

    std::uint32_t state = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = map[p[i]];
        if (FCaseInsensitiveSearch && QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(p[i + 1])) {
            const char32_t folded = FoldCodePoint(QChar::surrogateToUcs4(c, p[i + 1]));
            state = a.step(state, QChar::highSurrogate(folded));
            if (a.nodes[state].out != kNone)
                report(state, i);
            ++i;
            state = a.step(state, QChar::lowSurrogate(folded));
        } else {
            state = a.step(state, c);
        }
        if (a.nodes[state].out != kNone)
            report(state, i);
    }
}

void TTrie::FindWholeWords(const TTrie &trie, const QString &inputText, const TCallback &callback)
{
    if (!callback) {
        trie.Find(inputText, nullptr);
        return;
    }
    const qsizetype length = inputText.size();
    trie.Find(inputText, [&](const QString &key, int wordData, int start) {
        const qsizetype end = qsizetype(start) + key.size();
        if (start != 0 && !isSplitter(inputText[start - 1]))
            return;
        if (end < length && !isSplitter(inputText[end]))
            return;
        callback(key, wordData, start);
    });
}

bool TTrie::isDash(QChar ch)
{
    return ch.unicode() >= 0x2010 && ch.unicode() <= 0x2015;
}

bool TTrie::isWhiteSpace(QChar ch)
{
    const char16_t u = ch.unicode();
    if (u <= 0xFF)
        return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0x85 || u == 0xA0;
    switch (ch.category()) {
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

bool TTrie::isSplitter(QChar ch)
{
    if (ch.unicode() == 0x00AD || isDash(ch))
        return true;
    switch (ch.category()) {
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
        return false;
    }
}

} // namespace parts
