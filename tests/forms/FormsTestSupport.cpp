/*
 * Helpers that drive the windows under test without a user. They build word-list scripts, give
 * each case a new HOME folder, generate clips with an external program, and run script in a web
 * page with retries across page loads. They also click links with synthetic mouse events and
 * answer modal windows from a timer. RunJs is the base of every page helper here: the body, link,
 * location and click helpers all ask the page through it. The sanitizer defaults set here apply to
 * each program linked with this file.
 */
#include "FormsTestSupport.h"

#include "TestEnv.h"
#include "kernel/AppConfig.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QProcess>
#include <QTest>
#include <QWebEnginePage>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

// AddressSanitizer: the web engine library deletes one of its own objects through a base of
// another size when a page goes (inside libQt6WebEngineCore). That one check is off for the
// programs that use these helpers; every other check stays on.
extern "C" const char *__asan_default_options()
{
    // The sanitizer runtime reads this string at start; only new_delete_type_mismatch is turned
    // off.
    return "new_delete_type_mismatch=0";
}

#if defined(__SANITIZE_THREAD__)
// Clips are made by a child process that only executes mediagen; threads started after that
// fork are fine.
extern "C" const char *__tsan_default_options()
{
    return "die_after_fork=0";
}
#endif

namespace formstest {

std::string WordListScript(const std::vector<std::pair<QString, QString>> &entries)
{
    // Each pair becomes one "id:word" string. The first sample pair gives var
    // SignWordArray=["1001:hej"];CallBackFromWordsFile(SignWordArray); and a newline. The JSON
    // encoding quotes and escapes each entry, so spaces and non-ASCII letters stay intact.
    QJsonArray array;
    for (const auto &[id, word] : entries)
        array.append(id + QLatin1Char(':') + word);
    const QByteArray json = QJsonDocument(array).toJson(QJsonDocument::Compact);
    return "var SignWordArray=" + json.toStdString() + ";CallBackFromWordsFile(SignWordArray);\n";
}

const std::vector<std::pair<QString, QString>> &SampleWords()
{
    // The list is built once on first call and shared by every caller. It holds ids that are not
    // positive numbers ("abc", "-7") and words with spaces and non-ASCII letters.
    static const std::vector<std::pair<QString, QString>> words{
        {"1001", "hej"},   {"1003", "god morgen"}, {"1009", "jeg"},     {"1025", "kaffe"},
        {"1034", "ked af det"}, {"1047", "øre"},   {"abc", "ukendt"},   {"-7", "minus"},
    };
    return words;
}

std::string UseFreshHome(const std::string &name)
{
    // The counter makes each call's folder unique within the run, so two calls named x give
    // homes/x-1 and homes/x-2. setenv then replaces HOME for the whole process.
    static std::atomic<int> serial{0};
    const std::string home = testenv::makeDir("homes/" + name + "-" + std::to_string(++serial));
    setenv("HOME", home.c_str(), 1);
    return home;
}

std::string MakeClip(const QStringList &args)
{
    // Each clip gets its own numbered file under clips. The generator gets --out and that path
    // before the caller's arguments.
    static std::atomic<int> serial{0};
    const QString path = QString::fromStdString(testenv::makeDir("clips")) + QStringLiteral("/clip-%1.mp4").arg(++serial);
    QProcess gen;
    gen.start(QStringLiteral(ORVALEN_MEDIAGEN), QStringList{"--out", path} + args);
    // A generator that runs past 60 seconds counts as failed, as does a non-zero exit; the error
    // text is what it wrote to stderr.
    if (!gen.waitForFinished(60000) || gen.exitCode() != 0)
        throw std::runtime_error("mediagen failed: " + gen.readAllStandardError().toStdString());
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the clip");
    return f.readAll().toStdString();
}

QVariant RunJs(QWebEngineView *view, const QString &script, int timeoutMs)
{
    // A page load that replaces the document drops a pending result: ask again after a while.
    QPointer<QWebEngineView> guard(view);
    QElapsedTimer t;
    t.start();
    while (guard && t.elapsed() < timeoutMs) {
        // The result lives in a shared pointer, so a callback that arrives after this attempt was
        // given up still writes into a live object.
        auto result = std::make_shared<std::optional<QVariant>>();
        view->page()->runJavaScript(script, [result](const QVariant &v) { *result = v; });
        // Each attempt waits at most 250 ms and never past the overall timeout. With 15000 ms
        // allowed and 14900 gone, the slice is 100 ms; the lower bound of 1 keeps it positive.
        const int slice = int(std::min<qint64>(250, std::max<qint64>(1, timeoutMs - t.elapsed())));
        // The wait also ends when the view is destroyed. Then the outer loop stops and an invalid
        // QVariant is returned, the same as on timeout.
        if (QTest::qWaitFor([&] { return result->has_value() || !guard; }, slice) && result->has_value())
            return **result;
    }
    return {};
}

bool WaitForBody(QWebEngineView *view, const std::function<bool(const QString &)> &pred, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        // A page of ours, not the blank one a view starts with.
        const QVariant v = RunJs(view,
                                 QStringLiteral("location.protocol !== 'about:' && document.readyState === 'complete' "
                                                "&& document.body ? document.body.innerText : null"),
                                 2000);
        // The script yields null while the page is blank or still loading, so pred sees only the
        // text of a complete page. Each attempt is bounded by 2 seconds inside RunJs.
        if (v.isValid() && !v.isNull() && pred(v.toString()))
            return true;
        QTest::qWait(20);
    }
    return false;
}

QStringList LinkHrefs(QWebEngineView *view)
{
    return RunJs(view, QStringLiteral("Array.from(document.querySelectorAll('a')).map(a => a.getAttribute('href'))"))
        .toStringList();
}

QStringList LinkTexts(QWebEngineView *view)
{
    return RunJs(view, QStringLiteral("Array.from(document.querySelectorAll('a')).map(a => a.textContent)"))
        .toStringList();
}

QString PageLocation(QWebEngineView *view)
{
    return RunJs(view, QStringLiteral("location.href")).toString();
}

QRegularExpression RefusedConnectionCause(std::uint16_t port)
{
    return QRegularExpression(
        QStringLiteral("^Failed to connect to 127\\.0\\.0\\.1 port %1 after \\d+ ms: Couldn't connect to server ").arg(port));
}

bool ClickLink(QWebEngineView *view, const QString &href, bool doubleClick)
{
    // The script finds the first link whose href attribute equals href, scrolls it into view, and
    // returns the centre of its box in viewport coordinates, or null when none matches. The href
    // is quoted by encoding it as a one-element JSON array and cutting off the brackets, so a"b
    // becomes "a\"b", a valid script string literal.
    const QString script =
        QStringLiteral("(() => { const a = Array.from(document.querySelectorAll('a')).find(e => "
                       "e.getAttribute('href') === %1); if (!a) return null; a.scrollIntoView(); "
                       "const r = a.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()")
            .arg(QString::fromUtf8(QJsonDocument(QJsonArray{href}).toJson(QJsonDocument::Compact)).mid(1).chopped(1));
    const QVariantList xy = RunJs(view, script).toList();
    // Anything but two numbers means there is nothing to click: null when no link matched, or an
    // invalid result after a timeout.
    if (xy.size() != 2)
        return false;
    // Events go to the focus proxy when the view has one, else to the view itself; the viewport
    // point is used unchanged as a position in that widget.
    QWidget *target = view->focusProxy() ? view->focusProxy() : view;
    const QPoint pos(int(xy[0].toDouble()), int(xy[1].toDouble()));
    if (doubleClick) {
        // As the window system delivers a double click: press, release, press, double click, release.
        QTest::mousePress(target, Qt::LeftButton, {}, pos);
        QTest::mouseRelease(target, Qt::LeftButton, {}, pos);
        QTest::mousePress(target, Qt::LeftButton, {}, pos);
        // The double-click event is built and sent directly, between the second press and the
        // release, with both the local and the global position.
        QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(pos), target->mapToGlobal(QPointF(pos)),
                        Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &dbl);
        QTest::mouseRelease(target, Qt::LeftButton, {}, pos);
    } else {
        QTest::mouseClick(target, Qt::LeftButton, {}, pos);
    }
    return true;
}

ModalWatcher::ModalWatcher(std::function<bool(QWidget *)> match, Action action, int periodMs)
    : FMatch(std::move(match)), FAction(std::move(action))
{
    // The timer fires from the thread's event loop, which a modal window's own loop keeps running,
    // so Poll still runs while the code under test waits in that window.
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Poll(); });
    FTimer.start(periodMs);
}

ModalWatcher::~ModalWatcher()
{
    FTimer.stop();
}

void ModalWatcher::Poll()
{
    // FBusy skips ticks that arrive while an action runs, for example while the action waits in an
    // event loop, so actions never nest.
    if (FBusy)
        return;
    QWidget *w = QApplication::activeModalWidget();
    if (!w || !FMatch(w))
        return;
    // Each window is acted on once. FSeen holds QPointers, which turn null when their window is
    // deleted, so a later window at the same address does not match a stale entry.
    for (const auto &seen : FSeen)
        if (seen == w)
            return;
    FSeen.emplace_back(w);
    FBusy = true;
    FAction(w);
    FBusy = false;
}

void PressEsc(QWidget *window)
{
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
    // The keys go to the window's focus widget when it has one, as a real key press would.
    QWidget *target = window->focusWidget() ? window->focusWidget() : window;
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
}

QString SettingsFile()
{
    // QDir::homePath follows HOME, so after UseFreshHome this path points into the fresh folder.
    return QDir::homePath() + QStringLiteral("/.mirvo/mirvo.ini");
}

} // namespace formstest
