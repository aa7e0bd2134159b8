// Loading the media libraries: the loader's error texts, where it looks, version checks, the
// filled table, and SDL leaving the signals to the program.
#include "player/AVLib.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <unistd.h>

using namespace avplayer;

namespace {

// Runs fn and returns the text of the std::runtime_error it throws, or "(no error)" when it
// returns normally; any other exception type passes through to the test.
std::string errorOf(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no error)";
}

// A real library copied under a name the system loader does not know.
std::string plantLibrary(const std::string &dir, const std::string &name)
{
    const std::string path = dir + "/" + name;
    // Copies the system's libz.so.1 so the planted file is a real loadable object under an unknown
    // name; overwrite_existing lets the copy replace a file already at that path.
    std::filesystem::copy_file("/lib/x86_64-linux-gnu/libz.so.1", path,
                               std::filesystem::copy_options::overwrite_existing);
    return path;
}

} // namespace

TEST(LibraryLoading, ErrorTextsOfTheLoader)
{
    const std::string missing = errorOf([] { LoadSharedLibrary("liborvalen-missing.so.1", ""); });
    EXPECT_EQ(missing, "Can not load liborvalen-missing.so.1 error:liborvalen-missing.so.1: cannot open "
                       "shared object file: No such file or directory");
    // The "./" prefix gives the name a folder, which LoadSharedLibrary must refuse; rfind(prefix,
    // 0) == 0 checks only that the message starts with the expected prefix.
    EXPECT_EQ(errorOf([] { LoadSharedLibrary("./libz.so.1", ""); }).rfind("Can not load ./libz.so.1 error:", 0), 0u)
        << "a name with a folder is refused";

    void *z = LoadSharedLibrary("libz.so.1", "");
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(errorOf([&] { ResolveFunction(z, "orvalen_no_such_function"); }),
              "Load orvalen_no_such_function failed!");
    EXPECT_NE(ResolveFunction(z, "zlibVersion"), nullptr);

    // The version value keeps the major number from bit 16 upward: 58u << 16 | 1 yields 58, which
    // differs from the expected 57 and throws, while 57u << 16 | 28 << 8 yields 57 and passes, the
    // lower bits ignored.
    EXPECT_EQ(errorOf([] { CheckMajorVersion("libavutil.so.57", 58u << 16 | 1, 57); }),
              "Can not load libavutil.so.57 error:major version 58 found, 57 expected");
    EXPECT_EQ(errorOf([] { CheckMajorVersion("libavutil.so.57", 57u << 16 | 28 << 8, 57); }), "(no error)");
}

TEST(LibraryLoading, TheExecutablesFolderIsSearchedButNeverTheCurrentFolder)
{
    const std::string planted = testenv::makeDir("planted");
    plantLibrary(planted, "liborvalen-planted.so");
    const auto cwd = std::filesystem::current_path();
    // Running the load from inside the planted folder shows whether a bare name is looked up
    // relative to the current folder; the old folder is restored right after the call, before the
    // checks.
    std::filesystem::current_path(planted);
    const std::string fromCwd = errorOf([] { LoadSharedLibrary("liborvalen-planted.so", ""); });
    std::filesystem::current_path(cwd);
    EXPECT_EQ(fromCwd.rfind("Can not load liborvalen-planted.so error:", 0), 0u)
        << "a library planted in the current folder was loaded";

    // The same folder given as the executable's folder is searched first.
    void *h = LoadSharedLibrary("liborvalen-planted.so", planted);
    EXPECT_NE(h, nullptr);
    EXPECT_FALSE(ExecutableFolder().empty());
    EXPECT_EQ(ExecutableFolder().back(), '/');
}

TEST(LibraryLoading, EveryTableEntryIsFilledAndTheVersionsMatch)
{
    // The SIGINT disposition is recorded before SDL is loaded, so it can be compared with the one
    // afterwards.
    struct sigaction before {};
    sigaction(SIGINT, nullptr, &before);
    LoadSDLLib();
    ASSERT_TRUE(AVLibLoaded());
    ASSERT_TRUE(SDLLibLoaded());
// Expands once per entry of both function lists, expecting every resolved pointer in AV to be
// non-null and naming the entry on failure.
#define CHECK_ENTRY(lib, name) EXPECT_NE(reinterpret_cast<void *>(AV.name), nullptr) << #name;
    AVPLAYER_FFMPEG_FUNCTIONS(CHECK_ENTRY)
    AVPLAYER_SDL_ALL_FUNCTIONS(CHECK_ENTRY)
#undef CHECK_ENTRY
    EXPECT_EQ(AV.avutil_version() >> 16, unsigned(LIBAVUTIL_VERSION_MAJOR));
    // Shifting out the lower 16 bits compares only the major number of each loaded library with
    // the one of the headers the test was built against.
    EXPECT_EQ(AV.avcodec_version() >> 16, unsigned(LIBAVCODEC_VERSION_MAJOR));
    EXPECT_EQ(AV.avformat_version() >> 16, unsigned(LIBAVFORMAT_VERSION_MAJOR));
    // SDL was told to leave SIGINT alone, so Ctrl+C still ends the program.
    struct sigaction after {};
    sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    EXPECT_NE(AV.SDL_WasInit(SDL_INIT_AUDIO), 0u);
    EXPECT_EQ(av_err2str(AVERROR_EOF), std::string("End of file"));

    // Explicit shutdown, then a second load works again.
    UnloadAVLib();
    // After UnloadAVLib the SDL flag reads false and the table entries read null.
    EXPECT_FALSE(SDLLibLoaded());
    EXPECT_EQ(AV.av_frame_alloc, nullptr);
    LoadSDLLib();
    // Allocating and freeing a frame through the reloaded table shows that its entries point at
    // working functions again.
    AVFrame *f = AV.av_frame_alloc();
    EXPECT_NE(f, nullptr);
    AV.av_frame_free(&f);
}
