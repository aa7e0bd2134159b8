/*
 * Finds the home and temporary folders from the environment, with fallbacks, and joins path pieces
 * with a single slash.
 */
#include "platform/Paths.h"

#include <QFile>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

QString envValue(const char *name)
{
    // An unset variable and an empty one both give an empty string, which the callers treat as
    // absent.
    const char *v = std::getenv(name);
    return v ? QFile::decodeName(v) : QString();
}

QString accountHome()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no limit to report, and 16384 bytes are taken then.
    if (size <= 0)
        size = 16384;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    passwd record{};
    passwd *found = nullptr;
    if (getpwuid_r(getuid(), &record, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir)
        return {};
    return QFile::decodeName(found->pw_dir);
}

} // namespace

QString HomeFolder()
{
    const QString home = envValue("HOME");
    return home.isEmpty() ? accountHome() : home;
}

QString TempPath()
{
    for (const char *name : {"TMP", "TMPDIR", "TEMP"}) {
        const QString v = envValue(name);
        if (!v.isEmpty())
            return v;
    }
    return QStringLiteral("/tmp");
}

QString IncludeTrailingSlash(const QString &path)
{
    if (path.isEmpty() || path.endsWith(u'/'))
        return path;
    return path + u'/';
}

QString Combine(const QString &folder, const QString &name)
{
    // An empty folder returns name unchanged, so no leading "/" turns it into an absolute path.
    if (folder.isEmpty())
        return name;
    return IncludeTrailingSlash(folder) + name;
}

} // namespace platform
