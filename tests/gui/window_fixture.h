// A real MainWindow on the offscreen platform, with its port file in a fresh
// folder and its serial ports in a folder of links to pseudo-terminals.
#pragma once

#include "app/process_state_guard.h"
#include "tests/serial/pseudo_terminal.h"
#include "ui/main_window.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

using namespace Qt::StringLiterals;

struct WindowFixture
{
    QTemporaryDir folder;  // beside the "program": the port file
    QTemporaryDir portDir; // MOTOR485_PORT_DIR
    std::unique_ptr<ProcessState> state = std::make_unique<ProcessState>();
    std::unique_ptr<MainWindow> window;

    WindowFixture() { qputenv("MOTOR485_PORT_DIR", portDir.path().toLocal8Bit()); }

    QString portFile() const { return folder.filePath(u"端口列表.TXT"_s); }

    // Links port `number` to the pseudo-terminal's slave.
    void linkPort(int number, const PseudoTerminal &pty)
    {
        QFile::link(pty.slavePath(), portDir.filePath(u"com%1"_s.arg(number)));
    }

    void writePortFile(const QByteArray &content)
    {
        QFile f(portFile());
        f.open(QIODevice::WriteOnly);
        f.write(content);
    }

    // Start-up as the program does it: create, the created event, show.
    MainWindow &start(bool show = true)
    {
        window = std::make_unique<MainWindow>(*state, portFile());
        window->onWindowCreated();
        if (show) {
            window->show();
            QApplication::setActiveWindow(window.get());
            [[maybe_unused]] bool up = QTest::qWaitForWindowActive(window.get());
        }
        return *window;
    }

    template <typename T = QWidget> T *child(const QString &name) const
    {
        return window->findChild<T *>(name);
    }
    QPushButton *button(const QString &name) const { return child<QPushButton>(name); }
    QLineEdit *field(const QString &name) const { return child<QLineEdit>(name); }
};
