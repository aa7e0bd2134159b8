#pragma once
// The main tool window: stays on top and holds one button, "Indsæt tekst", which shows the
// clipboard's text in a text window while the main window hides. It owns the kernel.
#include <QString>
#include <QWidget>

#include <memory>

class QPushButton;

namespace mv {

class IKernel;

class TFormMain : public QWidget {
    Q_OBJECT
public:
    // Creates the kernel for the server at serverUrl (by default the program's own server).
    explicit TFormMain(const QString &serverUrl = DefaultServerUrl());
    ~TFormMain() override;

    static QString DefaultServerUrl();

    const std::shared_ptr<IKernel> &Kernel() const { return FKernel; }

    QPushButton *btInsertText = nullptr;

private:
    void FormCreate();
    void FormDestroy();
    void btInsertTextClick();

    QString FServerUrl;
    std::shared_ptr<IKernel> FKernel;
};

} // namespace mv
