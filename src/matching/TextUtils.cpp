#include "matching/TextUtils.h"

#include "platform/IntParse.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace parts {

namespace {

const QString kPagePrefix = QStringLiteral(
    "<head> <meta charset=\"utf-8\"><span class=\"txt\"><style>.wh {  background-color: yellow; }"
    ".txt {  font-size: $$MIRVO_FONT_SIZE$$%; font-family: Verdana, Arial, Helvetica, sans-serif;}"
    "</style></head><body>");
const QString kPageSuffix = QStringLiteral("</span></body>");
const QString kLinkOpen = QStringLiteral("<a href=\"file:///");
const QString kLinkMiddle = QStringLiteral("\" class=\"wh\">");
const QString kLinkClose = QStringLiteral("</a>");
const QString kBreak = QStringLiteral("<br/>");

// Characters the page writer treats specially: the three escaped ones and the line breaks.
constexpr bool isSpecial(char16_t c)
{
    return c == u'&' || c == u'<' || c == u'>' || c == u'\r' || c == u'\n';
}

// Writes the page front to back. Text is escaped ("&" "<" ">"); text and markup alike have
// each CR LF and each remaining LF turned into "<br/>"; a lone CR stays. A CR at the end of one
// piece pairs with an LF at the start of the next, as if the page were one string.
class TPageWriter
{
public:
    explicit TPageWriter(qsizetype capacity) { FOut.reserve(capacity); }

    // Appends text escaped for HTML; returns how many units the escapes added.
    qsizetype Text(const QChar *p, qsizetype n) { return Put(p, n, true); }
    // Appends markup as it stands (line breaks still converted).
    void Markup(const QString &markup) { Put(markup.constData(), markup.size(), false); }
    // Appends markup known to hold no CR or LF.
    void PlainMarkup(const QString &markup)
    {
        FlushCR();
        FOut.append(markup);
    }
    void PlainMarkup(const char16_t *p, qsizetype n)
    {
        FlushCR();
        FOut.append(reinterpret_cast<const QChar *>(p), n);
    }

    QString Finish()
    {
        FlushCR();
        return std::move(FOut);
    }

private:
    void FlushCR()
    {
        if (FPendingCR) {
            FOut.append(QChar(u'\r'));
            FPendingCR = false;
        }
    }

    qsizetype Put(const QChar *p, qsizetype n, bool escape)
    {
        qsizetype added = 0;
        qsizetype run = 0;
        for (qsizetype i = 0; i < n; ++i) {
            const char16_t c = p[i].unicode();
            if (c > u'>' || !isSpecial(c))
                continue;
            if (i > run) {
                FlushCR();
                FOut.append(p + run, i - run);
            }
            run = i + 1;
            switch (c) {
            case u'\r':
                FlushCR();
                FPendingCR = true;
                break;
            case u'\n':
                FPendingCR = false; // CR LF and a lone LF both become one break
                FOut.append(kBreak);
                break;
            default:
                FlushCR();
                if (!escape) {
                    FOut.append(QChar(c));
                } else if (c == u'&') {
                    FOut.append(QLatin1StringView("&amp;"));
                    added += 4;
                } else if (c == u'<') {
                    FOut.append(QLatin1StringView("&lt;"));
                    added += 3;
                } else {
                    FOut.append(QLatin1StringView("&gt;"));
                    added += 3;
                }
                break;
            }
        }
        if (n > run) {
            FlushCR();
            FOut.append(p + run, n - run);
        }
        return added;
    }

    QString FOut;
    bool FPendingCR = false;
};

QString escapeHtml(const QChar *p, qsizetype n)
{
    QString result;
    result.reserve(n);
    for (qsizetype i = 0; i < n; ++i) {
        switch (p[i].unicode()) {
        case u'&': result.append(QLatin1StringView("&amp;")); break;
        case u'<': result.append(QLatin1StringView("&lt;")); break;
        case u'>': result.append(QLatin1StringView("&gt;")); break;
        default: result.append(p[i]); break;
        }
    }
    return result;
}

// A unit that the search reads as U+0020 or U+002D though it is another character.
bool readAsSpaceOrHyphen(QChar ch)
{
    const char16_t u = ch.unicode();
    if (u < 0x80)
        return u >= 0x09 && u <= 0x0D;
    return TTrie::isWhiteSpace(ch) || TTrie::isDash(ch);
}

struct TMatch
{
    int start;
    int length;
    int data;
    const QString *key; // owned by the trie, which does not change during a conversion
};

} // namespace

QString TTextUtils::ConvertToHtml(const QString &srcText, const TTrie &trie, bool addMetaAndBody,
                                  const TGenerateLocalUrlFunc &funcGenerateLocaleUrl)
{
    // Search the user's own characters, not the escaped text, so that no match can fall inside
    // an escape. A case-sensitive trie still sees ASCII letters lowered.
    QString asciiLowered;
    const QString *searched = &srcText;
    if (!trie.CaseInsensitiveSearch()) {
        asciiLowered = srcText;
        for (QChar &ch : asciiLowered)
            if (ch >= u'A' && ch <= u'Z')
                ch = QChar(ch.unicode() + (u'a' - u'A'));
        searched = &asciiLowered;
    }

    const QChar *text = srcText.constData();
    const qsizetype textLength = srcText.size();
    std::vector<TMatch> matches;
    matches.reserve(std::size_t(textLength / 16));
    // On the page "<" and ">" stand as "&lt;" and "&gt;", whose outer characters are splitters,
    // so next to a match they count as word boundaries, just like "&".
    TTrie::FindWholeWords(trie, *searched, [&](const QString &key, int wordData, int start) {
        matches.push_back({start, int(key.size()), wordData, &key});
    }, u"<>");

    // Links are chosen from the start of the text: at each start the longest match is linked,
    // unless it starts inside a match linked before it; a phrase thus wins over the words it is
    // made of, and of two overlapping phrases the one that starts first. A match is linked only
    // when the text under it equals its key ignoring case, so a phrase found across a line
    // break, tab, no-break space or dash stays plain and the next shorter match at that start
    // gets its turn. The search already matched the folded text to the key unit by unit, so the
    // text equals the key exactly when no unit of it was read as a space or hyphen-minus that it
    // is not. Matches that only touch are both linked.
    std::sort(matches.begin(), matches.end(), [](const TMatch &l, const TMatch &r) {
        return l.start != r.start ? l.start < r.start : l.length > r.length;
    });
    std::vector<const TMatch *> linked;
    linked.reserve(matches.size());
    int linkedEnd = 0; // where the last linked match ends
    for (const TMatch &m : matches) {
        if (m.start < linkedEnd)
            continue;
        if (std::any_of(text + m.start, text + m.start + m.length, readAsSpaceOrHyphen))
            continue;
        linked.push_back(&m);
        linkedEnd = m.start + m.length;
    }

    // One forward pass: text between links escaped, each link in place.
    const qsizetype capacity = textLength + textLength / 16 + qsizetype(linked.size()) * 40
        + (addMetaAndBody ? kPagePrefix.size() + kPageSuffix.size() : 0);
    TPageWriter page(capacity);
    if (addMetaAndBody)
        page.PlainMarkup(kPagePrefix);
    qsizetype pos = 0;
    qsizetype escapeGrowth = 0; // units the escapes added before pos
    for (const TMatch *link : linked) {
        const TMatch &m = *link;
        escapeGrowth += page.Text(text + pos, m.start - pos);
        const QChar *matched = text + m.start;
        const bool plain = std::none_of(matched, matched + m.length,
                                        [](QChar ch) { return isSpecial(ch.unicode()); });
        if (!funcGenerateLocaleUrl && plain) {
            // The default link, written straight into the page.
            char16_t digits[16];
            int d = int(std::size(digits));
            long long id = m.data;
            const bool negative = id < 0;
            if (negative)
                id = -id;
            do {
                digits[--d] = char16_t(u'0' + id % 10);
                id /= 10;
            } while (id != 0);
            if (negative)
                digits[--d] = u'-';
            page.PlainMarkup(kLinkOpen);
            page.PlainMarkup(digits + d, qsizetype(std::size(digits)) - d);
            page.PlainMarkup(kLinkMiddle);
            page.PlainMarkup(reinterpret_cast<const char16_t *>(matched), m.length);
            page.PlainMarkup(kLinkClose);
        } else {
            const QString matchedText = escapeHtml(matched, m.length);
            const TWordInText word = TWordInText::Create(*m.key, m.data, int(m.start + escapeGrowth));
            page.Markup(funcGenerateLocaleUrl ? funcGenerateLocaleUrl(word, matchedText)
                                              : GenerateLocalUrl(word, matchedText));
            escapeGrowth += matchedText.size() - m.length;
        }
        pos = m.start + m.length;
    }
    page.Text(text + pos, textLength - pos);
    if (addMetaAndBody)
        page.PlainMarkup(kPageSuffix);
    return page.Finish();
}

#ifndef ORVALEN_SERVER_URL
#error "ORVALEN_SERVER_URL must be defined by the build"
#endif

QString TTextUtils::ServerBaseUrl()
{
    return QStringLiteral(ORVALEN_SERVER_URL);
}

QString TTextUtils::GenerateLocalUrl(const TWordInText &word, const QString &matchedText)
{
    return kLinkOpen + QString::number(word.WordId) + kLinkMiddle + matchedText + kLinkClose;
}

QString TTextUtils::GetUrlByLocalUrl(const QString &wordId)
{
    // Only a word id (32-bit decimal) becomes part of the address.
    if (!platform::IsWordId(wordId))
        throw std::runtime_error(
            QStringLiteral("Not a word id: \"%1\"").arg(wordId.left(64)).toStdString());
    return ServerBaseUrl() + QStringLiteral("/video/") + wordId + QStringLiteral(".mp4");
}

QString TTextUtils::GetTextFromClipboard_DEBUG()
{
    return QStringLiteral("There are some known words: 1) ligegyldige 2) åben 3) åben dialog");
}

} // namespace parts
