// motor485: drives motors on an RS-485 bus through a serial port.
#include "app/process_state.h"
#include "app/program.h"
#include "serial/port_file.h"
#include "ui/key_repeat.h"

#include <QApplication>
#include <QDir>
#include <cstdio>
#include <cstdlib>

namespace {

// Without a display the toolkit stops the process with a fatal message while
// it starts; the operator gets the start-up failure text and status -1 instead.
void fatalAtStartup(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    std::fprintf(stderr, "%s\n", qPrintable(message));
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "%s\n", kFatalStartText.toLocal8Bit().constData());
        std::fflush(stderr);
        std::_Exit(kFatalExitStatus & 0xFF);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    const QtMessageHandler previous = qInstallMessageHandler(fatalAtStartup);
    QApplication app(argc, argv); // arguments are ignored
    qInstallMessageHandler(previous);

    // Relative names, the port file's among them, resolve beside the program.
    QDir::setCurrent(QCoreApplication::applicationDirPath());

    ProcessStateGuard state;
    enableDetectableAutoRepeat();
    Program program(*processState(),
                    [](ProcessState &s) { return std::make_unique<MainWindow>(s, kPortFileName); });
    return program.run();
}
