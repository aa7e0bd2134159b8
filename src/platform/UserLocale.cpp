/*
 * Builds the user's numeric QLocale from the first non-empty variable among LC_ALL, LC_NUMERIC and
 * LANG, with the text from the first '.' or '@' cut off. FloatToStr and TryStrToFloat each copy
 * the locale they are given and add the group-separator option, so a locale built elsewhere also
 * writes and reads numbers without separators.
 */
#include "platform/UserLocale.h"

#include <QRegularExpression>

#include <cstdlib>

namespace platform {

QLocale UserNumericLocale()
{
    QString name;
    for (const char *var : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
        const char *v = std::getenv(var);
        if (v && *v) {
            name = QString::fromLocal8Bit(v);
            break;
        }
    }
    // Drop the codeset and modifier ("da_DK.UTF-8@euro" -> "da_DK").
    const qsizetype cut = name.indexOf(QRegularExpression(QStringLiteral("[.@]")));
    if (cut >= 0)
        name.truncate(cut);
    QLocale locale = (name.isEmpty() || name == u"C" || name == u"POSIX") ? QLocale::c()
                                                                         : QLocale(name);
    locale.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
    return locale;
}

QString FloatToStr(double value, const QLocale &locale)
{
    QLocale l = locale;
    l.setNumberOptions(l.numberOptions() | QLocale::OmitGroupSeparator);
    // With a locale whose decimal separator is a comma, 2.5 gives "2,5".
    return l.toString(value, 'g', 15);
}

bool TryStrToFloat(const QString &text, const QLocale &locale, double &value)
{
    QLocale l = locale;
    l.setNumberOptions(l.numberOptions() | QLocale::RejectGroupSeparator);
    bool ok = false;
    // On a parse failure value keeps its old contents.
    const double v = l.toDouble(text.trimmed(), &ok);
    if (!ok)
        return false;
    value = v;
    return true;
}

} // namespace platform
