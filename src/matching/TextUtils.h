// Plain text to the HTML page of the text window, and the address of a word's video.
#pragma once

#include "matching/AhoCorasick.h"

#include <QString>

#include <functional>

namespace parts {

class TTextUtils
{
public:
    TTextUtils() = delete;

    // One match in a text.
    struct TWordInText
    {
        QString WordText; // the trie key that matched (folded, as the trie stores it)
        int WordId = 0;   // the data stored with the key
        int WordPos0 = 0; // 0-based UTF-16 index of the match's first unit in the escaped text

        static TWordInText Create(const QString &wordText, int wordId, int wordPos0)
        {
            return TWordInText{wordText, wordId, wordPos0};
        }
    };

    // Makes the markup that replaces a match; matchedText is the match as it stands in the
    // escaped text, in the user's own case.
    using TGenerateLocalUrlFunc = std::function<QString(const TWordInText &word, const QString &matchedText)>;

    // Base URL of the sign-video server, without a trailing "/": the one value of the program,
    // set at build time (CMake cache variable ORVALEN_SERVER_URL).
    static QString ServerBaseUrl();

    // Marker in the page head where the text window puts the font size in percent.
    static constexpr const char *FontSizeMarker = "$$MIRVO_FONT_SIZE$$";

    // The text escaped for HTML, every whole-word match of the trie as a link, line breaks as
    // "<br/>", and with addMetaAndBody the page head and end around it. The trie must be built.
    static QString ConvertToHtml(const QString &srcText, const TTrie &trie, bool addMetaAndBody,
                                 const TGenerateLocalUrlFunc &funcGenerateLocaleUrl = {});

    // Server base URL + "/video/" + wordId + ".mp4". The id must be a word id by
    // platform::IsWordId (32-bit decimal, optional minus sign); anything else is refused.
    static QString GetUrlByLocalUrl(const QString &wordId);

    // A fixed sample text, for trying the page without a clipboard.
    static QString GetTextFromClipboard_DEBUG();

private:
    // The default link: <a href="file:///{id}" class="wh">{text}</a>.
    static QString GenerateLocalUrl(const TWordInText &word, const QString &matchedText);
};

} // namespace parts
