// The one integer conversion of the settings file and the word list.
#include <gtest/gtest.h>

#include "platform/IntParse.h"

#include <QString>

#include <optional>

namespace {

struct Case
{
    const char16_t *text;
    std::optional<std::int32_t> expected; // nullopt: refused
};

// Traced: "$C" and "x1f" are hex, giving 12 and 31. "$FFFFFFFF" fits in 32 bits and reads as the
// two's-complement -1, while "$100000000" needs 33 bits and is refused. Decimal text outside the
// int32 range is refused rather than wrapped. One or more leading spaces are allowed, but a
// trailing space, a tab or a no-break space is not. -2147483647 - 1 spells the minimum because
// 2147483648 has no int type as a literal.
const Case kCases[] = {
    {u"12", 12},
    {u" 12", 12},
    {u"   12", 12},
    {u"+12", 12},
    {u"-12", -12},
    {u" -12", -12},
    {u"$C", 12},
    {u"$c", 12},
    {u"x1f", 31},
    {u"X1F", 31},
    {u"0x1F", 31},
    {u"0X1F", 31},
    {u"-$C", -12},
    {u"+0x10", 16},
    {u"007", 7},
    {u"0", 0},
    {u"2147483647", 2147483647},
    {u"-2147483648", -2147483647 - 1},
    {u"$FFFFFFFF", -1},
    {u"$7FFFFFFF", 2147483647},
    {u"0x80000000", -2147483647 - 1},
    {u"12 ", std::nullopt},
    {u"1.5", std::nullopt},
    {u"", std::nullopt},
    {u" ", std::nullopt},
    {u"abc", std::nullopt},
    {u"12abc", std::nullopt},
    {u"2147483648", std::nullopt},
    {u"-2147483649", std::nullopt},
    {u"99999999999999999999", std::nullopt},
    {u"$100000000", std::nullopt},
    {u"$", std::nullopt},
    {u"0x", std::nullopt},
    {u"x", std::nullopt},
    {u"-", std::nullopt},
    {u"+-1", std::nullopt},
    {u"\t12", std::nullopt},
    {u"\u00a012", std::nullopt},
    {u"1 2", std::nullopt},
    {u"$G", std::nullopt},
    {u"\uff11\uff12", std::nullopt}, // full-width digits are no decimal digits here
};

} // namespace

TEST(IntParse, TableOfCases)
{
    for (const Case &c : kCases) {
        const QString text = QString::fromUtf16(c.text);
        SCOPED_TRACE(("text \"" + text + "\"").toStdString());
        // A sentinel value, so the check can see whether a refused text wrote to the output.
        std::int32_t value = 4242;
        const bool ok = platform::TryStrToInt(text, value);
        EXPECT_EQ(ok, c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(value, *c.expected);
            // On accepted text StrToIntDef agrees with TryStrToInt and ignores its default.
            EXPECT_EQ(platform::StrToIntDef(text, 77), *c.expected);
        } else {
            EXPECT_EQ(value, 4242) << "a refused text must leave the value alone";
            EXPECT_EQ(platform::StrToIntDef(text, 77), 77);
            // Checking two defaults shows that a refused text returns whatever default is passed,
            // even 0.
            EXPECT_EQ(platform::StrToIntDef(text, 0), 0);
        }
    }
}

// The word-id check: what may become part of a link, a video URL or a file name.
TEST(IntParse, WordIds)
{
    // A word id is plain decimal with at most a leading minus and within int32. Leading zeros and
    // "-0" are accepted.
    for (const char16_t *id : {u"0", u"1001", u"-7", u"007", u"-0", u"2147483647", u"-2147483648", u"1234567890"})
        EXPECT_TRUE(platform::IsWordId(QString::fromUtf16(id))) << QString::fromUtf16(id).toStdString();
    // Refused ids include a plus sign, spaces, hex, non-ASCII digits, a trailing newline, path
    // text, and digit strings outside the int32 range such as "9999999999".
    for (const char16_t *id : {u"", u"-", u"+1", u" 1", u"1 ", u"9999999999", u"2147483648", u"-2147483649",
                               u"12345678901", u"$C", u"0x1F", u"1.5", u"--1", u"1-", u"\uff11\uff12", u"\u0661",
                               u"1\n", u"../1"})
        EXPECT_FALSE(platform::IsWordId(QString::fromUtf16(id))) << QString::fromUtf16(id).toStdString();
}
