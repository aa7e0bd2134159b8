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
    const QString t = line.trimmed();
    if (!t.startsWith(u'['))
        return false;
    const qsizetype close = t.indexOf(u']');
    if (close < 0)
        return false;
    name = t.mid(1, close - 1).trimmed();
    return true;
}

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

std::string local8(const QString &s)
{
    return s.toStdString();
}

} // namespace

IniFile::IniFile(QString path) : FPath(std::move(path))
{
    QFile file(FPath);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("Cannot open file \"" + local8(FPath) + "\". " +
                                 local8(file.errorString()));
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error("Cannot read file \"" + local8(FPath) + "\". " +
                                 local8(file.errorString()));
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        FBom = true;
        bytes.remove(0, 3);
    }
    const QString text = QString::fromUtf8(bytes);
    if (text.isEmpty())
        return;
    if (text.contains(u"\r\n"))
        FLineBreak = QStringLiteral("\r\n");
    FLines = text.split(u'\n');
    for (QString &line : FLines)
        if (line.endsWith(u'\r'))
            line.chop(1);
    if (!FLines.isEmpty() && FLines.last().isEmpty())
        FLines.removeLast(); // the final line break
}

IniFile::Range IniFile::findSection(const QString &section) const
{
    Range r;
    QString name;
    for (qsizetype i = 0; i < FLines.size(); ++i) {
        if (!headerName(FLines[i], name))
            continue;
        if (r.header >= 0) {
            r.end = i;
            return r;
        }
        if (name.compare(section, Qt::CaseInsensitive) == 0)
            r.header = i;
    }
    if (r.header >= 0)
        r.end = FLines.size();
    return r;
}

qsizetype IniFile::findKey(const Range &range, const QString &key, QString *value) const
{
    if (range.header < 0)
        return -1;
    QString k, v;
    for (qsizetype i = range.header + 1; i < range.end; ++i) {
        if (splitPair(FLines[i], k, v) && k.compare(key, Qt::CaseInsensitive) == 0) {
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
    return StrToIntDef(ReadString(section, key, QString()), defaultValue);
}

double IniFile::ReadFloat(const QString &section, const QString &key, double defaultValue) const
{
    double v = 0;
    return TryStrToFloat(ReadString(section, key, QString()), UserNumericLocale(), v) ? v
                                                                                      : defaultValue;
}

void IniFile::WriteString(const QString &section, const QString &key, const QString &value)
{
    const QString line = key + u'=' + value;
    Range r = findSection(section);
    if (r.header < 0) {
        if (!FLines.isEmpty() && !FLines.last().trimmed().isEmpty())
            FLines.append(QString());
        FLines.append(u'[' + section + u']');
        FLines.append(line);
        return;
    }
    const qsizetype at = findKey(r, key, nullptr);
    if (at >= 0) {
        FLines[at] = line;
        return;
    }
    // After the section's last non-blank line, so a blank line before the next section stays.
    qsizetype insert = r.end;
    while (insert > r.header + 1 && FLines[insert - 1].trimmed().isEmpty())
        --insert;
    FLines.insert(insert, line);
}

void IniFile::WriteInteger(const QString &section, const QString &key, std::int32_t value)
{
    WriteString(section, key, QString::number(value));
}

void IniFile::WriteFloat(const QString &section, const QString &key, double value)
{
    WriteString(section, key, FloatToStr(value, UserNumericLocale()));
}

QString IniFile::Text() const
{
    QString text;
    for (const QString &line : FLines)
        text += line + FLineBreak;
    return text;
}

void IniFile::UpdateFile() const
{
    QSaveFile file(FPath);
    // Unbuffered, so a short write (a full disk) is seen here and the old file stays.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw std::runtime_error("Cannot create file \"" + local8(FPath) + "\". " +
                                 local8(file.errorString()));
    QByteArray bytes = FBom ? QByteArray("\xEF\xBB\xBF") : QByteArray();
    bytes += Text().toUtf8();
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error("Cannot write file \"" + local8(FPath) + "\". " +
                                 local8(file.errorString()));
}

} // namespace platform
