// motor485ctl: motor485's commands from the command line, for scripts and
// test benches. QtCore and the serial port only: no display needed.
#include "ctl/ctl_options.h"
#include "ctl/ctl_program.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char *argv[])
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const ParsedCtlOptions parsed = parseCtlOptions(args);
    if (!parsed.error.isEmpty()) {
        std::fprintf(stderr, "motor485ctl: %s\nTry 'motor485ctl --help'.\n",
                     parsed.error.toUtf8().constData());
        return kExitUsage;
    }
    QCoreApplication app(argc, argv);
    CtlProgram program(parsed.options, stdout, stderr);
    return program.run();
}
