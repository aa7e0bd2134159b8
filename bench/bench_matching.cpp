// Word matching and page building on a realistic scale: a trie of 20,000 words and phrases,
// 1 MB of UTF-16 text (524,288 units) with about 30,000 links.
#include "matching/AhoCorasick.h"
#include "matching/TextUtils.h"

#include <benchmark/benchmark.h>

#include <QStringList>

#include <chrono>
#include <climits>
#include <random>
#include <set>

using parts::TTextUtils;
using parts::TTrie;

namespace {

// Also the modulus for picking a list word into the text, so every entry can appear in it.
constexpr int kWordCount = 20000;
// 512 × 1024 = 524,288 UTF-16 units at 2 bytes each, i.e. 1,048,576 bytes.
constexpr qsizetype kTextUnits = 512 * 1024; // 1 MB of UTF-16

// Joins 1 to 4 syllables drawn from the table below, some with letters outside ASCII, so the
// matcher also meets non-ASCII case folding; the result depends only on the state of rng.
QString makeWord(std::mt19937 &rng)
{
    static const QStringList syllables = {
        QStringLiteral("la"), QStringLiteral("ge"), QStringLiteral("gyl"), QStringLiteral("di"), QStringLiteral("å"),
        QStringLiteral("ben"), QStringLiteral("ska"), QStringLiteral("rø"), QStringLiteral("de"), QStringLiteral("hus"),
        QStringLiteral("kon"), QStringLiteral("tor"), QStringLiteral("mæ"), QStringLiteral("ne"), QStringLiteral("sk"),
        QStringLiteral("vin"), QStringLiteral("ter"), QStringLiteral("bo"), QStringLiteral("gen"), QStringLiteral("lys"),
        QStringLiteral("ord"), QStringLiteral("et"), QStringLiteral("by"), QStringLiteral("fø"), QStringLiteral("re"),
    };
    std::uniform_int_distribution<int> count(1, 4);
    std::uniform_int_distribution<int> pick(0, int(syllables.size()) - 1);
    QString w;
    for (int n = count(rng); n > 0; --n)
        w += syllables[pick(rng)];
    return w;
}

// Shared input for every case, built once by data(); words[i] is entered in the trie with id i +
// 1.
struct Data
{
    QStringList words;           // as the list spells them: some capitalised, some phrases
    std::vector<QString> unknown; // words that are not in the list
    QString text;
    std::unique_ptr<TTrie> trie;
};

const Data &data()
{
    // Built on the first call, which each case makes before its timed loop, so building never
    // counts in a case's time; the fixed seed gives the same words and text on every run.
    static const Data d = [] {
        Data d;
        std::mt19937 rng(2024);
        std::set<QString> seen;
        while (d.words.size() < kWordCount) {
            QString w = makeWord(rng);
            // One in ten entries becomes a phrase with a space, one in ten a hyphenated pair, one
            // in ten is capitalised, and the other seven stay as generated.
            const int kind = int(rng() % 10);
            if (kind == 0)
                w += QStringLiteral(" ") + makeWord(rng); // phrase
            else if (kind == 1)
                w += QStringLiteral("-") + makeWord(rng);
            else if (kind == 2)
                w[0] = w[0].toUpper();
            // Entries that differ only in case count as duplicates: the second one is dropped and
            // another is drawn, so the loop runs until 20,000 distinct entries exist.
            if (seen.insert(w.toLower()).second)
                d.words.append(w);
        }
        while (d.unknown.size() < 2000) {
            // No syllable contains 'x', so none of these equals a list entry.
            const QString w = makeWord(rng) + QStringLiteral("x");
            d.unknown.push_back(w);
        }
        static const QString separators[] = {
            QStringLiteral(" "), QStringLiteral(" "), QStringLiteral(" "), QStringLiteral(", "), QStringLiteral(". "),
            QStringLiteral("\n"), QStringLiteral("\r\n"), QStringLiteral(" ("), QStringLiteral(") "), QStringLiteral(" & "),
            QStringLiteral(" <"), QStringLiteral("> "), QStringLiteral("\u00A0"), QStringLiteral(" \u2013 "),
        };
        d.text.reserve(kTextUnits + 64);
        while (d.text.size() < kTextUnits) {
            // About 52 % of the pieces are list entries (a quarter of them upper-cased), the rest
            // unknown words, each followed by one separator.
            if (rng() % 100 < 52) {
                QString w = d.words[int(rng() % kWordCount)];
                if (rng() % 4 == 0)
                    w = w.toUpper();
                d.text += w;
            } else {
                d.text += d.unknown[rng() % d.unknown.size()];
            }
            d.text += separators[rng() % std::size(separators)];
        }
        // The last piece may end past the limit, so the text is cut to exactly 524,288 units; the
        // last word can be cut short.
        d.text.truncate(kTextUnits);
        d.trie = std::make_unique<TTrie>(true, true);
        for (int i = 0; i < kWordCount; ++i)
            d.trie->Add(d.words[i], i + 1);
        d.trie->Build();
        return d;
    }();
    return d;
}

void setMegabytesPerSecond(benchmark::State &state, qsizetype units)
{
    // Bytes of UTF-16 in millions: 524,288 units × 2 / 1e6 = 1.048576.
    const double megabytes = double(units) * 2 / 1e6;
    // An iteration-invariant rate is multiplied by the iteration count and divided by the measured
    // time, giving MB per second of text.
    state.counters["MB/s"] = benchmark::Counter(megabytes, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TrieBuild20000Words(benchmark::State &state)
{
    const Data &d = data();
    // Timed: Add of every word and Build. Freeing the trie is timed apart (destroy_ms).
    double destroySeconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto trie = std::make_unique<TTrie>(true, true);
        for (int i = 0; i < kWordCount; ++i)
            trie->Add(d.words[i], i + 1);
        trie->Build();
        benchmark::DoNotOptimize(trie.get());
        const auto t1 = std::chrono::steady_clock::now();
        trie.reset();
        const auto t2 = std::chrono::steady_clock::now();
        // With UseManualTime this, not the loop's own clock, is the case's time, so the trie's
        // destruction stays out of it.
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        destroySeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["words"] = kWordCount;
    state.counters["destroy_ms"] = destroySeconds * 1e3 / double(state.iterations());
}

void BM_Find1MB(benchmark::State &state)
{
    const Data &d = data();
    long long reports = 0;
    for (auto _ : state) {
        // Reset each pass so the counter holds the reports of one pass over the text, not a sum.
        reports = 0;
        d.trie->Find(d.text, [&](const QString &, int, int) { ++reports; });
        benchmark::DoNotOptimize(reports);
    }
    state.counters["reports"] = double(reports);
    setMegabytesPerSecond(state, d.text.size());
}

void BM_FindWholeWords1MB(benchmark::State &state)
{
    const Data &d = data();
    long long reports = 0;
    for (auto _ : state) {
        reports = 0;
        TTrie::FindWholeWords(*d.trie, d.text, [&](const QString &, int, int) { ++reports; });
        benchmark::DoNotOptimize(reports);
    }
    state.counters["matches"] = double(reports);
    setMegabytesPerSecond(state, d.text.size());
}

void BM_ConvertToHtml1MB(benchmark::State &state)
{
    const Data &d = data();
    QString page;
    for (auto _ : state) {
        page = TTextUtils::ConvertToHtml(d.text, *d.trie, true);
        benchmark::DoNotOptimize(page.constData());
    }
    // Each link the page gets carries class="wh", so counting that attribute counts the links.
    state.counters["links"] = double(page.count(QStringLiteral("class=\"wh\"")));
    state.counters["page_units"] = double(page.size());
    setMegabytesPerSecond(state, d.text.size());
}

// For comparison: the same links put in by erasing and inserting each one in place, from the
// end of the text to its start.
void BM_EraseInsertLinks1MB(benchmark::State &state)
{
    const Data &d = data();
    struct Link
    {
        int start;
        int length;
        int id;
    };
    std::vector<Link> links;
    TTrie::FindWholeWords(*d.trie, d.text, [&](const QString &key, int id, int start) {
        links.push_back({start, int(key.size()), id});
    });
    // Working from the end of the text to its start keeps each earlier link's start offset valid
    // after the later ones are inserted.
    std::sort(links.begin(), links.end(), [](const Link &l, const Link &r) { return l.start > r.start; });
    for (auto _ : state) {
        QString result = d.text;
        int firstLinked = INT_MAX;
        for (const Link &l : links) {
            // firstLinked is the start of the link inserted last, the lowest so far; a link
            // reaching past it would overlap, e.g. a link at 95 with length 10 ends at 105 > 100
            // and is skipped.
            if (l.start + l.length > firstLinked)
                continue;
            const QString slice = result.mid(l.start, l.length);
            result.remove(l.start, l.length);
            result.insert(l.start, QStringLiteral("<a href=\"file:///") + QString::number(l.id)
                                       + QStringLiteral("\" class=\"wh\">") + slice + QStringLiteral("</a>"));
            firstLinked = l.start;
        }
        benchmark::DoNotOptimize(result.constData());
    }
}

} // namespace

BENCHMARK(BM_TrieBuild20000Words)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Find1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindWholeWords1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertToHtml1MB)->Unit(benchmark::kMillisecond);
// One iteration only: each insertion moves the rest of the string, so a pass is far slower than
// the other cases.
BENCHMARK(BM_EraseInsertLinks1MB)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
