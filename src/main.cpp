// Orvalen: reads the clipboard's text with sign-language videos for its known words.
#include "forms/Program.h"

#include <QApplication>

int main(int argc, char **argv)
{
    // The web view shares its graphics contexts with the rest of the program.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvalen"));
    return mv::RunProgram();
}
