// motor485: drives motors on an RS-485 bus through a serial port.
#include "app/log_option.h"
#include "app/log_writer.h"
#include "app/process_state.h"
#include "app/program.h"
#include "app/traffic_log.h"
#include "serial/port_file.h"
#include "serial/serial_link.h"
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
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const LogOption log = takeLogOption(args, qEnvironmentVariable("MOTOR485_LOG"));
    if (!log.error.isEmpty()) {
        std::fprintf(stderr, "motor485: %s\n", log.error.toLocal8Bit().constData());
        return 2;
    }

    const QtMessageHandler previous = qInstallMessageHandler(fatalAtStartup);
    QApplication app(argc, argv); // other arguments are ignored
    qInstallMessageHandler(previous);

    // Relative names, the port file's among them, resolve beside the program.
    QDir::setCurrent(QCoreApplication::applicationDirPath());

    ProcessStateGuard state;
    enableDetectableAutoRepeat();
    // Both outlive the window, whose serial link reports to the log.
    std::unique_ptr<LogWriter> logWriter;
    std::unique_ptr<TrafficLog> trafficLog;
    if (!log.path.isEmpty()) {
        logWriter = std::make_unique<LogWriter>(log.path);
        if (logWriter->isOpen())
            trafficLog = std::make_unique<TrafficLog>(*logWriter);
    }
    Program program(*processState(), [&trafficLog](ProcessState &s) {
        auto window = std::make_unique<MainWindow>(s, kPortFileName);
        window->serialLink().setTrafficObserver(trafficLog.get());
        return window;
    });
    return program.run();
}
