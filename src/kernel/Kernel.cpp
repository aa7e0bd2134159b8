#include "kernel/Kernel.h"

#include "kernel/LogFile.h"
#include "platform/Paths.h"

#include <QDir>

namespace mv {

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
    } catch (...) {
        if (!tempPath.isEmpty())
            QDir(tempPath).removeRecursively();
        throw;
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
    TAppConfig::SaveSettings(FAppConfig);
}

} // namespace mv
