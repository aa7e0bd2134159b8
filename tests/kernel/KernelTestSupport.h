/*
 * Gives kernel tests an isolated process environment and ways to watch it. EnvScope saves each
 * variable's prior value before changing it, and CaseEnv builds per-test HOME and TMPDIR folders
 * on top of one EnvScope. LogRecorder swaps in a log observer and keeps the previous one, and
 * StderrCapture points descriptor 2 at a file that Text() rereads. Each helper undoes its change
 * in its destructor, so nested helpers touching the same variable, observer or descriptor unwind
 * correctly because locals are destroyed in reverse order. writeBytes and readBytes wrap QFile
 * with gtest assertions or an empty optional on failure.
 */
#pragma once
// Helpers of the kernel tests: a private HOME and TMPDIR per test case, a recorder of what
// reaches the logging entry points, and small file helpers.
#include <gtest/gtest.h>

#include "TestEnv.h"
#include "kernel/LogFile.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Readable QString values in test failure messages.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace kerneltest {

// Sets or unsets environment variables for one scope and restores them afterwards.
class EnvScope
{
public:
    EnvScope() = default;
    EnvScope(const EnvScope &) = delete;
    EnvScope &operator=(const EnvScope &) = delete;
    // The old value is saved before the change, so setting the same name twice stores two entries.
    // Passing nullopt unsets the variable instead of setting it to an empty string.
    void set(const char *name, const std::optional<std::string> &value)
    {
        const char *old = std::getenv(name);
        FSaved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~EnvScope()
    {
        // Walking backwards matters for repeated names: if HOME was first saved as /h and then as
        // the test folder, restoring in reverse ends on /h, the value from before the scope.
        for (auto it = FSaved.rbegin(); it != FSaved.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

// Fresh HOME and TMPDIR folders for the running test case (TMP and TEMP unset, C locale).
// `tmpBase` puts the temporary folder under another root (another file system).
class CaseEnv
{
public:
    // Needs a running test, because it reads the current test's suite and test names. A '/'
    // becomes '_' so parameterized names such as Suite/0 stay a single path segment.
    explicit CaseEnv(const std::string &tmpBase = {})
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char &c : name)
            if (c == '/')
                c = '_';
        FRoot = QString::fromStdString(testenv::makeDir("case-" + name));
        FHome = FRoot + "/home";
        if (tmpBase.empty()) {
            FTmp = FRoot + "/tmp";
        } else {
            // The process id is added so parallel test processes sharing tmpBase get separate
            // folders. FExternalTmp makes the destructor remove this folder, which lies outside
            // the case root.
            FTmp = QString::fromStdString(tmpBase) + "/orvalen-" +
                   QString::fromStdString(name) + "-" + QString::number(::getpid());
            FExternalTmp = true;
        }
        QDir().mkpath(FHome);
        QDir().mkpath(FTmp);
        // TMP and TEMP are unset so TMPDIR is the only temporary-folder variable left. LC_ALL=C
        // fixes number formatting, and tests needing another locale override it through env().
        FEnv.set("HOME", FHome.toStdString());
        FEnv.set("TMPDIR", FTmp.toStdString());
        FEnv.set("TMP", std::nullopt);
        FEnv.set("TEMP", std::nullopt);
        FEnv.set("LC_ALL", std::string("C"));
    }
    ~CaseEnv()
    {
        if (FExternalTmp)
            QDir(FTmp).removeRecursively();
    }
    const QString &home() const { return FHome; }
    const QString &tmp() const { return FTmp; }
    const QString &root() const { return FRoot; }
    // Variables set through this reference are restored together with the rest when the CaseEnv is
    // destroyed.
    EnvScope &env() { return FEnv; }

private:
    QString FRoot, FHome, FTmp;
    bool FExternalTmp = false;
    EnvScope FEnv;
};

struct LogEntry
{
    QString msg;
    QString context;
};

// Records every Log/LogException call while it lives.
class LogRecorder
{
public:
    LogRecorder()
    {
        // Each append takes FLock so entries() can copy the list while other threads log. The
        // observer returned by SetLogObserver is kept and reinstalled by the destructor.
        FPrevious = logfile::SetLogObserver([this](const QString &msg, const QString &context) {
            std::lock_guard<std::mutex> guard(FLock);
            FEntries.push_back({msg, context});
        });
    }
    ~LogRecorder() { logfile::SetLogObserver(FPrevious); }
    // Returns a copy taken under the lock, so callers may iterate it while logging continues.
    std::vector<LogEntry> entries() const
    {
        std::lock_guard<std::mutex> guard(FLock);
        return FEntries;
    }
    std::vector<QString> contexts() const
    {
        std::vector<QString> out;
        for (const LogEntry &e : entries())
            out.push_back(e.context);
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(FLock);
        FEntries.clear();
    }

private:
    // Mutable so the const entries() can lock it.
    mutable std::mutex FLock;
    std::vector<LogEntry> FEntries;
    logfile::TLogObserver FPrevious;
};

// Collects what the process writes to its stderr (file descriptor 2) while it lives.
class StderrCapture
{
public:
    // Flushing first sends text already buffered to the real stderr. Descriptor 2 is then pointed
    // at a new file, and a duplicate of the old descriptor is kept for Restore().
    StderrCapture()
    {
        std::fflush(stderr);
        // Count() gives each capture in the process its own file: the first is capture-1.txt, the
        // next capture-2.txt.
        FPath = testenv::makeDir("stderr") + "/capture-" + std::to_string(++Count()) + ".txt";
        const int fd = ::open(FPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        FSaved = ::dup(STDERR_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { Restore(); }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    // Everything written so far.
    QString Text() const
    {
        // Flushing pushes text still buffered in stderr into the file before it is read. A failed
        // open gives an empty string.
        std::fflush(stderr);
        QFile f(QString::fromStdString(FPath));
        return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
    }

private:
    static int &Count()
    {
        static int n = 0;
        return n;
    }
    void Restore()
    {
        // A negative FSaved marks a capture already restored, so a second call does nothing.
        if (FSaved < 0)
            return;
        std::fflush(stderr);
        ::dup2(FSaved, STDERR_FILENO);
        ::close(FSaved);
        FSaved = -1;
    }
    std::string FPath;
    int FSaved = -1;
};

// ASSERT_ inside a void helper only returns from this helper on failure. The calling test keeps
// running unless it checks HasFatalFailure().
inline void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// nullopt separates a missing or unreadable file from an empty one, which comes back as an empty
// QByteArray.
inline std::optional<QByteArray> readBytes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.readAll();
}

} // namespace kerneltest
