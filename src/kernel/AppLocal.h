#pragma once
// The program's folder for its local data in the user's home folder.
#include <QString>

namespace mv {

class TAppLocal
{
public:
    TAppLocal() = delete;

    // The home folder combined with ".Mirvo", created (with missing parents) when missing;
    // a failure to create it is not reported here, it shows when a file is written there.
    static QString GetAppLocalFolder();
};

} // namespace mv
