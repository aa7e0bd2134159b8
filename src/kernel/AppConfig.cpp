/*
 * Reads and writes the settings record in one ini file under the settings folder. LoadSettings
 * first creates the settings and temporary folders, then reads font size and window size with
 * defaults. SaveSettings writes those keys back to the file named by the record's SettingsPath.
 */
#include "kernel/AppConfig.h"

#include "platform/IniFile.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFileInfo>

namespace mv {

namespace {

const QString kSection = QStringLiteral("SETTINGS");
const QString kFontSize = QStringLiteral("FontSizePercents");
const QString kWidth = QStringLiteral("FormViewWidth");
const QString kHeight = QStringLiteral("FormViewHeight");

void ensureFolder(const QString &path)
{
    // An empty path is skipped, and a failed mkpath is ignored.
    if (!path.isEmpty() && !QFileInfo(path).isDir())
        QDir().mkpath(path); // a failure shows when a file is written there
}

} // namespace

QString TAppConfig::SettingsFileName(const QString &settingsPath)
{
    return platform::Combine(settingsPath, QStringLiteral("mirvo.ini"));
}

TAppConfig TAppConfig::LoadSettings(const QString &settingsPath, const QString &tempPath)
{
    ensureFolder(settingsPath);
    ensureFolder(tempPath);
    const platform::IniFile ini(SettingsFileName(settingsPath));
    TAppConfig config;
    // Defaults are 100 percent for the font and 0 by 0 for the window size.
    config.FontSizePercents = ini.ReadFloat(kSection, kFontSize, 100);
    config.FormViewSize.cx = ini.ReadInteger(kSection, kWidth, 0);
    config.FormViewSize.cy = ini.ReadInteger(kSection, kHeight, 0);
    config.SettingsPath = settingsPath;
    config.TempFilePath = tempPath;
    return config;
}

void TAppConfig::SaveSettings(const TAppConfig &config)
{
    // The file is located from config.SettingsPath, so the record carries the folder it is written
    // to.
    platform::IniFile ini(SettingsFileName(config.SettingsPath));
    ini.WriteFloat(kSection, kFontSize, config.FontSizePercents);
    ini.WriteInteger(kSection, kWidth, config.FormViewSize.cx);
    ini.WriteInteger(kSection, kHeight, config.FormViewSize.cy);
    ini.UpdateFile();
}

} // namespace mv
