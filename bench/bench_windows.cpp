// Windows: the time from a press of "Indsæt tekst" to the text window's page, for a 10-word and a
// 10,000-word text against a 20,000-word list, and from a click on a word to the first picture
// drawn in the video window, for a video fetched from a loopback server and for one already in
// the cache. Headless: offscreen windows, the real web engine, SDL's dummy audio driver.
//
// A press is timed twice: to the first paint of the page with its links, and to the web view's
// loadFinished. The first is read from the page: a script the benchmark adds to the web view
// (the page's bytes stay as they are) notes the start of the first animation frame in which the
// document has links (on the same wall clock as the press); the first paint of the web view on
// our side at or after it is when the user sees them (a slow OpenGL shows here, not in the
// renderer). (The renderer's own first contentful paint is no use here: Chromium records none
// for a page that started loading while its window was still hidden, as the text window's does.) Presses run
// through the program's own entry (RunProgram), so whatever the program does after its main window
// is shown happens here too. "First press" runs each time in a fresh process (this program started
// again as a child) and presses once after the main window has been shown, the word list fetched
// and the program left idle for a moment; the child also reports program start -> main window shown
// and the resident memory of the idle program. "Later press" presses in one process after one
// press that is not counted.
#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "HttpTestServer.h"

#include "forms/FormMain.h"
#include "forms/FormVideo.h"
#include "forms/FormView.h"
#include "forms/Program.h"
#include "forms/WebBrowserEx.h"
#include "kernel/Kernel.h"
#include "player/AVView.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QProcess>
#include <QPointer>
#include <QPushButton>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kListWords = 20000;
constexpr int kClickWords = 400; // distinct words on the click page: one fresh id per uncached click
constexpr int kIdleBeforeFirstPressMs = 2000;

std::string gClip;
std::vector<QString> gWords; // gWords[i] has id i + 1
std::string gSelf;           // this program, started again for the first-press runs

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

// Wall-clock milliseconds since the epoch: the clock the page's performance timeline uses.
double WallMs()
{
    using namespace std::chrono;
    return double(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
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

// Runs the program against the loopback server; `drive` runs from its event loop with the main
// window (shown) and must end by closing it. False when there was no main window to drive.
bool RunTheProgram(const std::string &serverUrl, const std::function<void(mv::TFormMain *)> &drive)
{
    bool drove = false;
    QTimer::singleShot(0, [drive, &drove] {
        mv::TFormMain *main = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *m = qobject_cast<mv::TFormMain *>(w))
                main = m;
        if (!main) {
            std::fprintf(stderr, "no main window\n");
            QCoreApplication::exit(1);
            return;
        }
        drove = true;
        drive(main);
        main->close();
    });
    mv::RunProgram(QString::fromStdString(serverUrl));
    return drove;
}

struct PressTimes {
    double linksMs = -1;  // press -> first paint of the page with its links, on screen
    double loadedMs = -1; // press -> loadFinished
    double handedMs = -1; // press -> text window shown (the page handed to the web view)
    int links = 0;
};

// Wall-clock times of the paints of every widget inside `within` (the web view's drawing widget).
class PaintLog : public QObject {
public:
    explicit PaintLog(QWidget *within) : FWithin(within) { qApp->installEventFilter(this); }
    ~PaintLog() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            if (auto *w = qobject_cast<QWidget *>(o); w && FWithin && (w == FWithin || FWithin->isAncestorOf(w)))
                Times.push_back(WallMs());
        return false;
    }
    std::vector<double> Times;

private:
    QPointer<QWidget> FWithin;
};

// One press of "Indsæt tekst" with the clipboard's text; returns when the text window has closed.
std::optional<PressTimes> Press(mv::TFormMain *main)
{
    PressTimes r;
    bool painted = false;
    const char *failed = nullptr;
    QElapsedTimer t;
    double pressWall = 0;
    std::unique_ptr<PaintLog> paints;
    std::optional<double> linksFrameWall; // the frame with links
    ShowHook<mv::TFormView> hook([&](mv::TFormView *view) {
        r.handedMs = double(t.nsecsElapsed()) / 1e6;
        auto *wb = view->WebBrowser();
        paints = std::make_unique<PaintLog>(wb);
        // Marks, in the page, the start of the first frame that has links to draw (the page is
        // still on its way to the view here: Init has only started the load).
        QWebEngineScript mark;
        mark.setName(QStringLiteral("links-frame"));
        mark.setInjectionPoint(QWebEngineScript::DocumentCreation);
        mark.setWorldId(QWebEngineScript::MainWorld);
        mark.setRunsOnSubFrames(false);
        mark.setSourceCode(QStringLiteral(
            "(() => { const tick = () => { if (document.links.length) window.__linksFrame = performance.timeOrigin"
            " + performance.now(); else requestAnimationFrame(tick); }; requestAnimationFrame(tick); })();"));
        wb->page()->scripts().insert(mark);
        auto *poll = new QTimer(view);
        auto asked = std::make_shared<int>(0);
        const auto finish = [&, view, poll](const char *why) {
            failed = why;
            poll->stop();
            QMetaObject::invokeMethod(view, [view] { view->close(); }, Qt::QueuedConnection);
        };
        QObject::connect(wb, &QWebEngineView::loadFinished, view, [&, finish](bool ok) {
            if (r.loadedMs >= 0)
                return;
            r.loadedMs = double(t.nsecsElapsed()) / 1e6;
            if (!ok)
                finish("loadFinished(false)");
        });
        // The page's own record of its first contentful paint, asked until it is there; then the
        // first paint on our side at or after it.
        QObject::connect(poll, &QTimer::timeout, view, [&, wb, poll, asked, finish] {
            if (++*asked > 2000) {
                finish(linksFrameWall ? "no paint after the frame with links" : "no frame with links");
                return;
            }
            if (linksFrameWall) {
                for (double p : paints->Times)
                    if (p >= *linksFrameWall && r.loadedMs >= 0) {
                        painted = true;
                        r.linksMs = p - pressWall;
                        finish(nullptr);
                        return;
                    }
                return;
            }
            wb->page()->runJavaScript(
                QStringLiteral("window.__linksFrame ? [window.__linksFrame, document.links.length] : null"),
                [&](const QVariant &v) {
                    const QVariantList l = v.toList();
                    if (linksFrameWall || l.size() != 2)
                        return;
                    linksFrameWall = l[0].toDouble();
                    r.links = l[1].toInt();
                });
        });
        poll->start(5);
    });
    pressWall = WallMs();
    t.start();
    main->btInsertText->click(); // returns when the text window has closed
    paints.reset();
    if (failed || !painted) {
        std::fprintf(stderr, "press failed: %s\n", failed ? failed : "the window closed");
        return std::nullopt;
    }
    return r;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Resident memory of this process and the proportional set size of it with all its descendants
// (the web engine's helper processes), in MB.
std::pair<double, double> MemoryMb()
{
    auto readKb = [](const std::string &file, const char *key) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(key, 0) == 0)
                return std::atof(line.c_str() + std::strlen(key));
        return 0.0;
    };
    std::map<int, std::vector<int>> children;
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        int ppid = 0;
        rest >> state >> ppid;
        children[ppid].push_back(std::stoi(name));
    }
    double pss = 0;
    std::vector<int> todo{int(getpid())};
    while (!todo.empty()) {
        const int pid = todo.back();
        todo.pop_back();
        pss += readKb("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss:");
        for (int c : children[pid])
            todo.push_back(c);
    }
    return {readKb("/proc/self/status", "VmRSS:") / 1024, pss / 1024};
}

// The first-press run in a child process: prints one result line.
int ChildFirstPress(const std::string &serverUrl, int words, double startWall)
{
    QApplication::clipboard()->setText(MakeText(words));
    std::optional<double> shownMs;
    struct FirstPaint : QObject {
        std::function<void()> onPaint;
        bool eventFilter(QObject *o, QEvent *e) override
        {
            if (e->type() == QEvent::Paint && qobject_cast<mv::TFormMain *>(o))
                onPaint();
            return false;
        }
    } firstPaint;
    firstPaint.onPaint = [&] {
        if (!shownMs)
            shownMs = WallMs() - startWall;
    };
    qApp->installEventFilter(&firstPaint);
    std::optional<PressTimes> times;
    std::pair<double, double> memory;
    RunTheProgram(serverUrl, [&](mv::TFormMain *main) {
        WaitUntil([&] { return shownMs.has_value(); }, 10000);
        main->Kernel()->GetSignWordsManager()->WaitForTaskCompleted();
        WaitUntil([] { return false; }, kIdleBeforeFirstPressMs);
        memory = MemoryMb();
        times = Press(main);
    });
    qApp->removeEventFilter(&firstPaint);
    if (!times || !shownMs)
        return 1;
    std::printf("RESULT shown_ms=%.3f links_ms=%.3f loaded_ms=%.3f handed_ms=%.3f rss_mb=%.1f tree_pss_mb=%.1f "
                "links=%d\n",
                *shownMs, times->linksMs, times->loadedMs, times->handedMs, memory.first, memory.second, times->links);
    std::fflush(stdout);
    return 0;
}

struct Setup {
    testhttp::HttpServer server;
    std::string wordList = WordListScript();

    Setup()
    {
        server.setHandler([this](const testhttp::Request &r) {
            if (r.target == "/video/zor_video.js")
                return testhttp::Answer::Ok(wordList, "Tue, 01 Dec 2026 10:00:00 GMT");
            return testhttp::Answer::Ok(gClip);
        });
    }
};

void BM_FirstPress(benchmark::State &state)
{
    const int words = int(state.range(0));
    Setup s;
    std::map<std::string, std::vector<double>> seen;
    for (auto _ : state) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const double startWall = WallMs();
        child.start(QString::fromStdString(gSelf),
                    {"--first-press-child", QString::fromStdString(s.server.baseUrl()), QString::number(words),
                     QString::number(startWall, 'f', 3)});
        const bool ended = child.waitForFinished(120000);
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        const qsizetype at = out.indexOf(QLatin1String("RESULT "));
        if (!ended || child.exitCode() != 0 || at < 0) {
            state.SkipWithError("the child run failed");
            break;
        }
        for (const QString &field : out.mid(at + 7).trimmed().split(QLatin1Char(' '))) {
            const auto kv = field.split(QLatin1Char('='));
            if (kv.size() == 2)
                seen[kv[0].toStdString()].push_back(kv[1].toDouble());
        }
        state.SetIterationTime(seen["links_ms"].back() / 1000);
    }
    const std::pair<const char *, const char *> counters[] = {
        {"links_ms", "links_median_ms"},   {"loaded_ms", "loaded_median_ms"},
        {"handed_ms", "handed_median_ms"}, {"shown_ms", "start_to_shown_median_ms"}, {"rss_mb", "idle_rss_mb"},
        {"tree_pss_mb", "idle_tree_pss_mb"}, {"links", "links_on_page"},
    };
    for (const auto &[key, name] : counters)
        state.counters[name] = Median(seen[key]);
}

void BM_LaterPress(benchmark::State &state)
{
    const int words = int(state.range(0));
    Setup s;
    // A clipboard owned by a first-press child before: let its hand-over reach this process first.
    QCoreApplication::processEvents();
    const QString text = MakeText(words);
    QApplication::clipboard()->setText(text);
    std::vector<double> links, loaded, handed;
    const bool ran = RunTheProgram(s.server.baseUrl(), [&](mv::TFormMain *main) {
        main->Kernel()->GetSignWordsManager()->WaitForTaskCompleted();
        if (!Press(main)) { // the first press is not counted
            state.SkipWithError("the page was not shown");
            return;
        }
        for (auto _ : state) {
            QApplication::clipboard()->setText(text); // an X clipboard may have lost it meanwhile
            const std::optional<PressTimes> r = Press(main);
            if (!r) {
                state.SkipWithError("the page was not shown");
                break;
            }
            links.push_back(r->linksMs);
            loaded.push_back(r->loadedMs);
            handed.push_back(r->handedMs);
            state.SetIterationTime(r->linksMs / 1000);
        }
    });
    if (!ran)
        state.SkipWithError("the program showed no main window");
    state.counters["links_median_ms"] = Median(links);
    state.counters["loaded_median_ms"] = Median(loaded);
    state.counters["handed_median_ms"] = Median(handed);
}

struct ClickSetup : Setup {
    std::unique_ptr<mv::TFormMain> main;
    ClickSetup()
    {
        main = std::make_unique<mv::TFormMain>(QString::fromStdString(server.baseUrl()));
        main->show();
        main->Kernel()->GetSignWordsManager()->WaitForTaskCompleted();
    }
};

// Opens the text window with kClickWords distinct words and runs `body` inside it. False when no
// text window opened, so the body never ran.
bool WithClickPage(ClickSetup &s, const std::function<void(mv::TFormView *)> &body)
{
    bool ran = false;
    QString text;
    for (int i = 0; i < kClickWords; ++i)
        text += gWords[i * 7] + QLatin1String(i % 8 == 7 ? ".\n" : " ");
    QApplication::clipboard()->setText(text);
    ShowHook<mv::TFormView> hook([&](mv::TFormView *view) {
        QMetaObject::invokeMethod(view, [&body, &ran, view] {
            ran = true;
            body(view);
            view->close();
        }, Qt::QueuedConnection);
    });
    s.main->btInsertText->click();
    return ran;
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
    ClickSetup s;
    const bool opened = WithClickPage(s, [&](mv::TFormView *view) {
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
    if (!opened)
        state.SkipWithError("the press opened no text window");
}

} // namespace

BENCHMARK(BM_LaterPress)->ArgName("words")->Arg(10)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(benchsupport::Iterations(10));
BENCHMARK(BM_FirstPress)->ArgName("words")->Arg(10)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(benchsupport::Iterations(7));
BENCHMARK(BM_ClickToFirstPicture)
    ->ArgName("cached")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchsupport::Iterations(20));

int main(int argc, char **argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--first-press-child") == 0) {
        // The environment (private home, headless settings) comes from the parent run.
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        QApplication app(argc, argv);
        MakeWords();
        return ChildFirstPress(argv[2], std::atoi(argv[3]), std::atof(argv[4]));
    }
    gSelf = std::filesystem::canonical("/proc/self/exe").string();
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
