// The program's command line, read before the toolkit starts, so that --help,
// --version and a mistake need no display and open no window. Qt's own
// options (-platform, -display, -session, ...) are left to Qt.
#pragma once

#include <QString>
#include <QStringList>

constexpr int kUsageExitStatus = 2;

struct CommandLine
{
    enum class Action { Run, ShowHelp, ShowVersion, Fail };
    Action action = Action::Run;
    QString error; // with Fail: what is wrong, one line
};

// `args` excludes the program name.
CommandLine parseCommandLine(const QStringList &args);

QString versionText(); // "motor485 " and the version, one line

// `portFile` is where this copy keeps the port number.
QString helpText(const QString &portFile);
