/*
 * Returns the program's data folder in the home folder, creating it with missing parents when it
 * is not yet a folder.
 */
#include "kernel/AppLocal.h"

#include "platform/Paths.h"

#include <QDir>
#include <QFileInfo>

namespace mv {

QString TAppLocal::GetAppLocalFolder()
{
    const QString folder = platform::Combine(platform::HomeFolder(), QStringLiteral(".Mirvo"));
    if (!QFileInfo(folder).isDir())
        QDir().mkpath(folder);
    return folder;
}

} // namespace mv
