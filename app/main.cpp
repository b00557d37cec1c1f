// motor485: drives motors on an RS-485 bus through a serial port.
#include "app/command_line.h"
#include "app/log_option.h"
#include "app/log_writer.h"
#include "app/process_state_guard.h"
#include "app/program.h"
#include "serial/port_file_place.h"
#ifndef Q_OS_WIN
#include "app/session_bus.h"
#endif
#include "serial/traffic_log.h"
#include "serial/serial_link.h"
#include "ui/key_repeat.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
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

QStringList argumentsOf(int argc, char *argv[])
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    return args;
}

} // namespace

int main(int argc, char *argv[])
{
    QStringList args = argumentsOf(argc, argv);
    const LogOption log = takeLogOption(args, qEnvironmentVariable("MOTOR485_LOG"));
    if (!log.error.isEmpty()) {
        std::fprintf(stderr, "motor485: %s\nTry 'motor485 --help'.\n",
                     log.error.toLocal8Bit().constData());
        return kUsageExitStatus;
    }
    const CommandLine command = parseCommandLine(args);
    switch (command.action) {
    case CommandLine::Action::Fail:
        std::fprintf(stderr, "motor485: %s\nTry 'motor485 --help'.\n",
                     command.error.toLocal8Bit().constData());
        return kUsageExitStatus;
    case CommandLine::Action::ShowVersion:
        std::printf("%s\n", versionText().toLocal8Bit().constData());
        return 0;
    case CommandLine::Action::ShowHelp: {
        const QCoreApplication core(argc, argv); // for the program's own folder
        std::fputs(helpText(portFilePath()).toLocal8Bit().constData(), stdout);
        return 0;
    }
    case CommandLine::Action::Run:
        break;
    }

#ifndef Q_OS_WIN
    avoidSessionBusAutolaunch();
#endif
    const QtMessageHandler previous = qInstallMessageHandler(fatalAtStartup);
    QApplication app(argc, argv);
    qInstallMessageHandler(previous);

    // Relative names resolve beside the program.
    QDir::setCurrent(QCoreApplication::applicationDirPath());
    const QString portFile = portFilePath();
    // An installed copy's folder may not exist yet; if it cannot be made, the
    // port file cannot be opened: port 1 is tried and nothing is saved.
    QDir().mkpath(QFileInfo(portFile).path());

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
    Program program(*processState(), [&portFile, &trafficLog](ProcessState &s) {
        auto window = std::make_unique<MainWindow>(s, portFile);
        window->serialLink().setTrafficObserver(trafficLog.get());
        return window;
    });
    return program.run();
}
