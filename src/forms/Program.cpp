#include "forms/Program.h"

#include "forms/FormMain.h"
#include "platform/Application.h"

#include <QApplication>

#include <memory>

namespace mv {

int RunProgram(const QString &serverUrl)
{
    int code = 0;
    {
        auto main = std::make_unique<TFormMain>(serverUrl);
        platform::InstallQuitPolicy(main.get());
        main->show();
        code = QApplication::exec();
    }
    return code;
}

int RunProgram()
{
    return RunProgram(TFormMain::DefaultServerUrl());
}

} // namespace mv
