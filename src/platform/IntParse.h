#pragma once
// The one integer conversion shared by the settings file and the word list.
//
// Accepted: optional leading blanks (U+0020), an optional sign "+" or "-", then decimal
// digits, or hexadecimal digits after "$", "x", "X", "0x" or "0X". Nothing may follow the
// digits (trailing blanks included). A decimal value must fit a signed 32-bit integer; up to
// eight hexadecimal digits are taken as a 32-bit pattern ("$FFFFFFFF" is -1).
#include <QStringView>

#include <cstdint>

namespace platform {

// True and the value in `value` when `text` converts; false (value untouched) otherwise.
bool TryStrToInt(QStringView text, std::int32_t &value);

// The converted value, or `defaultValue` when `text` does not convert.
std::int32_t StrToIntDef(QStringView text, std::int32_t defaultValue);

// The one check of a word id wherever it becomes part of a link, a URL or a file name: an
// optional "-" and one or more ASCII digits whose value fits a signed 32-bit integer. No
// blanks, no "+", no hexadecimal, no other digits.
bool IsWordId(QStringView text);

} // namespace platform
