// The traffic log's place: --log FILE (or --log=FILE) on the command line, or
// MOTOR485_LOG when the command line names none.
#pragma once

#include <QString>
#include <QStringList>

struct LogOption
{
    QString path;  // absolute; empty: no log
    QString error; // a --log without a file name
};

// Takes the option out of `args`; relative names are resolved against the
// current folder now, before the program moves to its own folder.
LogOption takeLogOption(QStringList &args, const QString &environmentValue);
