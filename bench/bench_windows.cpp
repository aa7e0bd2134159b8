// Windows: the time from a press of "Indsæt tekst" to the page shown in the text window (a
// 10,000-word text against a 20,000-word list), and from a click on a word to the first picture
// drawn in the video window, for a video fetched from a loopback server and for one already in
// the cache. Headless: offscreen windows, the real web engine, SDL's dummy audio driver.
#include <benchmark/benchmark.h>

#include "HttpTestServer.h"

#include "forms/FormMain.h"
#include "forms/FormVideo.h"
#include "forms/FormView.h"
#include "forms/WebBrowserEx.h"
#include "kernel/Kernel.h"
#include "player/AVView.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kListWords = 20000;
constexpr int kTextWords = 10000;
constexpr int kClickWords = 400; // distinct words on the click page: one fresh id per uncached click

std::string gClip;
std::vector<QString> gWords; // gWords[i] has id i + 1

bool WaitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        if (!done())
            QThread::usleep(100);
    }
    return true;
}

void MakeWords()
{
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> len(3, 9), letter(0, 25);
    std::set<QString> seen;
    while (int(gWords.size()) < kListWords) {
        QString w;
        const int parts = gWords.size() % 10 == 9 ? 2 : 1; // every tenth entry is a phrase
        for (int p = 0; p < parts; ++p) {
            if (p)
                w += QLatin1Char(' ');
            const int n = len(rng);
            for (int i = 0; i < n; ++i)
                w += QChar(u'a' + letter(rng));
        }
        if (seen.insert(w).second)
            gWords.push_back(w);
    }
}

std::string WordListScript()
{
    QJsonArray array;
    for (size_t i = 0; i < gWords.size(); ++i)
        array.append(QString::number(i + 1) + QLatin1Char(':') + gWords[i]);
    return "var SignWordArray=" + QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString()
        + ";CallBackFromWordsFile(SignWordArray);\n";
}

// About half known words (some phrases), half words the list does not have, with punctuation
// and a line break every twelve words.
QString MakeText(int words)
{
    std::mt19937 rng(777);
    std::uniform_int_distribution<int> pick(0, kListWords - 1), coin(0, 1);
    QString text;
    for (int i = 0; i < words; ++i) {
        text += coin(rng) ? gWords[pick(rng)] : QStringLiteral("xq%1").arg(i);
        text += (i % 12 == 11) ? QStringLiteral(".\n") : (i % 5 == 4 ? QStringLiteral(", ") : QStringLiteral(" "));
    }
    return text;
}

// Calls fn with each window of type T at the moment it is shown (before it is painted).
template <class T>
class ShowHook : public QObject {
public:
    explicit ShowHook(std::function<void(T *)> fn) : FFn(std::move(fn)) { qApp->installEventFilter(this); }
    ~ShowHook() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::Show)
            if (auto *w = qobject_cast<T *>(o))
                FFn(w);
        return false;
    }

private:
    std::function<void(T *)> FFn;
};

struct Setup {
    testhttp::HttpServer server;
    std::string wordList = WordListScript();
    std::unique_ptr<mv::TFormMain> main;

    Setup()
    {
        server.setHandler([this](const testhttp::Request &r) {
            if (r.target == "/video/zor_video.js")
                return testhttp::Answer::Ok(wordList, "Tue, 01 Dec 2026 10:00:00 GMT");
            return testhttp::Answer::Ok(gClip);
        });
        main = std::make_unique<mv::TFormMain>(QString::fromStdString(server.baseUrl()));
        main->show();
        main->Kernel()->GetSignWordsManager()->WaitForTaskCompleted();
    }
};

void BM_PressToPageShown(benchmark::State &state)
{
    Setup s;
    QApplication::clipboard()->setText(MakeText(kTextWords));
    double handedMs = 0;
    for (auto _ : state) {
        QElapsedTimer t;
        std::optional<qint64> shownNs;
        ShowHook<mv::TFormView> hook([&](mv::TFormView *view) {
            // Init has run: the page has been built and handed to the web view.
            handedMs += double(t.nsecsElapsed()) / 1e6;
            QObject::connect(view->WebBrowser(), &QWebEngineView::loadFinished, view, [&, view](bool ok) {
                if (!ok || shownNs)
                    return;
                shownNs = t.nsecsElapsed();
                QMetaObject::invokeMethod(view, [view] { view->close(); }, Qt::QueuedConnection);
            });
        });
        t.start();
        s.main->btInsertText->click(); // returns when the text window has closed
        if (!shownNs) {
            state.SkipWithError("the page was not shown");
            break;
        }
        state.SetIterationTime(double(*shownNs) / 1e9);
    }
    // Of that, the part until the page is handed to the web view (trie, conversion, window).
    state.counters["handed_ms"] = benchmark::Counter(handedMs, benchmark::Counter::kAvgIterations);
}

// Opens the text window with kClickWords distinct words and runs `body` inside it.
void WithClickPage(Setup &s, const std::function<void(mv::TFormView *)> &body)
{
    QString text;
    for (int i = 0; i < kClickWords; ++i)
        text += gWords[i * 7] + QLatin1String(i % 8 == 7 ? ".\n" : " ");
    QApplication::clipboard()->setText(text);
    ShowHook<mv::TFormView> hook([&](mv::TFormView *view) {
        QMetaObject::invokeMethod(view, [&body, view] {
            body(view);
            view->close();
        }, Qt::QueuedConnection);
    });
    s.main->btInsertText->click();
}

QPoint LinkCentre(QWebEngineView *view, int id)
{
    // Asked again until the page with the link has loaded.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 20000) {
        std::optional<QVariant> result;
        view->page()->runJavaScript(
            QStringLiteral("(() => { const a = document.querySelector('a[href=\"file:///%1\"]'); if (!a) return null; "
                           "a.scrollIntoView({block: 'center'}); const r = a.getBoundingClientRect(); "
                           "return [r.left + r.width / 2, r.top + r.height / 2]; })()")
                .arg(id),
            [&](const QVariant &v) { result = v; });
        WaitUntil([&] { return result.has_value(); }, 1000);
        const QVariantList xy = result ? result->toList() : QVariantList();
        if (xy.size() == 2)
            return QPoint(int(xy[0].toDouble()), int(xy[1].toDouble()));
        WaitUntil([] { return false; }, 50);
    }
    return QPoint(-1, -1);
}

// One click on word id: the time to the first paint of the video view with a picture in it.
std::optional<qint64> ClickToFirstPicture(mv::TFormView *view, int id)
{
    auto *wb = view->WebBrowser();
    if (!WaitUntil([&] { return !view->VideoPending(); }, 10000))
        return std::nullopt;
    const QPoint pos = LinkCentre(wb, id);
    if (pos.x() < 0)
        return std::nullopt;
    QElapsedTimer t;
    std::optional<qint64> drawnNs;
    struct PaintProbe : QObject {
        std::function<void()> onPaint;
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Paint)
                onPaint();
            return false;
        }
    } probe;
    ShowHook<mv::TFormVideo> hook([&](mv::TFormVideo *video) {
        probe.onPaint = [&, video] {
            if (drawnNs || video->AVView1->Bitmap().isNull())
                return;
            drawnNs = t.nsecsElapsed();
            QMetaObject::invokeMethod(video, [video] { video->close(); }, Qt::QueuedConnection);
        };
        video->AVView1->installEventFilter(&probe);
    });
    QWidget *target = wb->focusProxy() ? wb->focusProxy() : wb;
    t.start();
    QTest::mouseClick(target, Qt::LeftButton, {}, pos);
    WaitUntil([&] { return drawnNs.has_value() && !view->VideoPending(); }, 30000);
    return drawnNs;
}

void BM_ClickToFirstPicture(benchmark::State &state)
{
    const bool cached = state.range(0) != 0;
    Setup s;
    WithClickPage(s, [&](mv::TFormView *view) {
        int next = 0;
        const int cachedId = 1; // gWords[0]
        if (cached && !ClickToFirstPicture(view, cachedId)) { // fills the cache
            state.SkipWithError("no picture");
            return;
        }
        for (auto _ : state) {
            const int id = cached ? cachedId : 1 + 7 * (++next % kClickWords);
            const std::optional<qint64> ns = ClickToFirstPicture(view, id);
            if (!ns) {
                state.SkipWithError("no picture");
                break;
            }
            state.SetIterationTime(double(*ns) / 1e9);
        }
        state.counters["downloads"] = double(s.server.requestCount() - 1);
    });
}

} // namespace

BENCHMARK(BM_PressToPageShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ClickToFirstPicture)
    ->ArgName("cached")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

int main(int argc, char **argv)
{
    char dirTemplate[] = "/tmp/orvalen-bench-windows-XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const std::string dir = dirTemplate;
    // A private home and temporary folder: the benchmark leaves the user's settings alone.
    std::filesystem::create_directories(dir + "/home");
    std::filesystem::create_directories(dir + "/runtime");
    setenv("HOME", (dir + "/home").c_str(), 1);
    setenv("TMPDIR", dir.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir + "/runtime").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-dev-shm-usage", 0);
    if (geteuid() == 0)
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);

    gClip.clear();
    {
        const QString path = QString::fromStdString(dir + "/clip.mp4");
        QProcess gen;
        gen.start(QStringLiteral(ORVALEN_MEDIAGEN), {"--out", path, "--width", "480", "--height", "360", "--fps",
                                                     "25", "--duration", "2", "--video", "h264", "--audio", "aac",
                                                     "--text", "ord"});
        if (!gen.waitForFinished(120000) || gen.exitCode() != 0) {
            std::fprintf(stderr, "mediagen failed: %s\n", gen.readAllStandardError().constData());
            return 1;
        }
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        gClip = f.readAll().toStdString();
    }
    MakeWords();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
