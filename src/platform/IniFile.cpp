/*
 * Keeps an ini file as a list of lines, each holding its decoded text, the exact bytes it was read
 * from and its own line break. The constructor splits the file into these lines. findSection and
 * findKey then find a section's range of lines and a key's line inside it, and every read and
 * write goes through them, so a lookup always sees the current lines. Writes edit, insert or
 * append lines and mark them changed. bytes() rebuilds the file from the raw bytes of untouched
 * lines and the re-encoded text of changed ones, and both Text and UpdateFile use it.
 */
#include "platform/IniFile.h"

#include "platform/IntParse.h"
#include "platform/UserLocale.h"

#include <QFile>
#include <QSaveFile>

#include <stdexcept>

namespace platform {

namespace {

// True and the section name when `line` is a header "[name]".
bool headerName(const QString &line, QString &name)
{
    // Blanks before "[" are allowed, and anything after the first "]" is ignored, so "[Main] ;
    // note" names the section "Main".
    const QString t = line.trimmed();
    if (!t.startsWith(u'['))
        return false;
    const qsizetype close = t.indexOf(u']');
    if (close < 0)
        return false;
    name = t.mid(1, close - 1).trimmed();
    return true;
}

// Splits a key=value line at its first "=", so "a = b=c" gives key "a" and value "b=c". Blank
// lines, comment lines, header-like lines, lines without "=" and lines that start with "=" are no
// pairs.
bool splitPair(const QString &line, QString &key, QString &value)
{
    const QString t = line.trimmed();
    if (t.isEmpty() || t.startsWith(u';') || t.startsWith(u'#') || t.startsWith(u'['))
        return false;
    const qsizetype eq = t.indexOf(u'=');
    if (eq <= 0)
        return false;
    key = t.left(eq).trimmed();
    value = t.mid(eq + 1).trimmed();
    return !key.isEmpty();
}

// UTF-8 bytes of a QString, used for the text of std::runtime_error.
std::string local8(const QString &s)
{
    return s.toStdString();
}

} // namespace

IniFile::IniFile(QString path) : FPath(std::move(path))
{
    QFile file(FPath);
    // A missing file is no error: the object starts with no lines, and UpdateFile creates the
    // file.
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("Cannot open file \"" + local8(FPath) + "\". " +
                                 local8(file.errorString()));
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error("Cannot read file \"" + local8(FPath) + "\". " +
                                 local8(file.errorString()));
    // The mark is stripped here and put back in front by bytes().
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        FBom = true;
        bytes.remove(0, 3);
    }
    // Split after each LF; the CRs right before a line's end belong to its line break.
    qsizetype from = 0;
    while (from < bytes.size()) {
        qsizetype lf = bytes.indexOf('\n', from);
        const qsizetype next = lf < 0 ? bytes.size() : lf + 1;
        // For "a\r\r\nb" the first line gets raw "a" and break "\r\r\n", and the second gets raw
        // "b" and an empty break.
        qsizetype end = lf < 0 ? bytes.size() : lf;
        while (end > from && bytes[end - 1] == '\r')
            --end;
        Line line;
        line.raw = bytes.mid(from, end - from);
        line.lineBreak = bytes.mid(end, next - end);
        // text is what lookups compare, and raw is what an unchanged line writes back, so bytes
        // that fromUtf8 cannot decode survive a save.
        line.text = QString::fromUtf8(line.raw);
        FLines.push_back(std::move(line));
        from = next;
    }
    // Only the first line decides the break for new lines, so a file of one line without a break
    // keeps LF.
    if (!FLines.empty() && FLines.front().lineBreak.endsWith("\r\n"))
        FLineBreak = "\r\n";
}

IniFile::Range IniFile::findSection(const QString &section) const
{
    Range r;
    QString name;
    const qsizetype count = qsizetype(FLines.size());
    for (qsizetype i = 0; i < count; ++i) {
        if (!headerName(FLines[i].text, name))
            continue;
        // The first header after the match ends the section, so a later header with the same name
        // is never reached and only the first of duplicate sections counts.
        if (r.header >= 0) {
            r.end = i;
            return r;
        }
        if (name.compare(section, Qt::CaseInsensitive) == 0)
            r.header = i;
    }
    if (r.header >= 0)
        r.end = count;
    return r;
}

qsizetype IniFile::findKey(const Range &range, const QString &key, QString *value) const
{
    if (range.header < 0)
        return -1;
    QString k, v;
    for (qsizetype i = range.header + 1; i < range.end; ++i) {
        // The first matching key in the range wins, and a duplicate further down is neither read
        // nor rewritten.
        if (splitPair(FLines[i].text, k, v) && k.compare(key, Qt::CaseInsensitive) == 0) {
            if (value)
                *value = v;
            return i;
        }
    }
    return -1;
}

bool IniFile::SectionExists(const QString &section) const
{
    return findSection(section).header >= 0;
}

bool IniFile::ValueExists(const QString &section, const QString &key) const
{
    return findKey(findSection(section), key, nullptr) >= 0;
}

QString IniFile::ReadString(const QString &section, const QString &key,
                            const QString &defaultValue) const
{
    QString v;
    return findKey(findSection(section), key, &v) >= 0 ? v : defaultValue;
}

std::int32_t IniFile::ReadInteger(const QString &section, const QString &key,
                                  std::int32_t defaultValue) const
{
    // A missing key reads as an empty string, which TryStrToInt rejects, so the default comes
    // back.
    return StrToIntDef(ReadString(section, key, QString()), defaultValue);
}

double IniFile::ReadFloat(const QString &section, const QString &key, double defaultValue) const
{
    double v = 0;
    return TryStrToFloat(ReadString(section, key, QString()), UserNumericLocale(), v) ? v
                                                                                      : defaultValue;
}

void IniFile::appendLine(const QString &text)
{
    // The last line read may end without a line break; it gets one before a line follows it.
    if (!FLines.empty() && !FLines.back().lineBreak.endsWith('\n'))
        FLines.back().lineBreak += FLineBreak;
    // changed is true, so bytes() writes this text instead of the empty raw bytes.
    FLines.push_back(Line{text, {}, FLineBreak, true});
}

void IniFile::WriteString(const QString &section, const QString &key, const QString &value)
{
    const QString line = key + u'=' + value;
    Range r = findSection(section);
    if (r.header < 0) {
        // A blank line separates the new section from non-blank text before it.
        if (!FLines.empty() && !FLines.back().text.trimmed().isEmpty())
            appendLine(QString());
        appendLine(u'[' + section + u']');
        appendLine(line);
        return;
    }
    const qsizetype at = findKey(r, key, nullptr);
    if (at >= 0) {
        // The replaced line keeps its own lineBreak, so a CRLF line stays CRLF.
        FLines[at].text = line;
        FLines[at].changed = true;
        return;
    }
    // After the section's last non-blank line, so a blank line before the next section stays.
    qsizetype insert = r.end;
    // With "[a]", "x=1", "" and "[b]" at indexes 0 to 3, end is 3 and insert stops at 2, so the
    // new key lands before the blank line.
    while (insert > r.header + 1 && FLines[insert - 1].text.trimmed().isEmpty())
        --insert;
    // At the end of the file appendLine is needed, since the last line may lack a break; a line in
    // the middle already ends in one.
    if (insert == qsizetype(FLines.size())) {
        appendLine(line);
        return;
    }
    FLines.insert(FLines.begin() + insert, Line{line, {}, FLineBreak, true});
}

void IniFile::WriteInteger(const QString &section, const QString &key, std::int32_t value)
{
    WriteString(section, key, QString::number(value));
}

void IniFile::WriteFloat(const QString &section, const QString &key, double value)
{
    WriteString(section, key, FloatToStr(value, UserNumericLocale()));
}

QByteArray IniFile::bytes() const
{
    QByteArray out = FBom ? QByteArray("\xEF\xBB\xBF") : QByteArray();
    for (const Line &line : FLines) {
        out += line.changed ? line.text.toUtf8() : line.raw;
        out += line.lineBreak;
    }
    return out;
}

QString IniFile::Text() const
{
    // The mark's bytes are cut before decoding, so Text never starts with a byte-order mark.
    return QString::fromUtf8(bytes().mid(FBom ? 3 : 0));
}

void IniFile::UpdateFile() const
{
    QSaveFile file(FPath);
    // Unbuffered, so a short write (a full disk) is seen here and the old file stays.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw std::runtime_error("Cannot create file \"" + local8(FPath) + "\". " +
                                 local8(file.errorString()));
    const QByteArray text = bytes();
    // Both a short write and a failed rename raise, with the device's error text.
    if (file.write(text) != text.size() || !file.commit())
        throw std::runtime_error("Cannot write file \"" + local8(FPath) + "\". " +
                                 local8(file.errorString()));
}

} // namespace platform
