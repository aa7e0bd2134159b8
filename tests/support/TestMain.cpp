// Shared main of every test program: a headless, private environment, then GoogleTest
// inside a QApplication whose thread is the main thread of the tests.
#include <gtest/gtest.h>

#include <QApplication>
#include <QtCore/qglobal.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "TestEnv.h"

namespace {

// Makes a fresh directory under TMPDIR, or /tmp when TMPDIR is unset or empty. mkdtemp rewrites
// the six X's in place, hence pattern.data(), and returns null on failure.
std::string makePrivateRoot()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/orvalen-test-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create the test folder under " + pattern);
    return pattern;
}

void setDefault(const char *name, const char *value)
{
    // An overwrite flag of 0 keeps any value the caller already exported, so these are defaults
    // only.
    setenv(name, value, 0);
}

} // namespace

namespace testenv {

// Empty until main fills it; root() and makeDir depend on main having run first.
static std::string g_root;

const std::string &root()
{
    return g_root;
}

std::string makeDir(const std::string &name)
{
    const std::filesystem::path dir = std::filesystem::path(g_root) / name;
    std::filesystem::create_directories(dir);
    return dir.string();
}

// Offscreen unless the test program defines its own (e.g. one that starts an X server first).
__attribute__((weak)) std::string qtPlatform()
{
    return "offscreen";
}

} // namespace testenv

int main(int argc, char **argv)
{
    testenv::g_root = makePrivateRoot();
    const std::string home = testenv::makeDir("home");
    const std::string tmp = testenv::makeDir("tmp");
    const std::string runtime = testenv::makeDir("runtime");
    // Owner-only access, replacing whatever mode create_directories gave.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    setenv("HOME", home.c_str(), 1);
    // makePrivateRoot has already read the old TMPDIR. From here on, temporary files land inside
    // the private root, and TMP and TEMP are removed so nothing falls back to another folder.
    setenv("TMPDIR", tmp.c_str(), 1);
    unsetenv("TMP");
    unsetenv("TEMP");
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    setenv("QT_QPA_PLATFORM", testenv::qtPlatform().c_str(), 1);
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    setDefault("QTWEBENGINE_CHROMIUM_FLAGS",
               "--disable-gpu --disable-dev-shm-usage --no-sandbox --disable-background-networking "
               "--disable-component-update");
    setDefault("SDL_AUDIODRIVER", "dummy");
    setDefault("SDL_VIDEODRIVER", "dummy");

    // Qt requires this attribute before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();

    // The non-throwing overload, so a failed cleanup still returns the tests' result.
    std::error_code ec;
    std::filesystem::remove_all(testenv::g_root, ec);
    return rc;
}
