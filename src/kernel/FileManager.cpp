/*
 * Tracks temporary video files in one temporary folder and caches one file per word id.
 * RegisterNewPath names a new file and records it in FMap. DeleteFile touches only registered
 * paths, while the destructor deletes all of them and then removes the whole folder. FFileCache
 * entries expire after three minutes unused. FLock is recursive so cache methods can call
 * DeleteFile while holding it.
 */
#include "kernel/FileManager.h"

#include "kernel/LogFile.h"
#include "platform/IntParse.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace mv {

namespace {

std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool fileExists(const QString &path)
{
    return QFileInfo(path).isFile();
}

void deleteFileOrThrow(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    // errno is saved at once, before building the message can change it; a missing file throws
    // too.
    if (::unlink(name.constData()) != 0) {
        const int err = errno;
        throw std::runtime_error("Cannot delete file \"" + path.toStdString() + "\". " +
                                 std::strerror(err));
    }
}

} // namespace

TFileManager::TCachedWordFile TFileManager::TCachedWordFile::Create(const QString &wordId,
                                                                    const QString &filePath,
                                                                    std::int64_t lastUsed)
{
    return TCachedWordFile{wordId, filePath, lastUsed};
}

TFileManager::TFileManager(const QString &tempPath, TClock clock)
    : FTempPath(tempPath), FClock(std::move(clock))
{
    // With an empty temp path no folder is made, and GetNewTempPath later throws.
    if (!FTempPath.isEmpty() && !QFileInfo(FTempPath).isDir())
        QDir().mkpath(FTempPath); // a failure shows when a file is created there
}

TFileManager::~TFileManager()
{
    // Each failure is logged and the loop goes on, so one stuck file does not stop the rest.
    for (const QString &path : FMap) {
        try {
            deleteFileOrThrow(path);
        } catch (const std::exception &e) {
            logfile::LogException(e, path);
        }
    }
    FMap.clear();
    FFileCache.clear();
    if (!FTempPath.isEmpty() && QFileInfo(FTempPath).isDir() &&
        !QDir(FTempPath).removeRecursively())
        logfile::LogException(QStringLiteral("Cannot delete the folder \"%1\"").arg(FTempPath),
                              QStringLiteral("TFileManager"));
}

QString TFileManager::MakePrivateFolder(const QString &tempPath)
{
    QDir().mkpath(tempPath);
    QByteArray pattern = QFile::encodeName(platform::Combine(tempPath, QStringLiteral(".mirvo-XXXXXX")));
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder for its owner only; the
    // result gets a trailing slash.
    if (!::mkdtemp(pattern.data())) {
        const int err = errno;
        throw std::runtime_error("Cannot create a temporary folder in \"" + tempPath.toStdString() +
                                 "\". " + std::strerror(err));
    }
    return platform::IncludeTrailingSlash(QFile::decodeName(pattern));
}

std::int64_t TFileManager::now() const
{
    // A steady clock in milliseconds unless a clock was injected, so wall-clock changes do not age
    // entries.
    return FClock ? FClock() : steadyMs();
}

QString TFileManager::GetNewTempPath(const QString &wordId) const
{
    if (!wordId.isEmpty() && !platform::IsWordId(wordId))
        throw std::runtime_error("Invalid word id: \"" + wordId.toStdString() + "\"");
    if (FTempPath.isEmpty())
        throw std::runtime_error("There is no temporary folder");
    const QString guid = QUuid::createUuid().toString(QUuid::WithBraces).toUpper();
    // An empty word id gives "mv-{GUID}.mp4", with the GUID in upper case and braces.
    const QString name = (wordId.isEmpty() ? QStringLiteral("mv") : wordId) + u'-' + guid +
                         QStringLiteral(".mp4");
    return platform::Combine(FTempPath, name);
}

QString TFileManager::RegisterNewPath(const QString &wordId)
{
    std::lock_guard<std::recursive_mutex> guard(FLock);
    const QString path = GetNewTempPath(wordId);
    FMap.insert(path);
    return path;
}

void TFileManager::DeleteFile(const QString &path)
{
    std::lock_guard<std::recursive_mutex> guard(FLock);
    if (FMap.count(path) == 0)
        return;
    try {
        deleteFileOrThrow(path);
        // Erased only after the unlink succeeded; a failed path stays registered, so the
        // destructor tries it again.
        FMap.erase(path);
    } catch (const std::exception &e) {
        logfile::LogException(e, path);
    }
}

bool TFileManager::IsRegistered(const QString &path) const
{
    std::lock_guard<std::recursive_mutex> guard(FLock);
    return FMap.count(path) != 0;
}

std::vector<QString> TFileManager::RegisteredPaths() const
{
    std::lock_guard<std::recursive_mutex> guard(FLock);
    return {FMap.begin(), FMap.end()};
}

void TFileManager::AddToCache(const QString &wordId, const QString &path)
{
    std::lock_guard<std::recursive_mutex> guard(FLock);
    auto it = FFileCache.find(wordId);
    // A new word is cached. An existing entry is replaced only when the path differs and its file
    // is gone; otherwise it stays as it is, LastUsed included.
    if (it == FFileCache.end()) {
        FFileCache.emplace(wordId, TCachedWordFile::Create(wordId, path, now()));
    } else if (it->second.FilePath != path && !fileExists(it->second.FilePath)) {
        // The cached file vanished and a fresh download stands in for it.
        const QString old = it->second.FilePath;
        it->second = TCachedWordFile::Create(wordId, path, now());
        DeleteFile(old);
    }
    CleanUpCache();
}

bool TFileManager::TryToGetFromCache(const QString &wordId, QString &path)
{
    path.clear();
    std::lock_guard<std::recursive_mutex> guard(FLock);
    auto it = FFileCache.find(wordId);
    if (it == FFileCache.end())
        return false;
    // A hit refreshes LastUsed but does not check that the file still exists.
    it->second.LastUsed = now();
    path = it->second.FilePath;
    return true;
}

void TFileManager::CleanUpCache()
{
    // When called from AddToCache, this runs under FLock.
    const std::int64_t t = now();
    std::vector<QString> stale;
    for (const auto &[key, entry] : FFileCache) {
        const std::int64_t age = std::llabs(t - entry.LastUsed);
        // llabs makes a clock running backward age entries too. 179999 ms gives 2 whole minutes
        // and is kept, 180000 gives 3 and is stale, and so is an entry whose file is gone.
        if (age / 60000 >= 3 || !fileExists(entry.FilePath))
            stale.push_back(key);
    }
    // Keys are collected first because erasing during the range-for over the map would invalidate
    // its iterator.
    for (const QString &key : stale) {
        auto it = FFileCache.find(key);
        if (it == FFileCache.end())
            continue;
        const QString path = it->second.FilePath;
        FFileCache.erase(it);
        // DeleteFile removes the file only if its path is registered.
        DeleteFile(path);
    }
}

} // namespace mv
