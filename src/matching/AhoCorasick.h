// Aho-Corasick automaton over the known sign words and phrases: every occurrence of every stored
// word in a text, in one pass, with whole-word filtering on Unicode word boundaries.
#pragma once

#include "matching/Tuples.h"

#include <QChar>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace parts {

// The word stored at a node: (key, word data).
using TWordTuple = kobu::ITupleRef<QString, int>;

// One node of the trie. A node owns its children, so freeing a node frees its subtree.
// The children form a list sorted by letter (first child, next sibling): lookups behave as a
// dictionary keyed by the letter. The search itself runs on the flat copy that TTrie::Build
// makes. A trie keeps its nodes in a pool of its own; nodes made with new stand alone.
class TTrieNode
{
public:
    // The root: letter U+0000, no parent, no data, no fail node, no children.
    TTrieNode();
    // A child with this letter and parent; it does not link itself into the parent.
    TTrieNode(QChar word, TTrieNode *parent);
    ~TTrieNode();

    TTrieNode(const TTrieNode &) = delete;
    TTrieNode &operator=(const TTrieNode &) = delete;

    // The letter as a one-character string.
    QString ToString() const;

    // The child for c, or nullptr.
    TTrieNode *get_child(QChar c) { return FindChild(c); }
    const TTrieNode *get_child(QChar c) const { return FindChild(c); }
    // Makes value the child for c. When c already has a child this throws
    // "Can't add node "{c}" to the dictionary second time" and changes nothing (value stays
    // with the caller).
    void set_child(QChar c, std::unique_ptr<TTrieNode> &&value);

    QChar Letter() const { return FLetter; }
    TTrieNode *Parent() { return FParent; }
    const TTrieNode *Parent() const { return FParent; }
    TTrieNode *Fail() { return FFailNode; }
    const TTrieNode *Fail() const { return FFailNode; }
    void SetFail(TTrieNode *node) { FFailNode = node; }
    const TWordTuple &Data() const { return FWordData; }
    void SetData(TWordTuple data) { FWordData = std::move(data); }

    // The children as (letter, node) pairs, in letter order.
    template <typename Node>
    class TChildIterator
    {
    public:
        using value_type = std::pair<QChar, Node *>;
        using difference_type = std::ptrdiff_t;
        TChildIterator() = default;
        explicit TChildIterator(Node *node) : FNode(node) {}
        value_type operator*() const { return {FNode->FKey, FNode}; }
        TChildIterator &operator++()
        {
            FNode = FNode->FNextSibling.get();
            return *this;
        }
        TChildIterator operator++(int)
        {
            TChildIterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const TChildIterator &other) const { return FNode == other.FNode; }

    private:
        Node *FNode = nullptr;
    };
    template <typename Node>
    struct TChildren
    {
        Node *first;
        TChildIterator<Node> begin() const { return TChildIterator<Node>(first); }
        TChildIterator<Node> end() const { return TChildIterator<Node>(); }
        bool empty() const { return first == nullptr; }
        std::size_t size() const
        {
            std::size_t n = 0;
            for (auto it = begin(); it != end(); ++it)
                ++n;
            return n;
        }
    };
    TChildren<TTrieNode> ChildrenPairs() { return {FFirstChild.get()}; }
    TChildren<const TTrieNode> ChildrenPairs() const { return {FFirstChild.get()}; }

private:
    friend class TTrie;

    // Frees a node unless a trie's pool holds it.
    struct TRelease
    {
        void operator()(TTrieNode *node) const;
    };
    using TLink = std::unique_ptr<TTrieNode, TRelease>;

    TTrieNode *FindChild(QChar c) const;
    void Link(QChar c, TLink &&value);

    QChar FLetter;
    QChar FKey;          // the letter it is filed under in its parent's children
    bool FPooled = false; // made by a trie's pool, which frees it
    TTrieNode *FParent = nullptr;
    TLink FFirstChild;  // owns the children through the sibling chain
    TLink FNextSibling; // owned by the previous sibling (or the parent)
    TWordTuple FWordData;
    TTrieNode *FFailNode = nullptr;
};

// The trie of known words. Calling order: constructor, any number of Add, Build, then any
// number of Find/FindWholeWords. Not safe for concurrent use.
//
// Case folding: keys (when lowering is on) and text (when the search ignores case) are folded
// by one and the same mapping, code point by code point, independent of the locale; the mapping
// never changes the number of UTF-16 units, so positions and key lengths stay exact.
class TTrie
{
public:
    // (key, wordData, start): the stored key, its data and the 0-based UTF-16 index of the
    // occurrence's first unit in the searched text.
    using TCallback = std::function<void(const QString &key, int wordData, int start)>;

    // A case-insensitive search needs lowered keys, so it also turns on key lowering.
    TTrie(bool autoTransformTrieWordsToLowCase, bool caseInsensitiveSearch);
    ~TTrie();

    TTrie(const TTrie &) = delete;
    TTrie &operator=(const TTrie &) = delete;

    // Stores word with its data; for a key added twice the last data wins.
    void Add(const QString &word, int wordData);
    // Sets the fail node of every node and prepares the search. May run again after more Add.
    void Build();

    // Reports every occurrence of every stored key, in the order of the occurrence's last unit,
    // longest first among those that end at the same unit. A null callback reports nothing.
    // Throws when words were added after the last Build.
    void Find(const QString &text, const TCallback &callback) const;
    // Like Find on trie, passing on only occurrences that stand as whole words.
    static void FindWholeWords(const TTrie &trie, const QString &inputText, const TCallback &callback);
    // The same, with the characters of extraSplitters also counting as word boundaries.
    static void FindWholeWords(const TTrie &trie, const QString &inputText, const TCallback &callback,
                               QStringView extraSplitters);

    // U+2010 to U+2015; the ASCII hyphen-minus is not a dash here.
    static bool isDash(QChar ch);
    // Punctuation, separators, control characters, the soft hyphen and dashes.
    static bool isSplitter(QChar ch);
    // The same for a whole character, also one beyond the Basic Multilingual Plane. Whole-word
    // searches decide boundaries per character, so a surrogate pair counts as what it encodes.
    static bool isSplitterCodePoint(char32_t codePoint);
    // White space as the search maps it to U+0020.
    static bool isWhiteSpace(QChar ch);

    // The case folding used for keys and text: per code point, length-preserving.
    static QString FoldCase(const QString &text);
    static char32_t FoldCodePoint(char32_t cp);

    bool AutoTransformTrieWordsToLowCase() const { return FAutoTransformTrieWordsToLowCase; }
    bool CaseInsensitiveSearch() const { return FCaseInsensitiveSearch; }

    // The root node, for inspection.
    const TTrieNode &Root() const { return *FRoot; }

private:
    struct TAutomaton;
    class TNodePool;

    template <bool WholeWords, typename Sink>
    void Scan(const QString &text, QStringView extraSplitters, Sink &&sink) const;

    std::unique_ptr<TNodePool> FPool; // holds every node, the root included
    TTrieNode *FRoot = nullptr;
    bool FAutoTransformTrieWordsToLowCase = false;
    bool FCaseInsensitiveSearch = false;
    // Flat copy of the trie made by Build, walked by the search.
    std::unique_ptr<TAutomaton> FSearch;
    bool FBuilt = true; // an empty trie is searchable without Build
    std::size_t FNodeCount = 1;
};

} // namespace parts
