#pragma once
// Temporary files and the cache of downloaded videos.
//
// Hands out unique paths in one temporary folder and remembers each (the registry), deletes
// registered files on request, and caches word id -> downloaded video with a last-used time.
// Each addition drops every entry unused for three minutes or more, or whose file is gone.
// At destruction every registered file is deleted, then the folder with all it holds.
// One re-entrant lock guards the registry and the cache.
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace mv {

class TFileManager
{
public:
    struct TCachedWordFile
    {
        QString WordId;
        QString FilePath;
        std::int64_t LastUsed = 0; // milliseconds on the manager's clock

        static TCachedWordFile Create(const QString &wordId, const QString &filePath,
                                      std::int64_t lastUsed);
    };

    // Milliseconds of a monotonic clock; tests inject their own.
    using TClock = std::function<std::int64_t()>;

    static constexpr std::int64_t StaleAfterMs = 180000;

    // `tempPath`: the folder this manager owns (created when missing). An empty path means
    // there is no temporary folder: every new path is then refused.
    explicit TFileManager(const QString &tempPath, TClock clock = {});
    TFileManager(const TFileManager &) = delete;
    TFileManager &operator=(const TFileManager &) = delete;
    // Deletes the registered files and the folder; failures are logged, never thrown.
    ~TFileManager();

    // Creates a new private folder ".mirvo-XXXXXX" (mode 0700) under `tempPath` and returns
    // it with a trailing "/". Raises std::runtime_error when it cannot be created.
    static QString MakePrivateFolder(const QString &tempPath);

    const QString &TempPath() const { return FTempPath; }

    // A new path by the name rule, added to the registry. No file is created.
    QString RegisterNewPath(const QString &wordId);
    // Deletes a registered path's file and unregisters it; unregistered paths are ignored.
    // A failed deletion (a missing file included) is logged and the path stays registered.
    void DeleteFile(const QString &path);
    // "<wordId>-{GUID}.mp4", or "mv-{GUID}.mp4" for an empty id, in the folder. The id must be
    // a word id by platform::IsWordId (32-bit decimal, optional "-"); anything else raises.
    QString GetNewTempPath(const QString &wordId) const;

    // Adds an entry unless the id has one whose file still exists; then drops stale entries.
    void AddToCache(const QString &wordId, const QString &path);
    // The cached path of wordId (its last-used time renewed), or false and an empty path.
    bool TryToGetFromCache(const QString &wordId, QString &path);

    bool IsRegistered(const QString &path) const;
    std::vector<QString> RegisteredPaths() const;

private:
    void CleanUpCache();
    std::int64_t now() const;

    mutable std::recursive_mutex FLock;
    std::set<QString> FMap;
    QString FTempPath;
    std::map<QString, TCachedWordFile> FFileCache;
    TClock FClock;
};

} // namespace mv
