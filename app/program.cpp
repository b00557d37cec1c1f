#include "app/program.h"

#ifndef Q_OS_WIN
#include "posix/signal_bridge.h"
#endif

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

Program::Program(ProcessState &state, WindowFactory makeWindow)
    : m_state(state), m_makeWindow(std::move(makeWindow))
{
}

Program::~Program() = default;

int Program::run()
{
    // Hiding into the tray or closing must not end the loop behind the exit road.
    QApplication::setQuitOnLastWindowClosed(false);

    try {
        m_window = m_makeWindow(m_state);
    } catch (const std::exception &) {
        m_window.reset();
    }
    if (!m_window) {
        QMessageBox box(QMessageBox::Critical, kFatalStartCaption, kFatalStartText,
                        QMessageBox::Ok);
        box.exec();
        return kFatalExitStatus;
    }

    connect(m_window.get(), &MainWindow::exitRequested, this, &Program::exitProgram,
            Qt::QueuedConnection);
#ifdef Q_OS_WIN
    // Log-off and shutdown: Windows asks whether the session may end and ends
    // the process soon after the answer, so the exit road runs inside the
    // question. The answer is always yes.
    connect(qApp, &QGuiApplication::commitDataRequest, this, &Program::exitProgram);
#else
    // From here on there is a window to save: log-out, shut-down, a closed
    // terminal and Ctrl-C take the exit road instead of ending the process
    // where it stands.
    // SIGTERM when the session logs out or the system shuts down, SIGHUP
    // when the terminal that started it closes, SIGINT for Ctrl-C there.
    m_sessionEnd = std::make_unique<SignalBridge>(std::initializer_list<int>{SIGTERM, SIGHUP, SIGINT});
    connect(m_sessionEnd.get(), &SignalBridge::caught, this, &Program::exitProgram,
            Qt::QueuedConnection);
#endif
    m_window->onWindowCreated();
    m_window->show();

    const int status = QApplication::exec();
    // The loop can also end without the exit road (the session manager quits
    // the application at log-off): the window is saved and closed all the same.
    if (m_window) {
        exitProgram();
        return 0;
    }
    return status;
}

void Program::exitProgram()
{
    if (!m_window || m_exiting)
        return;
    if (m_window->inHandler()) {
        // Asked from inside a handler's nested event dispatch: go on once it
        // has returned, so the window is never destroyed under it.
        QTimer::singleShot(0, this, &Program::exitProgram);
        return;
    }
    m_exiting = true;
    m_window->tray().removeTrayIcon();
    // Whatever is already queued (a reply byte, a tick, a click) still finds
    // the window, its fields and the port in place.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // Saves the port number, then destroys the controls, the timers and the
    // serial unit, which closes the port.
    m_window.reset();
    QCoreApplication::exit(0);
}
