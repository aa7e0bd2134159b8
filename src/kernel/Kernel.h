#pragma once
// The application kernel that the windows share: settings, word list and file manager.
#include "kernel/AppConfig.h"
#include "kernel/FileManager.h"
#include "kernel/SignWordsManager.h"

#include <QString>

#include <memory>

namespace mv {

class IKernel
{
public:
    virtual ~IKernel() = default;
    // Owned by the kernel; valid while the kernel lives.
    virtual TSignWordsManager *GetSignWordsManager() = 0;
    // Shared, so a background download can keep it alive past the kernel.
    virtual std::shared_ptr<TFileManager> GetFileManager() = 0;
    virtual TAppConfig GetConfig() = 0;
    // Stores the settings and rewrites the settings file at once. A file that cannot be written
    // does not stop the program: the settings stay stored for this run and stderr says why.
    virtual void SetConfig(const TAppConfig &config) = 0;
};

class TKernel final : public IKernel
{
public:
    // `serverUrl`: the server base URL without a trailing "/". A settings file that cannot be
    // read gives the default settings, and stderr says why.
    static std::shared_ptr<IKernel> Create(const QString &serverUrl);

    explicit TKernel(const QString &serverUrl);
    TKernel(const TKernel &) = delete;
    TKernel &operator=(const TKernel &) = delete;
    // Frees the word-list manager (its task is cancelled, not awaited), then the file manager
    // (its files and folder go once no running task holds it). Errors are logged.
    ~TKernel() override;

    TSignWordsManager *GetSignWordsManager() override;
    std::shared_ptr<TFileManager> GetFileManager() override;
    TAppConfig GetConfig() override;
    void SetConfig(const TAppConfig &config) override;

private:
    std::unique_ptr<TSignWordsManager> FSignWordsManager;
    std::shared_ptr<TFileManager> FFileManager;
    TAppConfig FAppConfig;
    bool FSaveFailureTold = false; // stderr has said that the last save failed
};

} // namespace mv
