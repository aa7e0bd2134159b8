#pragma once
// Helpers for driving the windows headless: pages in the real web engine, mouse clicks on
// links, modal windows handled from timers, a kernel that records what it is asked to store,
// a fresh home folder per case, and clips made by the project's generator.
#include "kernel/Kernel.h"

#include <QApplication>
#include <QPointer>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <QWebEngineView>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace formstest {

// A word list in the server's script form, one "id:word" entry per pair.
std::string WordListScript(const std::vector<std::pair<QString, QString>> &entries);
// The words most tests use.
const std::vector<std::pair<QString, QString>> &SampleWords();

// Points HOME at a new empty folder below the test program's own; returns it.
std::string UseFreshHome(const std::string &name);

// Makes a clip with tools/mediagen (extra arguments as mediagen takes them) and returns its bytes.
std::string MakeClip(const QStringList &args);

// Runs script in the page of view and returns its result (waits up to timeoutMs).
QVariant RunJs(QWebEngineView *view, const QString &script, int timeoutMs = 15000);
// Waits until the page in view has finished loading and its body's text satisfies pred.
bool WaitForBody(QWebEngineView *view, const std::function<bool(const QString &)> &pred, int timeoutMs = 20000);
// The href attribute of every link of the page, in page order.
QStringList LinkHrefs(QWebEngineView *view);
// The text of every link of the page, in page order.
QStringList LinkTexts(QWebEngineView *view);
// Clicks (or double-clicks) with the mouse on the first link whose href is href.
bool ClickLink(QWebEngineView *view, const QString &href, bool doubleClick = false);
// The page's location.
QString PageLocation(QWebEngineView *view);
// The start of the message for a download from 127.0.0.1:port that nobody accepts: libcurl's text.
QRegularExpression RefusedConnectionCause(std::uint16_t port);

// Calls action with each new top-level modal window of type T, from a timer, so it works while
// the code under test sits in that window's modal loop. Lives until destroyed.
class ModalWatcher {
public:
    using Action = std::function<void(QWidget *)>;
    ModalWatcher(std::function<bool(QWidget *)> match, Action action, int periodMs = 10);
    ~ModalWatcher();
    ModalWatcher(const ModalWatcher &) = delete;
    ModalWatcher &operator=(const ModalWatcher &) = delete;

    // Every distinct matching window seen so far.
    int Seen() const { return int(FSeen.size()); }

    template <class T>
    static std::unique_ptr<ModalWatcher> For(std::function<void(T *)> action, int periodMs = 10)
    {
        return std::make_unique<ModalWatcher>([](QWidget *w) { return qobject_cast<T *>(w) != nullptr; },
                                              [action](QWidget *w) { action(static_cast<T *>(w)); }, periodMs);
    }

private:
    void Poll();

    std::function<bool(QWidget *)> FMatch;
    Action FAction;
    QTimer FTimer;
    std::vector<QPointer<QWidget>> FSeen;
    bool FBusy = false;
};

// Sends Esc to a window as a key press from the user.
void PressEsc(QWidget *window);

// A kernel over a real one that records every stored settings record and can hand out a given
// record (until the first store) in place of the real one.
class RecordingKernel : public mv::IKernel {
public:
    explicit RecordingKernel(std::shared_ptr<mv::IKernel> real) : FReal(std::move(real)) {}

    std::optional<mv::TAppConfig> ConfigOverride;
    std::vector<mv::TAppConfig> Writes;
    // When set, GetFileManager raises this text.
    std::string FileManagerError;

    mv::TSignWordsManager *GetSignWordsManager() override { return FReal->GetSignWordsManager(); }
    std::shared_ptr<mv::TFileManager> GetFileManager() override
    {
        if (!FileManagerError.empty())
            throw std::runtime_error(FileManagerError);
        return FReal->GetFileManager();
    }
    mv::TAppConfig GetConfig() override { return ConfigOverride ? *ConfigOverride : FReal->GetConfig(); }
    void SetConfig(const mv::TAppConfig &config) override
    {
        Writes.push_back(config);
        ConfigOverride.reset();
        FReal->SetConfig(config);
    }
    mv::IKernel &Real() { return *FReal; }

private:
    std::shared_ptr<mv::IKernel> FReal;
};

// The settings file of the current HOME.
QString SettingsFile();

} // namespace formstest
