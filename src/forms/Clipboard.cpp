/*
 * Returns the system clipboard's text. It returns an empty QString when there is no GUI
 * application, no clipboard, no mime data, or data without text.
 */
#include "forms/Clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace parts {

QString TClipboard::GetTextFromClipboard()
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return QString();
    const QClipboard *clipboard = QGuiApplication::clipboard();
    const QMimeData *data = clipboard ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
    if (!data || !data->hasText())
        return QString();
    return data->text();
}

} // namespace parts
