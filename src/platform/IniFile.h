#pragma once
// A small ini-file reader/writer.
//
// The whole file is loaded at construction and written back whole by UpdateFile. Section and
// key names are compared without regard to case; names and values are trimmed of blanks.
// Every line that is not written to goes back byte for byte as it was read, line break and
// stray CRs included (comments, blank lines, lines before the first section, sections it is
// not asked about, bytes that are not UTF-8). A changed line keeps its own line break; a new
// line takes the file's first one (LF for a new file). Saving is atomic: the new text is
// written to a file beside the old one and renamed over it, so a failed save leaves the old
// file whole.
#include <QString>
#include <QStringList>

#include <QByteArray>

#include <cstdint>
#include <vector>

namespace platform {

class IniFile
{
public:
    // Loads `path` as UTF-8 when it exists (a leading byte-order mark is kept on save).
    // A file that exists but cannot be read raises std::runtime_error.
    explicit IniFile(QString path);

    const QString &FileName() const { return FPath; }

    bool SectionExists(const QString &section) const;
    bool ValueExists(const QString &section, const QString &key) const;

    QString ReadString(const QString &section, const QString &key, const QString &defaultValue) const;
    // Integer by the platform rules (see IntParse.h); the default when missing or malformed.
    std::int32_t ReadInteger(const QString &section, const QString &key, std::int32_t defaultValue) const;
    // Floating point in the user's numeric locale; the default when missing or malformed.
    double ReadFloat(const QString &section, const QString &key, double defaultValue) const;

    void WriteString(const QString &section, const QString &key, const QString &value);
    void WriteInteger(const QString &section, const QString &key, std::int32_t value);
    // General format, up to 15 significant digits, the user's decimal separator.
    void WriteFloat(const QString &section, const QString &key, double value);

    // The file's text as it would be saved.
    QString Text() const;
    // Writes the whole text atomically; raises std::runtime_error on failure.
    void UpdateFile() const;

private:
    struct Range
    {
        qsizetype header = -1; // index of the section's header line
        qsizetype end = 0;     // one past its last line
    };
    // One line: its text, and the bytes it was read from, which go back unchanged until the
    // line is written to. The line break is the run of CRs and the LF that end the line (empty
    // for a last line without one).
    struct Line
    {
        QString text;
        QByteArray raw;
        QByteArray lineBreak;
        bool changed = false;
    };
    Range findSection(const QString &section) const;
    qsizetype findKey(const Range &range, const QString &key, QString *value) const;
    void appendLine(const QString &text);
    QByteArray bytes() const;

    QString FPath;
    std::vector<Line> FLines;
    bool FBom = false;
    QByteArray FLineBreak = "\n";
};

} // namespace platform
