#pragma once
// The settings record and its file "mirvo.ini" (section SETTINGS) in the settings folder.
#include <QString>

#include <cstdint>

namespace mv {

// A window size as the window system gives it: width and height.
struct TSize
{
    std::int32_t cx = 0;
    std::int32_t cy = 0;
};

struct TAppConfig
{
    QString SettingsPath;          // with a trailing "/"
    QString TempFilePath;          // with a trailing "/" (empty when there is none)
    double FontSizePercents = 100; // font size of the text page, percent
    TSize FormViewSize;            // the text window's size

    // Creates the settings folder and the temporary folder when missing (failures not
    // reported), then reads the three keys with their defaults; a missing or malformed value
    // gives the default. Never writes the file. A file that exists but cannot be read raises.
    static TAppConfig LoadSettings(const QString &settingsPath, const QString &tempPath);
    // Loads the file, writes the three keys (other sections and keys kept) and replaces the
    // file atomically. Raises std::runtime_error when it cannot be written.
    static void SaveSettings(const TAppConfig &config);

    static QString SettingsFileName(const QString &settingsPath);
};

} // namespace mv
