// Helpers shared by the matching tests: readable QString output and report collection.
#pragma once

#include "matching/AhoCorasick.h"

#include <QString>

#include <ostream>
#include <tuple>
#include <vector>

inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"';
    for (const QChar ch : s) {
        const char16_t u = ch.unicode();
        if (u >= 0x20 && u < 0x7F && u != '"' && u != '\\') {
            *os << char(u);
        } else {
            static const char hex[] = "0123456789ABCDEF";
            *os << "\\u" << hex[(u >> 12) & 15] << hex[(u >> 8) & 15] << hex[(u >> 4) & 15] << hex[u & 15];
        }
    }
    *os << '"';
}

namespace matchingtest {

// One report of a search: (key, data, start).
using Report = std::tuple<QString, int, int>;

// Gathers each report of Find in the order the trie gives them, so whole result lists can be
// compared with ASSERT_EQ.
inline std::vector<Report> findAll(const parts::TTrie &trie, const QString &text)
{
    std::vector<Report> out;
    trie.Find(text, [&](const QString &key, int data, int start) { out.emplace_back(key, data, start); });
    return out;
}

// The same, through the whole-word filter.
inline std::vector<Report> findWhole(const parts::TTrie &trie, const QString &text)
{
    std::vector<Report> out;
    parts::TTrie::FindWholeWords(trie, text,
                                 [&](const QString &key, int data, int start) { out.emplace_back(key, data, start); });
    return out;
}

} // namespace matchingtest
