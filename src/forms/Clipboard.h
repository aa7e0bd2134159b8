#pragma once
// Reads the clipboard's plain text.
#include <QString>

namespace parts {

class TClipboard {
public:
    TClipboard() = delete;

    // The clipboard's text unchanged (line breaks included), or "" when the clipboard is empty,
    // holds no text (an image only, say) or there is no clipboard. Main thread only.
    static QString GetTextFromClipboard();
};

} // namespace parts
