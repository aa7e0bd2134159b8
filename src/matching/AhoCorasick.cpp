#include "matching/AhoCorasick.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    std::vector<bool> splitter;     // TTrie::isSplitter per unit

    TUnitMaps() : fold(0x10000), searchCI(0x10000), searchCS(0x10000), splitter(0x10000)
    {
        for (char32_t u = 0; u < 0x10000; ++u) {
            const QChar ch(static_cast<char16_t>(u));
            const char16_t folded = ch.isSurrogate() ? char16_t(u) : char16_t(TTrie::FoldCodePoint(u));
            fold[u] = folded;
            searchCI[u] = mapSpaceAndDash(folded);
            searchCS[u] = mapSpaceAndDash(char16_t(u));
            splitter[u] = TTrie::isSplitter(ch);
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

void TTrieNode::TRelease::operator()(TTrieNode *node) const
{
    if (!node->FPooled)
        delete node;
}

TTrieNode::~TTrieNode()
{
    // Free the subtree without recursion, so that a very long key cannot exhaust the stack.
    // Pooled nodes are left to their pool.
    std::vector<TLink> pending;
    auto take = [&](TLink &link) {
        if (link && link->FPooled)
            (void)link.release();
        else if (link)
            pending.push_back(std::move(link));
    };
    take(FFirstChild);
    take(FNextSibling);
    while (!pending.empty()) {
        TLink node = std::move(pending.back());
        pending.pop_back();
        take(node->FFirstChild);
        take(node->FNextSibling);
    }
}

QString TTrieNode::ToString() const
{
    return QString(FLetter);
}

TTrieNode *TTrieNode::FindChild(QChar c) const
{
    for (TTrieNode *child = FFirstChild.get(); child; child = child->FNextSibling.get()) {
        if (child->FKey == c)
            return child;
        if (child->FKey > c)
            break;
    }
    return nullptr;
}

void TTrieNode::set_child(QChar c, std::unique_ptr<TTrieNode> &&value)
{
    if (!value)
        throw std::runtime_error("Can't add an empty node to the dictionary");
    if (FindChild(c))
        throw std::runtime_error(
            QStringLiteral("Can't add node \"%1\" to the dictionary second time").arg(c).toStdString());
    Link(c, TLink(value.release()));
}

void TTrieNode::Link(QChar c, TLink &&value)
{
    TLink *slot = &FFirstChild;
    while (*slot && (*slot)->FKey < c)
        slot = &(*slot)->FNextSibling;
    value->FKey = c;
    value->FNextSibling = std::move(*slot);
    *slot = std::move(value);
}

// ---------------------------------------------------------------------------------------------
// The trie's own nodes live in large blocks: one allocation per few thousand nodes, and nodes
// made one after the other lie side by side.

class TTrie::TNodePool
{
public:
    TNodePool() = default;
    TNodePool(const TNodePool &) = delete;
    TNodePool &operator=(const TNodePool &) = delete;

    ~TNodePool()
    {
        // Links between pooled nodes own nothing; drop them all first, so that no destructor
        // looks at a node already gone. Links to stand-alone nodes stay and free those.
        ForEach([](TTrieNode &node) {
            if (node.FFirstChild && node.FFirstChild->FPooled)
                (void)node.FFirstChild.release();
            if (node.FNextSibling && node.FNextSibling->FPooled)
                (void)node.FNextSibling.release();
        });
        ForEach([](TTrieNode &node) { node.~TTrieNode(); });
    }

    template <typename... Args>
    TTrieNode *Make(Args &&...args)
    {
        if (FBlocks.empty() || FUsedInLast == FBlocks.back().second) {
            // Blocks grow with the trie: small tries stay small.
            const std::size_t size = FBlocks.empty() ? kFirstBlockNodes : std::min(FBlocks.back().second * 2, kMaxBlockNodes);
            FBlocks.emplace_back(std::make_unique<TSlot[]>(size), size);
            FUsedInLast = 0;
        }
        TTrieNode *node = new (&FBlocks.back().first[FUsedInLast]) TTrieNode(std::forward<Args>(args)...);
        ++FUsedInLast;
        node->FPooled = true;
        return node;
    }

private:
    static constexpr std::size_t kFirstBlockNodes = 64;
    static constexpr std::size_t kMaxBlockNodes = 8192;
    struct alignas(TTrieNode) TSlot
    {
        std::byte bytes[sizeof(TTrieNode)];
    };

    template <typename F>
    void ForEach(F f)
    {
        for (std::size_t b = 0; b < FBlocks.size(); ++b) {
            const std::size_t used = b + 1 == FBlocks.size() ? FUsedInLast : FBlocks[b].second;
            for (std::size_t i = 0; i < used; ++i)
                f(*std::launder(reinterpret_cast<TTrieNode *>(&FBlocks[b].first[i])));
        }
    }

    std::vector<std::pair<std::unique_ptr<TSlot[]>, std::size_t>> FBlocks; // storage, node count
    std::size_t FUsedInLast = 0;
};

// ---------------------------------------------------------------------------------------------
// Flat automaton. The root and the nodes of depth 1 and 2, which nearly every search step
// passes, come first and together; below them each subtree is numbered depth first, so that
// walking down a word reads memory in order and a node's first child is the node right after
// it. Each node's edges lie together, sorted by letter. The keys that end at a node or on its
// fail chain form a linked list of outputs, longest first.

struct TTrie::TAutomaton
{
    struct TNode
    {
        std::uint32_t edgeBegin = 0; // this node's edges: up to the next node's edgeBegin
        std::uint32_t fail = 0;
        std::uint32_t out = kNone;   // first output of this node or its fail chain
        char16_t firstLetter = 0;    // letter of the first child
        std::uint16_t flags = 0;
    };
    static constexpr std::uint16_t kHasChildren = 1;
    static constexpr std::uint16_t kFirstChildNext = 2; // the first child is node n + 1
    struct TOutputLink
    {
        std::uint32_t next; // the next shorter key on the fail chain
        std::int32_t length;
        int data;
    };

    std::vector<TNode> nodes; // plus one at the end that closes the last node's edges
    std::vector<char16_t> letters;
    std::vector<std::uint32_t> targets;
    std::uint32_t rootNext[256] = {}; // child of the root for units below U+0100, 0 for none
    std::vector<bool> inKeys = std::vector<bool>(0x10000); // units that some key holds
    std::vector<TOutputLink> outputLinks;
    std::vector<QString> outputKeys;

    TAutomaton() : nodes(2) {}

    std::uint32_t child(std::uint32_t n, char16_t c) const
    {
        if (n == 0 && c < 256)
            return rootNext[c];
        const TNode &node = nodes[n];
        if (c == node.firstLetter && (node.flags & kHasChildren))
            return (node.flags & kFirstChildNext) ? n + 1 : targets[node.edgeBegin];
        if (c < node.firstLetter || !(node.flags & kHasChildren))
            return 0;
        // The other children, sorted by letter.
        const std::uint32_t begin = node.edgeBegin + 1;
        const std::uint32_t end = nodes[n + 1].edgeBegin;
        const char16_t *l = letters.data();
        if (end - begin > 64) {
            const char16_t *it = std::lower_bound(l + begin, l + end, c);
            return it != l + end && *it == c ? targets[std::uint32_t(it - l)] : 0;
        }
        std::uint32_t i = begin;
#if defined(__SSE2__)
        const __m128i needle = _mm_set1_epi16(short(c));
        for (; i + 8 <= end; i += 8) {
            const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i *>(l + i));
            const int hits = _mm_movemask_epi8(_mm_cmpeq_epi16(row, needle));
            if (hits)
                return targets[i + std::uint32_t(__builtin_ctz(unsigned(hits)) / 2)];
        }
#endif
        for (; i < end; ++i)
            if (l[i] == c)
                return targets[i];
        return 0;
    }

    std::uint32_t step(std::uint32_t state, char16_t c) const
    {
        if (!inKeys[c])
            return 0; // no node continues with c: straight back to the root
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
    : FPool(std::make_unique<TNodePool>()),
      FRoot(FPool->Make()),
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

void TTrie::Add(const QString &word, int wordData)
{
    const QString key = FAutoTransformTrieWordsToLowCase ? FoldCase(word) : word;
    TTrieNode *node = FRoot;
    for (const QChar c : key) {
        TTrieNode *child = node->get_child(c);
        if (!child) {
            child = FPool->Make(c, node);
            node->Link(c, TTrieNode::TLink(child));
            ++FNodeCount;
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

    // Number the nodes (see the layout above) and lay out the edges as we go: nodes are visited
    // in index order, so each node's edges start where the previous node's end, and a child
    // fills in its own edge target when it is visited. Each node is read once, here: its
    // children and the key that ends at it. The root ends only the empty key, which is never
    // reported.
    struct TPending
    {
        TTrieNode *node;
        std::uint32_t edge;  // the edge from the parent that leads here
        std::uint32_t depth;
    };
    constexpr std::uint32_t kTopDepth = 2;
    std::vector<TTrieNode *> order;
    order.reserve(FNodeCount);
    a.nodes.clear();
    a.nodes.reserve(FNodeCount + 1);
    a.letters.reserve(FNodeCount);
    a.targets.reserve(FNodeCount);
    std::vector<TPending> children;
    auto visit = [&](const TPending &item) {
        const auto index = std::uint32_t(order.size());
        order.push_back(item.node);
        if (item.edge != kNone)
            a.targets[item.edge] = index;
        TAutomaton::TNode &flat = a.nodes.emplace_back();
        flat.edgeBegin = std::uint32_t(a.letters.size());
        if (item.depth > kTopDepth)
            flat.flags |= TAutomaton::kFirstChildNext;
        const TWordTuple &data = item.node->Data();
        if (data && index != 0) {
            const QString key = data->GetValue1();
            flat.out = std::uint32_t(a.outputLinks.size()); // its own key, for now
            a.outputLinks.push_back({kNone, std::int32_t(key.size()), data->GetValue2()});
            a.outputKeys.push_back(key);
        }
        children.clear();
        for (const auto [letter, child] : item.node->ChildrenPairs()) {
            const char16_t c = letter.unicode();
            if (!(flat.flags & TAutomaton::kHasChildren)) {
                flat.flags |= TAutomaton::kHasChildren;
                flat.firstLetter = c;
            }
            children.push_back({child, std::uint32_t(a.letters.size()), item.depth + 1});
            a.letters.push_back(c);
            a.targets.push_back(0);
            a.inKeys[c] = true;
            if (index == 0 && c < 256)
                a.rootNext[c] = std::uint32_t(a.letters.size()); // the edge + 1, made the node below
        }
    };
    // The top levels breadth first; what lies below them waits in order.
    std::vector<TPending> level{{FRoot, kNone, 0}};
    std::vector<TPending> below;
    for (std::size_t head = 0; head < level.size(); ++head) {
        visit(level[head]);
        std::vector<TPending> &to = level[head].depth < kTopDepth ? level : below;
        to.insert(to.end(), children.begin(), children.end());
    }
    // Then each subtree depth first.
    std::vector<TPending> stack(below.rbegin(), below.rend());
    while (!stack.empty()) {
        const TPending item = stack.back();
        stack.pop_back();
        visit(item);
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    const std::size_t count = order.size();
    a.nodes.emplace_back().edgeBegin = std::uint32_t(a.letters.size());
    for (std::uint32_t &root : a.rootNext)
        if (root != 0)
            root = a.targets[root - 1];

    // Fail nodes and output chains, breadth first from each node to its children, so that
    // every shallower node is done.
    std::vector<std::uint32_t> queue;
    queue.reserve(count);
    queue.push_back(0);
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::uint32_t parent = queue[head];
        for (std::uint32_t e = a.nodes[parent].edgeBegin; e < a.nodes[parent + 1].edgeBegin; ++e) {
            const std::uint32_t k = a.targets[e];
            const char16_t letter = a.letters[e];
            queue.push_back(k);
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
            const std::uint32_t own = a.nodes[k].out;
            if (own != kNone)
                a.outputLinks[own].next = a.nodes[fail].out;
            else
                a.nodes[k].out = a.nodes[fail].out;
        }
    }
    for (std::size_t k = 0; k < count; ++k)
        order[k]->SetFail(order[a.nodes[k].fail]);

    FSearch = std::move(automaton);
    FBuilt = true;
}

namespace {

// Word boundaries of a whole-word search: splitters, plus a few further characters. A boundary
// is a whole character: a surrogate pair is looked at as the one code point it encodes.
class TBoundaries
{
public:
    TBoundaries(const std::vector<bool> &splitters, QStringView extra, const char16_t *text, qsizetype n)
        : FSplitters(splitters), FExtra(extra), FText(text), FSize(n)
    {
    }
    // The character that begins at unit `at` (< n).
    bool At(qsizetype at) const
    {
        const char16_t c = FText[at];
        if (QChar::isHighSurrogate(c) && at + 1 < FSize && QChar::isLowSurrogate(FText[at + 1]))
            return TTrie::isSplitterCodePoint(QChar::surrogateToUcs4(c, FText[at + 1]));
        return Unit(c);
    }
    // The character that ends just before unit `end` (> 0).
    bool Before(qsizetype end) const
    {
        const char16_t c = FText[end - 1];
        if (QChar::isLowSurrogate(c) && end >= 2 && QChar::isHighSurrogate(FText[end - 2]))
            return TTrie::isSplitterCodePoint(QChar::surrogateToUcs4(FText[end - 2], c));
        return Unit(c);
    }

private:
    bool Unit(char16_t c) const
    {
        if (FSplitters[c])
            return true;
        for (const QChar extra : FExtra)
            if (extra.unicode() == c)
                return true;
        return false;
    }

    const std::vector<bool> &FSplitters;
    QStringView FExtra;
    const char16_t *FText;
    qsizetype FSize;
};

} // namespace

// The one search loop. With whole words only, an end position is looked at only when the unit
// after it is a boundary (or the text ends there), and each key ending there only when the
// unit before its start is one; the reports are the same as filtering every occurrence.
template <bool WholeWords, typename Sink>
void TTrie::Scan(const QString &text, QStringView extraSplitters, Sink &&sink) const
{
    const TAutomaton &a = *FSearch;
    const TUnitMaps &maps = unitMaps();
    const std::vector<char16_t> &map = FCaseInsensitiveSearch ? maps.searchCI : maps.searchCS;
    const char16_t *p = reinterpret_cast<const char16_t *>(text.utf16());
    const qsizetype n = text.size();
    const TBoundaries boundary(maps.splitter, extraSplitters, p, n);

    auto report = [&](std::uint32_t state, qsizetype i) {
        if constexpr (WholeWords) {
            if (i + 1 < n && !boundary.At(i + 1))
                return;
        }
        for (std::uint32_t t = a.nodes[state].out; t != kNone;) {
            const TAutomaton::TOutputLink link = a.outputLinks[t];
            const qsizetype start = i + 1 - link.length;
            if (!WholeWords || start == 0 || boundary.Before(start))
                sink(a.outputKeys[t], link.data, int(start));
            t = link.next;
        }
    };

    std::uint32_t state = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = map[p[i]];
        if (QChar::isHighSurrogate(c) && FCaseInsensitiveSearch && i + 1 < n && QChar::isLowSurrogate(p[i + 1])) {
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

void TTrie::Find(const QString &text, const TCallback &callback) const
{
    if (!FBuilt)
        throw std::runtime_error("The word trie was changed after its last Build; run Build before searching");
    if (!callback)
        return;
    Scan<false>(text, {}, callback);
}

void TTrie::FindWholeWords(const TTrie &trie, const QString &inputText, const TCallback &callback)
{
    FindWholeWords(trie, inputText, callback, {});
}

void TTrie::FindWholeWords(const TTrie &trie, const QString &inputText, const TCallback &callback,
                           QStringView extraSplitters)
{
    if (!trie.FBuilt)
        throw std::runtime_error("The word trie was changed after its last Build; run Build before searching");
    if (!callback)
        return;
    trie.Scan<true>(inputText, extraSplitters, callback);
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
    return isSplitterCodePoint(ch.unicode());
}

bool TTrie::isSplitterCodePoint(char32_t codePoint)
{
    if (codePoint == 0x00AD || (codePoint >= 0x2010 && codePoint <= 0x2015))
        return true;
    switch (QChar::category(codePoint)) {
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
