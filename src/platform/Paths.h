#pragma once
// Home and temporary folder lookup, and small path helpers.
#include <QString>

namespace platform {

// The HOME environment variable, or, when it is empty or unset, the home directory of the
// current user's account record. Empty only when neither is available.
QString HomeFolder();

// The value of the first of TMP, TMPDIR and TEMP that is set to a non-empty value, else "/tmp".
QString TempPath();

// `path` with exactly one trailing "/" added when it lacks one (an empty path stays empty).
QString IncludeTrailingSlash(const QString &path);

// `folder` and `name` joined with a "/" added only when the folder lacks a trailing one.
QString Combine(const QString &folder, const QString &name);

} // namespace platform
