/*
 * Parses 32-bit integers by hand from a QStringView. TryStrToInt does the work, and StrToIntDef
 * and IsWordId wrap it, the latter after a stricter character check of its own.
 */
#include "platform/IntParse.h"

namespace platform {

namespace {

// Gives 0 to 15 for an ASCII hex digit and -1 for anything else.
int hexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

} // namespace

bool TryStrToInt(QStringView text, std::int32_t &value)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i] == u' ')
        ++i;
    bool negative = false;
    // The sign comes before any hex prefix, so "-$10" is -16.
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    bool hex = false;
    if (i < n && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        hex = true;
        i += 2;
    }
    // A lone sign or prefix, such as "-" or "$", leaves no digits and fails.
    if (i >= n)
        return false; // no digits at all

    if (hex) {
        std::uint32_t pattern = 0;
        int digits = 0;
        for (; i < n; ++i) {
            const int d = hexDigit(text[i].unicode());
            // Leading zeros count toward the eight digits, so "$000000001" fails.
            if (d < 0 || ++digits > 8)
                return false;
            pattern = (pattern << 4) | static_cast<std::uint32_t>(d);
        }
        if (negative)
            pattern = 0u - pattern;
        value = static_cast<std::int32_t>(pattern);
        return true;
    }

    // Decimal: accumulate the magnitude and check the signed 32-bit range as we go.
    const std::uint64_t limit = negative ? 2147483648ull : 2147483647ull;
    std::uint64_t magnitude = 0;
    for (; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return false;
        magnitude = magnitude * 10 + (c - u'0');
        if (magnitude > limit)
            return false;
    }
    value = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                     : static_cast<std::int32_t>(magnitude);
    return true;
}

bool IsWordId(QStringView text)
{
    // The digit loop rejects blanks, "+", hex digits and the "x" of any prefix before TryStrToInt
    // sees the text, and a lone "-" fails the size check.
    const qsizetype from = text.startsWith(u'-') ? 1 : 0;
    if (text.size() == from)
        return false;
    for (qsizetype i = from; i < text.size(); ++i)
        if (text[i] < u'0' || text[i] > u'9')
            return false;
    std::int32_t value = 0;
    return TryStrToInt(text, value); // only the range is left to decide
}

std::int32_t StrToIntDef(QStringView text, std::int32_t defaultValue)
{
    std::int32_t v = 0;
    return TryStrToInt(text, v) ? v : defaultValue;
}

} // namespace platform
