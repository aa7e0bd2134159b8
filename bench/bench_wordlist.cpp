// Word-list parsing: a list of 30,000 entries, as text in memory and as a local copy on disk.
#include <benchmark/benchmark.h>

#include "kernel/SignWordsManager.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// Both benchmarks compare the parsed count with this number, one word per array entry.
constexpr int kEntries = 30000;

// Builds a script: a comment line, a version variable, SignWordArray set to an array of quoted
// strings, then a callback call and a function. Entry i reads "i+1:stem i", with the eight stems
// repeating, including non-ASCII letters and a stem with spaces.
QString buildList()
{
    static const char16_t *const stems[] = {u"åben", u"dialog", u"hus", u"kære", u"grøn",
                                            u"skærm", u"tak", u"mødes i morgen"};
    QString array;
    array.reserve(kEntries * 24);
    array += u'[';
    for (int i = 0; i < kEntries; ++i) {
        // Commas go between entries only.
        if (i)
            array += u',';
        array += QStringLiteral("\"%1:%2 %3\"").arg(i + 1).arg(QString::fromUtf16(stems[i % 8])).arg(i);
    }
    array += u']';
    return QStringLiteral("// sign words\nvar version = 7;\nvar SignWordArray=") + array +
           QStringLiteral(";CallBackFromWordsFile();\nfunction done() {}\n");
}

void BM_ExtractFromText(benchmark::State &state)
{
    const QString text = buildList();
    std::size_t words = 0;
    for (auto _ : state) {
        const auto list = mv::TSignWordsManager::ExtractSignWords(text);
        words = static_cast<std::size_t>(list.size());
        benchmark::DoNotOptimize(list.constData());
    }
    // Checks only the count from the last iteration.
    if (words != kEntries)
        state.SkipWithError("wrong number of words");
    state.counters["words"] = static_cast<double>(words);
    // Reports the text's UTF-8 size, not its UTF-16 size.
    state.counters["text_KiB"] = static_cast<double>(text.toUtf8().size()) / 1024.0;
}
BENCHMARK(BM_ExtractFromText)->Unit(benchmark::kMillisecond);

void BM_LoadLocalCopy(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/zor_video.js";
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("\xEF\xBB\xBF");
        f.write(buildList().toUtf8());
    }
    std::size_t words = 0;
    for (auto _ : state) {
        const auto list = mv::TSignWordsManager::LoadSignWords(path);
        words = static_cast<std::size_t>(list.size());
        benchmark::DoNotOptimize(list.constData());
    }
    if (words != kEntries)
        state.SkipWithError("wrong number of words");
    state.counters["words"] = static_cast<double>(words);
}
BENCHMARK(BM_LoadLocalCopy)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
