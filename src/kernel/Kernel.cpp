#include "kernel/Kernel.h"

#include "kernel/LogFile.h"
#include "platform/Paths.h"

#include <QDir>

#include <cstdio>

namespace mv {

namespace {

// Settings that cannot be read or written do not stop the program; the user learns why on
// stderr (there is no window to tell it in at start, and a message box per resize would be one
// too many).
void TellOnStderr(const QString &what, const std::exception &e)
{
    const QByteArray line = (QStringLiteral("Orvalen: ") + what + QStringLiteral(": ")
                             + QString::fromLocal8Bit(e.what()) + QLatin1Char('\n'))
                                .toLocal8Bit();
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace

std::shared_ptr<IKernel> TKernel::Create(const QString &serverUrl)
{
    return std::make_shared<TKernel>(serverUrl);
}

TKernel::TKernel(const QString &serverUrl)
{
    const QString settingsPath =
        platform::IncludeTrailingSlash(platform::Combine(platform::HomeFolder(), QStringLiteral(".mirvo")));
    // A private folder of this run: two running copies never share or delete each other's files.
    QString tempPath;
    try {
        tempPath = TFileManager::MakePrivateFolder(platform::TempPath());
    } catch (const std::exception &e) {
        logfile::LogException(e, QStringLiteral("TKernel"));
    }
    try {
        FAppConfig = TAppConfig::LoadSettings(settingsPath, tempPath);
    } catch (const std::exception &e) {
        // An unreadable settings file (a folder of that name, no read permission): the defaults.
        logfile::LogException(e, QStringLiteral("TKernel"));
        TellOnStderr(QStringLiteral("the settings were not read, the defaults are used"), e);
        FAppConfig = TAppConfig{};
        FAppConfig.SettingsPath = settingsPath;
        FAppConfig.TempFilePath = tempPath;
    }
    FFileManager = std::make_shared<TFileManager>(FAppConfig.TempFilePath);
    FSignWordsManager = std::make_unique<TSignWordsManager>(serverUrl, FFileManager);
}

TKernel::~TKernel()
{
    try {
        FSignWordsManager.reset();
    } catch (const std::exception &e) {
        logfile::LogException(e, QStringLiteral("TKernel"));
    }
    try {
        FFileManager.reset();
    } catch (const std::exception &e) {
        logfile::LogException(e, QStringLiteral("TKernel"));
    }
}

TSignWordsManager *TKernel::GetSignWordsManager()
{
    return FSignWordsManager.get();
}

std::shared_ptr<TFileManager> TKernel::GetFileManager()
{
    return FFileManager;
}

TAppConfig TKernel::GetConfig()
{
    return FAppConfig;
}

void TKernel::SetConfig(const TAppConfig &config)
{
    FAppConfig = config;
    try {
        TAppConfig::SaveSettings(FAppConfig);
        FSaveFailureTold = false;
    } catch (const std::exception &e) {
        // Told once until a save succeeds again: a resize saves many times in a row.
        logfile::LogException(e, QStringLiteral("TKernel"));
        if (!FSaveFailureTold)
            TellOnStderr(QStringLiteral("the settings were not saved"), e);
        FSaveFailureTold = true;
    }
}

} // namespace mv
