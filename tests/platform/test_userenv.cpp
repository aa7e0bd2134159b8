// Home and temporary folder lookup, path joining and the user's numeric locale.
#include <gtest/gtest.h>

#include "platform/Paths.h"
#include "platform/UserLocale.h"

#include <QFile>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Sets or unsets environment variables for one scope and restores them afterwards.
class EnvScope
{
public:
    // Records the variable's current value before changing it, so every call, even a repeated one
    // for the same name, can be undone; a null value unsets the variable rather than setting it
    // empty.
    void set(const char *name, const char *value)
    {
        remember(name);
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Restores in reverse order of the calls, so a name set twice in one scope ends with the value
    // it had before the first set.
    ~EnvScope()
    {
        for (auto it = FSaved.rbegin(); it != FSaved.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }

private:
    void remember(const char *name)
    {
        // The value is copied into a string at once, because the pointer from getenv may not stay
        // valid after a later setenv or unsetenv.
        const char *v = std::getenv(name);
        FSaved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // Each entry is a name with its earlier value; nullopt means the variable was unset and is
    // unset again on restore.
    std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

} // namespace

TEST(Paths, HomeFromEnvironmentElseAccount)
{
    {
        // Inner scope: HOME is restored before the account's entry in the password database is
        // read.
        EnvScope env;
        env.set("HOME", "/srv/someone");
        EXPECT_EQ(platform::HomeFolder(), QStringLiteral("/srv/someone"));
    }
    passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    const QString account = QFile::decodeName(pw->pw_dir);
    // The null pointer makes set unset HOME; the empty string sets it to empty; both must fall
    // back to the account's folder.
    for (const char *value : {static_cast<const char *>(nullptr), ""}) {
        EnvScope env;
        env.set("HOME", value);
        EXPECT_EQ(platform::HomeFolder(), account) << (value ? "HOME empty" : "HOME unset");
    }
}

// TMP is looked up first, then TMPDIR, then TEMP; the first non-empty one is returned as given,
// trailing slash kept, and /tmp when none is set.
TEST(Paths, TempPathOrderOfVariables)
{
    struct Case
    {
        const char *tmp, *tmpdir, *temp, *expected;
    };
    const Case cases[] = {
        {"/a", "/b", "/c", "/a"},
        {nullptr, "/b", "/c", "/b"},
        {nullptr, nullptr, "/c", "/c"},
        {nullptr, nullptr, nullptr, "/tmp"},
        {"", "/b/", nullptr, "/b/"}, // an empty value counts as unset
        {"", "", "", "/tmp"},
        {"/var/folders/x/T/", nullptr, nullptr, "/var/folders/x/T/"},
    };
    for (const Case &c : cases) {
        EnvScope env;
        env.set("TMP", c.tmp);
        env.set("TMPDIR", c.tmpdir);
        env.set("TEMP", c.temp);
        EXPECT_EQ(platform::TempPath(), QString::fromUtf8(c.expected)) << c.expected;
    }
}

// IncludeTrailingSlash of an empty path gives an empty string rather than "/".
TEST(Paths, CombineAddsOneSeparatorOnlyWhenMissing)
{
    EXPECT_EQ(platform::Combine("/tmp/x/", "a.mp4"), QStringLiteral("/tmp/x/a.mp4"));
    EXPECT_EQ(platform::Combine("/tmp/x", "a.mp4"), QStringLiteral("/tmp/x/a.mp4"));
    EXPECT_EQ(platform::Combine("/", ".Mirvo"), QStringLiteral("/.Mirvo"));
    EXPECT_EQ(platform::IncludeTrailingSlash("/tmp"), QStringLiteral("/tmp/"));
    EXPECT_EQ(platform::IncludeTrailingSlash("/tmp/"), QStringLiteral("/tmp/"));
    EXPECT_EQ(platform::IncludeTrailingSlash(""), QString());
}

// LC_ALL wins over LC_NUMERIC, which wins over LANG; an empty LC_ALL counts as unset, so "" with
// en_US gives a dot; C, POSIX, C.UTF-8 or nothing at all give a dot; codeset and @modifier do not
// change the separator.
TEST(UserLocale, DecimalSeparatorFollowsPosixOrder)
{
    struct Case
    {
        const char *lcAll, *lcNumeric, *lang;
        double value;
        const char *text;
    };
    const Case cases[] = {
        {"da_DK.UTF-8", nullptr, nullptr, 112.5, "112,5"},
        {nullptr, "da_DK.UTF-8", "en_US.UTF-8", 112.5, "112,5"},
        {nullptr, nullptr, "da_DK", 112.5, "112,5"},
        {nullptr, nullptr, "de_DE.UTF-8@euro", 0.25, "0,25"},
        {"C", "da_DK.UTF-8", "da_DK.UTF-8", 112.5, "112.5"},
        {"", "en_US.UTF-8", "da_DK.UTF-8", 112.5, "112.5"},
        {nullptr, nullptr, nullptr, 112.5, "112.5"},
        {nullptr, nullptr, "C.UTF-8", 112.5, "112.5"},
        {nullptr, nullptr, "POSIX", 1e20, "1e+20"},
        // No group separator, and at most 15 significant digits.
        {"da_DK.UTF-8", nullptr, nullptr, 1234567.5, "1234567,5"},
        {"en_US.UTF-8", nullptr, nullptr, 1234567.5, "1234567.5"},
        {"en_US.UTF-8", nullptr, nullptr, 100.0, "100"},
        {"en_US.UTF-8", nullptr, nullptr, 1.0 / 3.0, "0.333333333333333"},
    };
    for (const Case &c : cases) {
        EnvScope env;
        env.set("LC_ALL", c.lcAll);
        env.set("LC_NUMERIC", c.lcNumeric);
        env.set("LANG", c.lang);
        const QLocale locale = platform::UserNumericLocale();
        const QString text = platform::FloatToStr(c.value, locale);
        EXPECT_EQ(text, QString::fromUtf8(c.text));
        double back = 0;
        ASSERT_TRUE(platform::TryStrToFloat(text, locale, back)) << c.text;
        // The tolerance is relative: for 1/3 the text keeps 15 digits and reads back about 3.3e-16
        // off, under the 3.3e-15 allowed.
        EXPECT_NEAR(back, c.value, std::abs(c.value) * 1e-14) << c.text;
    }
}

// A Danish locale must reject the dot form, grouped thousands, trailing letters and empty text,
// while surrounding spaces and a minus sign are accepted.
TEST(UserLocale, ReadingRejectsForeignAndGroupedForms)
{
    EnvScope env;
    env.set("LC_ALL", "da_DK.UTF-8");
    const QLocale da = platform::UserNumericLocale();
    struct Case
    {
        const char *text;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"112,5", 112.5}, {" 112,5 ", 112.5}, {"-3,25", -3.25}, {"125", 125.0},
        {"112.5", std::nullopt}, {"1.234,5", std::nullopt}, {"abc", std::nullopt},
        {"", std::nullopt},      {"12,5x", std::nullopt},
    };
    for (const Case &c : cases) {
        // The value is compared only when reading succeeds, so what a failed read leaves in v is
        // not checked.
        double v = -1;
        const bool ok = platform::TryStrToFloat(QString::fromUtf8(c.text), da, v);
        EXPECT_EQ(ok, c.expected.has_value()) << c.text;
        if (c.expected) {
            EXPECT_DOUBLE_EQ(v, *c.expected) << c.text;
        }
    }
}
