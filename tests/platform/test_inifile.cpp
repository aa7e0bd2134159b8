// The ini reader/writer: names without regard to case, typed reads with defaults, unknown
// lines and other sections kept, atomic saving.
#include <gtest/gtest.h>

#include "TestEnv.h"
#include "platform/IniFile.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

using platform::IniFile;

namespace {

// A fresh folder per test case.
QString caseDir()
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return QString::fromStdString(testenv::makeDir(std::string("ini-") + info->name()));
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // On failure this assertion returns only from this helper, so the calling test records the
    // failure and carries on with its next line.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QByteArray readBytes(const QString &path)
{
    QFile f(path);
    // A marker that no expected content contains, so a missing file makes the byte comparison fail
    // visibly instead of matching an empty file.
    if (!f.open(QIODevice::ReadOnly))
        return "<missing>";
    return f.readAll();
}

class CLocale : public ::testing::Test
{
protected:
    // Every case runs with LC_ALL set to C, so the decimal-point checks below do not depend on the
    // locale the environment sets.
    void SetUp() override { setenv("LC_ALL", "C", 1); }
    // The variable is removed afterwards, not set back to any value it had before the case.
    void TearDown() override { unsetenv("LC_ALL"); }
};

} // namespace

using IniFileTest = CLocale;

TEST_F(IniFileTest, ReadsWithoutRegardToCaseAndGivesDefaults)
{
    const QString path = caseDir() + "/a.ini";
    // The input mixes a comment, a key above any section, an [other] section, a padded lower-case
    // key, hex values in the 0x and $ forms, a non-number, a value with spaces around it, an empty
    // value, and a second block whose name differs from [settings] only in case.
    writeBytes(path, "; comment\n"
                     "top=before any section\n"
                     "[other]\n"
                     "FormViewWidth=1\n"
                     "[settings]\n"
                     "  formviewwidth = 0x2CE \n"
                     "FORMVIEWHEIGHT=$20A\n"
                     "FontSizePercents=abc\n"
                     "Name= spaced value \n"
                     "Empty=\n"
                     "[SETTINGS]\n"
                     "FormViewWidth=5\n");
    const IniFile ini(path);
    struct Case
    {
        const char *key;
        std::int32_t expected;
    };
    // Traced: "0x2CE" is 2*256 + 12*16 + 14 = 718 and "$20A" is 2*256 + 10 = 522. The 5 in the
    // later [SETTINGS] block is never read. "abc", a missing key, an empty value and the key above
    // all sections each give the default -1.
    const Case ints[] = {{"FormViewWidth", 718}, // the first section of that name wins
                         {"FormViewHeight", 522},
                         {"FontSizePercents", -1},
                         {"Missing", -1},
                         {"Empty", -1},
                         {"top", -1}};
    for (const Case &c : ints)
        EXPECT_EQ(ini.ReadInteger("Settings", c.key, -1), c.expected) << c.key;
    // The same key in another section is kept apart, so [other] still gives its own 1.
    EXPECT_EQ(ini.ReadInteger("OTHER", "formviewwidth", -1), 1);
    // Spaces around the value are trimmed, and the inner space is kept.
    EXPECT_EQ(ini.ReadString("SETTINGS", "name", "x"), QStringLiteral("spaced value"));
    EXPECT_EQ(ini.ReadString("SETTINGS", "empty", "x"), QString());
    EXPECT_EQ(ini.ReadString("nosuch", "name", "x"), QStringLiteral("x"));
    // A value that is not a number also falls back to the default on a float read.
    EXPECT_DOUBLE_EQ(ini.ReadFloat("SETTINGS", "FontSizePercents", 100), 100);
    EXPECT_TRUE(ini.SectionExists("Other"));
    EXPECT_FALSE(ini.SectionExists("none"));
    EXPECT_TRUE(ini.ValueExists("settings", "EMPTY"));
}

TEST_F(IniFileTest, LoadingNeverWrites)
{
    const QString dir = caseDir();
    {
        const IniFile ini(dir + "/missing.ini");
        EXPECT_EQ(ini.ReadInteger("S", "k", 3), 3);
    }
    EXPECT_FALSE(QFileInfo::exists(dir + "/missing.ini"));
    // The folder is still empty, hidden entries included, so loading a missing file creates no
    // file, temporary file or other entry.
    EXPECT_TRUE(QDir(dir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty());
}

TEST_F(IniFileTest, WritesKeepEverythingElse)
{
    const QString path = caseDir() + "/b.ini";
    // The input holds a comment, a line without '=', blank lines, and a section and key spelled in
    // lower case.
    writeBytes(path, "; keep this comment\n"
                     "[Window]\n"
                     "Left=10\n"
                     "garbage line without equals\n"
                     "\n"
                     "[settings]\n"
                     "fontsizepercents=90\n"
                     "; inner comment\n"
                     "\n"
                     "[Tail]\n"
                     "X=1\n");
    IniFile ini(path);
    ini.WriteFloat("SETTINGS", "FontSizePercents", 125);
    ini.WriteInteger("SETTINGS", "FormViewWidth", 718);
    ini.WriteString("New", "Key", "v");
    ini.UpdateFile();
    // An existing key is rewritten in place with the name spelled as written ("fontsizepercents"
    // becomes "FontSizePercents"), while the section header keeps its own case. A new key goes
    // after the section's last non-blank line, that is after the inner comment and before the
    // blank line. A new section is added at the end after one blank line, and 125 is written
    // without a fraction.
    EXPECT_EQ(readBytes(path), QByteArray("; keep this comment\n"
                                          "[Window]\n"
                                          "Left=10\n"
                                          "garbage line without equals\n"
                                          "\n"
                                          "[settings]\n"
                                          "FontSizePercents=125\n"
                                          "; inner comment\n"
                                          "FormViewWidth=718\n"
                                          "\n"
                                          "[Tail]\n"
                                          "X=1\n"
                                          "\n"
                                          "[New]\n"
                                          "Key=v\n"));
}

TEST_F(IniFileTest, NewFileHoldsSectionAndKeysInWriteOrder)
{
    const QString path = caseDir() + "/new.ini";
    IniFile ini(path);
    ini.WriteFloat("SETTINGS", "FontSizePercents", 112.5);
    ini.WriteInteger("SETTINGS", "FormViewWidth", -3);
    ini.WriteInteger("SETTINGS", "FormViewHeight", 522);
    ini.UpdateFile();
    // A new file takes the section name as given by the first write, keeps the keys in the order
    // they were written, and writes 112.5 and -3 as plain text.
    EXPECT_EQ(readBytes(path),
              QByteArray("[SETTINGS]\nFontSizePercents=112.5\nFormViewWidth=-3\nFormViewHeight=522\n"));
    const IniFile back(path);
    EXPECT_DOUBLE_EQ(back.ReadFloat("SETTINGS", "FontSizePercents", 0), 112.5);
    EXPECT_EQ(back.ReadInteger("SETTINGS", "FormViewWidth", 0), -3);
}

TEST_F(IniFileTest, KeepsByteOrderMarkAndCrLf)
{
    const QString path = caseDir() + "/crlf.ini";
    writeBytes(path, "\xEF\xBB\xBF[SETTINGS]\r\nFormViewWidth=1\r\n[Other]\r\nA=b\r\n");
    IniFile ini(path);
    EXPECT_EQ(ini.ReadInteger("SETTINGS", "FormViewWidth", 0), 1);
    ini.WriteInteger("SETTINGS", "FormViewWidth", 2);
    ini.UpdateFile();
    // The byte order mark stays in front and every line keeps its CR LF break.
    EXPECT_EQ(readBytes(path),
              QByteArray("\xEF\xBB\xBF[SETTINGS]\r\nFormViewWidth=2\r\n[Other]\r\nA=b\r\n"));
}

// Lines the program does not change are written back byte for byte, whatever their line
// breaks (stray CRs, mixed CR LF and LF, no final break) or bytes (not UTF-8); a changed line
// keeps its own line break, and new lines take the file's first one. Saved twice, so that a
// first save cannot change what the second one reads.
TEST_F(IniFileTest, LinesNotChangedAreWrittenBackAsRead)
{
    struct Case
    {
        const char *name;
        QByteArray before;
        const char *key; // written with the values 5, then 6
        QByteArray afterFirst;
        QByteArray afterSecond;
    };
    // Traced cases: in "stray CRs on the changed line", x=1\r\r\n becomes x=5\r\r\n because the
    // line keeps its own break. In "new key after a last line without a break", x=1 gains a break
    // and y=5 ends with \n, the file's first break. In "new key in a CR LF file", y=5\r\n is
    // placed before the blank line that closes [A].
    const Case cases[] = {
        {"stray CRs at the end", "[A]\nx=1\ny=2\r\r", "x", "[A]\nx=5\ny=2\r\r", "[A]\nx=6\ny=2\r\r"},
        {"stray CRs on the changed line", "[A]\nx=1\r\r\ny=2\n", "x", "[A]\nx=5\r\r\ny=2\n", "[A]\nx=6\r\r\ny=2\n"},
        {"mixed breaks", "[A]\r\nx=1\ny=2\r\n; note\r\r\n", "y", "[A]\r\nx=1\ny=5\r\n; note\r\r\n",
         "[A]\r\nx=1\ny=6\r\n; note\r\r\n"},
        {"bytes that are not UTF-8", "[B]\nname=\xFF\xFE\n[A]\nx=1\n", "x", "[B]\nname=\xFF\xFE\n[A]\nx=5\n",
         "[B]\nname=\xFF\xFE\n[A]\nx=6\n"},
        {"new key after a last line without a break", "[A]\nx=1", "y", "[A]\nx=1\ny=5\n", "[A]\nx=1\ny=6\n"},
        {"new key in a CR LF file", "[A]\r\nx=1\r\n\r\n[B]\r\nz=0\r\n", "y", "[A]\r\nx=1\r\ny=5\r\n\r\n[B]\r\nz=0\r\n",
         "[A]\r\nx=1\r\ny=6\r\n\r\n[B]\r\nz=0\r\n"},
        {"new section after stray CRs", "[B]\nz=0\r\r", "x", "[B]\nz=0\r\r\n\n[A]\nx=5\n", "[B]\nz=0\r\r\n\n[A]\nx=6\n"},
    };
    const QString dir = caseDir();
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir + QString("/case%1.ini").arg(n++);
        writeBytes(path, c.before);
        {
            // A load followed by a save with no writes must give back exactly the bytes read.
            IniFile unchanged(path);
            unchanged.UpdateFile();
            EXPECT_EQ(readBytes(path), c.before) << "a save without changes";
        }
        const QByteArray expected[] = {c.afterFirst, c.afterSecond};
        // Round 1 loads the file that round 0 saved, so the second expectation also checks that
        // the first save's output reads back and saves again unchanged.
        for (int round = 0; round < 2; ++round) {
            IniFile ini(path);
            ini.WriteInteger("A", c.key, 5 + round);
            ini.UpdateFile();
            EXPECT_EQ(readBytes(path), expected[round]) << "save " << round + 1;
            // A fresh reader parses the saved text back to the written value.
            EXPECT_EQ(IniFile(path).ReadInteger("A", c.key, 0), 5 + round);
        }
    }
}

TEST_F(IniFileTest, SaveReplacesTheFileInOneStep)
{
    // A hard link keeps the old file's inode: a save written beside and renamed over leaves it
    // untouched, while writing in place would change what the link shows.
    const QString dir = caseDir();
    const QString path = dir + "/c.ini";
    const QByteArray before = "[SETTINGS]\nFormViewWidth=1\n";
    writeBytes(path, before);
    // link gives the file a second name on the same inode, and the case stops if that fails.
    ASSERT_EQ(::link(QFile::encodeName(path).constData(),
                     QFile::encodeName(dir + "/old-inode").constData()),
              0);
    IniFile ini(path);
    ini.WriteInteger("SETTINGS", "FormViewWidth", 2);
    ini.UpdateFile();
    EXPECT_EQ(readBytes(path), QByteArray("[SETTINGS]\nFormViewWidth=2\n"));
    // The second name still shows the old bytes, so c.ini now names a different inode.
    EXPECT_EQ(readBytes(dir + "/old-inode"), before);
    const QStringList left = QDir(dir).entryList(QDir::Files | QDir::Hidden);
    // Only the two names are left, so no helper file survives the save.
    EXPECT_EQ(left, QStringList({"c.ini", "old-inode"})) << "no temporary file stays behind";
}

TEST_F(IniFileTest, FailedSaveLeavesOldFileWhole)
{
    // A file-size limit makes the write of the new text fail half-way, as a full disk would.
    const QString dir = caseDir();
    const QString path = dir + "/d.ini";
    const QByteArray before = "[SETTINGS]\nFormViewWidth=1\n";
    writeBytes(path, before);
    IniFile ini(path);
    // The 4000-character value makes the new text longer than the 1024-byte limit set below, so
    // the write must fail part-way.
    ini.WriteString("SETTINGS", "Long", QString(4000, u'x'));
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Ignoring the
    // signal makes the write fail with an error instead.
    struct sigaction ignore{}, previousAction{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previousAction), 0);
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    // Only the soft limit is lowered, so it can be raised back later without extra privilege.
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool threw = false;
    try {
        // Only std::runtime_error is caught here; any other exception type escapes and fails the
        // case.
        ini.UpdateFile();
    } catch (const std::runtime_error &) {
        threw = true;
    }
    // The limit and the signal action are restored before the checks, because the checks and later
    // cases write and read files.
    setrlimit(RLIMIT_FSIZE, &previous);
    sigaction(SIGXFSZ, &previousAction, nullptr);
    EXPECT_TRUE(threw);
    EXPECT_EQ(readBytes(path), before);
    // The old file is whole and the partly written file is gone.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList({"d.ini"}));
}

TEST_F(IniFileTest, UnreadableFileRaises)
{
    const QString dir = caseDir();
    // A directory now stands at the file's path.
    QDir().mkpath(dir + "/folder.ini"); // exists, but is no readable file
    // Unlike a missing file, which loads as empty, a path that exists but cannot be read as a file
    // makes the constructor throw.
    EXPECT_THROW(IniFile(dir + "/folder.ini"), std::runtime_error);
}
