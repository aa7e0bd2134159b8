// Settings: defaults, malformed values, the user's decimal separator, other sections kept,
// nothing written by loading, atomic rewrite at each change.
#include "KernelTestSupport.h"

#include "kernel/AppConfig.h"

#include <QFileInfo>

#include <cmath>
#include <stdexcept>
#include <sys/stat.h>

using kerneltest::CaseEnv;
using kerneltest::readBytes;
using kerneltest::writeBytes;
using mv::TAppConfig;

namespace {

// The trailing slash matters: iniPath appends the file name directly, and the tests compare
// SettingsPath with this exact string.
QString settingsDir(const CaseEnv &env)
{
    return env.home() + "/.mirvo/";
}

QString iniPath(const CaseEnv &env)
{
    return settingsDir(env) + "mirvo.ini";
}

} // namespace

// With no settings file, loading must create both the settings folder and a temp folder several
// levels deep. It must still write no ini file and fall back to 100 percent font and a 0 by 0 view
// size.
TEST(AppConfig, FirstStartCreatesFoldersButNoFile)
{
    CaseEnv env;
    const QString temp = env.tmp() + "/deep/er/.mirvo-x/";
    const TAppConfig c = TAppConfig::LoadSettings(settingsDir(env), temp);
    EXPECT_TRUE(QFileInfo(settingsDir(env)).isDir());
    EXPECT_TRUE(QFileInfo(temp).isDir());
    EXPECT_FALSE(QFileInfo::exists(iniPath(env)));
    EXPECT_EQ(c.FontSizePercents, 100.0);
    EXPECT_EQ(c.FormViewSize.cx, 0);
    EXPECT_EQ(c.FormViewSize.cy, 0);
    EXPECT_EQ(c.SettingsPath, settingsDir(env));
    EXPECT_EQ(c.TempFilePath, temp);
}

TEST(AppConfig, ValuesReadFromFile)
{
    struct Case
    {
        const char *name;
        const char *locale;
        QByteArray file;
        double font;
        std::int32_t width, height;
    };
    // Any value that does not parse falls back to its default: 100 for the font size and 0 for
    // width and height. Hex with a 0x or $ prefix parses, while '12x' and '1.5' are not integers.
    // In 'out of range', 2147483648 is one past the int32 maximum, so the width becomes 0.
    // -2147483648 is exactly the minimum and is kept; it is written as -2147483647 - 1 because the
    // literal 2147483648 does not fit an int.
    const Case cases[] = {
        {"plain", "C", "[SETTINGS]\nFontSizePercents=125\nFormViewWidth=718\nFormViewHeight=522\n", 125, 718, 522},
        {"hex and names in any case", "C", "[settings]\nfontsizepercents=90.5\nFORMVIEWWIDTH=0x2CE\nFormViewHeight=$20A\n", 90.5, 718, 522},
        {"malformed", "C", "[SETTINGS]\nFontSizePercents=abc\nFormViewWidth=12x\nFormViewHeight=1.5\n", 100, 0, 0},
        {"blanks around values are trimmed", "C", "[SETTINGS]\nFontSizePercents = 80 \nFormViewWidth=12 \nFormViewHeight= 7\n", 80, 12, 7},
        {"out of range", "C", "[SETTINGS]\nFormViewWidth=2147483648\nFormViewHeight=-2147483648\n", 100, 0, -2147483647 - 1},
        {"comma in a C locale", "C", "[SETTINGS]\nFontSizePercents=112,5\n", 100, 0, 0},
        {"comma in a Danish locale", "da_DK.UTF-8", "[SETTINGS]\nFontSizePercents=112,5\n", 112.5, 0, 0},
        {"point in a Danish locale", "da_DK.UTF-8", "[SETTINGS]\nFontSizePercents=112.5\n", 100, 0, 0},
        {"missing section", "C", "[OTHER]\nFontSizePercents=50\nFormViewWidth=5\n", 100, 0, 0},
        {"empty file", "C", "", 100, 0, 0},
        {"keys outside any section", "C", "FontSizePercents=50\n[SETTINGS]\n", 100, 0, 0},
    };
    // The decimal separator follows LC_ALL: '112,5' reads as 112.5 only under the Danish locale,
    // and there '112.5' is rejected rather than read.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CaseEnv env;
        // Overrides CaseEnv's C locale; the old value returns when env is destroyed at the end of
        // the iteration.
        env.env().set("LC_ALL", std::string(c.locale));
        QDir().mkpath(settingsDir(env));
        writeBytes(iniPath(env), c.file);
        const TAppConfig config = TAppConfig::LoadSettings(settingsDir(env), env.tmp() + "/t/");
        EXPECT_DOUBLE_EQ(config.FontSizePercents, c.font);
        EXPECT_EQ(config.FormViewSize.cx, c.width);
        EXPECT_EQ(config.FormViewSize.cy, c.height);
        // Comparing the bytes afterwards shows that LoadSettings did not rewrite or normalise the
        // file, even when its values were malformed.
        EXPECT_EQ(readBytes(iniPath(env)), c.file) << "loading never writes";
    }
}

TEST(AppConfig, SavedText)
{
    struct Case
    {
        const char *name;
        const char *locale;
        double font;
        std::int32_t width, height;
        QByteArray expected;
    };
    // 'Danish from LANG' leaves LC_ALL unset, and LC_NUMERIC is unset too, so the locale comes
    // from LANG alone. 12345.25 must print without a thousands separator. 100/3 is written with 15
    // significant digits as 33.3333333333333, so the round trip is only checked to within 1e-12.
    const Case cases[] = {
        {"whole numbers", "C", 125, 718, 522,
         "[SETTINGS]\nFontSizePercents=125\nFormViewWidth=718\nFormViewHeight=522\n"},
        {"Danish decimal comma", "da_DK.UTF-8", 112.5, 800, 600,
         "[SETTINGS]\nFontSizePercents=112,5\nFormViewWidth=800\nFormViewHeight=600\n"},
        {"Danish from LANG", nullptr, 112.5, 1, 2,
         "[SETTINGS]\nFontSizePercents=112,5\nFormViewWidth=1\nFormViewHeight=2\n"},
        {"English point, no group separator", "en_US.UTF-8", 12345.25, -1, 0,
         "[SETTINGS]\nFontSizePercents=12345.25\nFormViewWidth=-1\nFormViewHeight=0\n"},
        {"fifteen significant digits", "C", 100.0 / 3.0, 0, 0,
         "[SETTINGS]\nFontSizePercents=33.3333333333333\nFormViewWidth=0\nFormViewHeight=0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CaseEnv env;
        env.env().set("LC_ALL", c.locale ? std::optional<std::string>(c.locale) : std::nullopt);
        env.env().set("LC_NUMERIC", std::nullopt);
        env.env().set("LANG", std::string("da_DK.UTF-8"));
        // Loading first gives a config whose SettingsPath is this case's folder. SaveSettings
        // takes only the config, so that folder is where it writes.
        TAppConfig config = TAppConfig::LoadSettings(settingsDir(env), env.tmp() + "/t/");
        config.FontSizePercents = c.font;
        config.FormViewSize = {c.width, c.height};
        TAppConfig::SaveSettings(config);
        EXPECT_EQ(readBytes(iniPath(env)), c.expected);
        const TAppConfig back = TAppConfig::LoadSettings(settingsDir(env), env.tmp() + "/t/");
        EXPECT_NEAR(back.FontSizePercents, c.font, 1e-12);
        EXPECT_EQ(back.FormViewSize.cx, c.width);
        EXPECT_EQ(back.FormViewSize.cy, c.height);
    }
}

TEST(AppConfig, RewriteKeepsOtherSectionsAndReplacesInOneStep)
{
    CaseEnv env;
    QDir().mkpath(settingsDir(env));
    const QByteArray before = "; written by hand\n"
                              "[Recent]\n"
                              "File1=/home/x/a.txt\n"
                              "\n"
                              "[SETTINGS]\n"
                              "FormViewWidth=300\n"
                              "Theme=dark\n";
    writeBytes(iniPath(env), before);
    // A hard link keeps the old inode reachable. If a new file is renamed over the path, the link
    // still holds the old bytes; writing in place would change them through the link too.
    ASSERT_EQ(::link(QFile::encodeName(iniPath(env)).constData(),
                     QFile::encodeName(env.home() + "/old-ini").constData()),
              0);
    TAppConfig config = TAppConfig::LoadSettings(settingsDir(env), env.tmp() + "/t/");
    EXPECT_EQ(config.FormViewSize.cx, 300);
    config.FontSizePercents = 150;
    config.FormViewSize = {640, 480};
    TAppConfig::SaveSettings(config);
    // Keys already in SETTINGS are updated where they stand, and missing ones are appended at the
    // end of that section. Comments, other sections and unknown keys such as Theme keep their
    // place.
    EXPECT_EQ(readBytes(iniPath(env)), QByteArray("; written by hand\n"
                                                  "[Recent]\n"
                                                  "File1=/home/x/a.txt\n"
                                                  "\n"
                                                  "[SETTINGS]\n"
                                                  "FormViewWidth=640\n"
                                                  "Theme=dark\n"
                                                  "FontSizePercents=150\n"
                                                  "FormViewHeight=480\n"));
    EXPECT_EQ(readBytes(env.home() + "/old-ini"), before) << "renamed over, not rewritten in place";
    // Every save rewrites, also with the same values.
    struct stat a{}, b{};
    ::stat(QFile::encodeName(iniPath(env)).constData(), &a);
    TAppConfig::SaveSettings(config);
    ::stat(QFile::encodeName(iniPath(env)).constData(), &b);
    // A new inode after saving unchanged values shows the second save also wrote a fresh file and
    // renamed it into place.
    EXPECT_NE(a.st_ino, b.st_ino);
}

TEST(AppConfig, SaveFailureRaises)
{
    CaseEnv env;
    TAppConfig config = TAppConfig::LoadSettings(settingsDir(env), env.tmp() + "/t/");
    // A plain file at the settings folder's path keeps SaveSettings from creating its file. The
    // save must throw and leave the blocking file as it was.
    ASSERT_TRUE(QDir(settingsDir(env)).removeRecursively());
    writeBytes(env.home() + "/.mirvo", "a file where the folder should be");
    EXPECT_THROW(TAppConfig::SaveSettings(config), std::runtime_error);
    EXPECT_EQ(readBytes(env.home() + "/.mirvo"), QByteArray("a file where the folder should be"));
}

TEST(AppConfig, UnreadableSettingsFileRaises)
{
    CaseEnv env;
    // The path exists but cannot be read as a file, and LoadSettings must throw rather than fall
    // back to defaults.
    QDir().mkpath(iniPath(env)); // a folder named like the file
    EXPECT_THROW(TAppConfig::LoadSettings(settingsDir(env), env.tmp() + "/t/"), std::runtime_error);
}
