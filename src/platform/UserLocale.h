#pragma once
// The user's locale for numbers, read from the environment at each call.
//
// The POSIX order decides: LC_ALL, then LC_NUMERIC, then LANG; unset, empty, "C" or "POSIX"
// give the C locale. Numbers formatted with it carry no group separator, and reading with it
// rejects one, so a value reads back exactly as it was written.
#include <QLocale>

namespace platform {

QLocale UserNumericLocale();

// `value` in the general format with up to 15 significant digits (trailing zeros dropped),
// with the locale's decimal separator and no group separator.
QString FloatToStr(double value, const QLocale &locale);

// True and the value when `text` (surrounding blanks allowed) is a number in `locale`'s form.
bool TryStrToFloat(const QString &text, const QLocale &locale, double &value);

} // namespace platform
