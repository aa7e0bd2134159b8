// The word trie of a word list, built once per list and shared by every text window.
#include "kernel/SignWordsManager.h"

#include "matching/AhoCorasick.h"

#include <atomic>

namespace mv {

namespace {

std::atomic<std::uint64_t> g_trieBuilds{0};

} // namespace

TSignWordsManager::TSharedTrie TSignWordsManager::BuildTrie(const TWords &words)
{
    auto trie = std::make_shared<parts::TTrie>(true, true);
    for (const TWordInfo &w : words) {
        if (w.WordId != 0)
            trie->Add(w.WordText, w.WordId);
    }
    trie->Build();
    g_trieBuilds.fetch_add(1, std::memory_order_relaxed);
    return trie;
}

std::uint64_t TSignWordsManager::TrieBuildCount()
{
    return g_trieBuilds.load(std::memory_order_relaxed);
}

TSignWordsManager::TSharedTrie TSignWordsManager::GetSignWordsTrie() const
{
    {
        std::lock_guard<std::mutex> guard(FWords->Lock);
        if (FWords->Trie)
            return FWords->Trie;
    }
    // An empty trie is searchable without Build.
    static const TSharedTrie empty = std::make_shared<const parts::TTrie>(true, true);
    return empty;
}

} // namespace mv
