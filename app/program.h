// The spine of the program: create the window, run the event loop, and the
// one road by which the program ends.
//
// The exit road runs from the event loop, never from inside a handler of the
// window: the window's close request and exit items only ask for it (a queued
// call), and a request that arrives while one of the window's handlers is on
// the stack (inside its nested event dispatch) waits for it to return. The
// ends of a session (SIGTERM, SIGHUP, SIGINT) ask for it the same way.
#pragma once

#include "ui/logic/process_state.h"
#include "ui/main_window.h"

#include <QObject>
#include <functional>
#include <memory>

inline const QString kFatalStartText = QStringLiteral("运行时出错!\n\n错误信息：载入启动窗口失败");
inline const QString kFatalStartCaption = QStringLiteral("错误");
constexpr int kFatalExitStatus = -1;

class SignalBridge;

class Program : public QObject
{
    Q_OBJECT

public:
    // Makes the main window; nullptr (or a throw) when it cannot be created.
    using WindowFactory = std::function<std::unique_ptr<MainWindow>(ProcessState &)>;

    Program(ProcessState &state, WindowFactory makeWindow);
    ~Program() override;

    // Creates the window, shows it and runs the event loop; the exit status:
    // 0 after the exit road, -1 when the window could not be created.
    int run();

    void exitProgram();
    MainWindow *window() const { return m_window.get(); }

private:
    ProcessState &m_state;
    WindowFactory m_makeWindow;
    std::unique_ptr<MainWindow> m_window;
#ifndef Q_OS_WIN
    std::unique_ptr<SignalBridge> m_sessionEnd; // Windows asks through Qt instead
#endif
    bool m_exiting = false;
};
