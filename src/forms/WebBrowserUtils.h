#pragma once
// Loads an HTML string into a web view.
#include <QString>

class QWebEngineView;

namespace parts {

class TWebBrowserUtils {
public:
    TWebBrowserUtils() = delete;

    // wb shows html, loaded as a string with an empty base URL.
    static void loadHtmlFromMemory(QWebEngineView *wb, const QString &html);
};

} // namespace parts
