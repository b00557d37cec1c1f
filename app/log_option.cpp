/*
 * Settles the log's path, starting from the environment's value, which a name in the argument list
 * replaces. The options are removed on the way, and the index advances only past arguments that
 * stay. When --log is given several times, the last one wins.
 */
#include "app/log_option.h"

#include <QFileInfo>

LogOption takeLogOption(QStringList &args, const QString &environmentValue)
{
    LogOption option;
    QString given = environmentValue;
    for (qsizetype i = 0; i < args.size();) {
        const QString &arg = args[i];
        if (arg == u"--log") {
            if (i + 1 == args.size() || args[i + 1].isEmpty()) {
                option.error = QStringLiteral("--log needs a file name");
                return option;
            }
            given = args[i + 1];
            // `arg` refers into the list and must not be used after the removal.
            args.remove(i, 2);
        } else if (arg.startsWith(u"--log=")) {
            given = arg.mid(6);
            if (given.isEmpty()) {
                option.error = QStringLiteral("--log needs a file name");
                return option;
            }
            args.remove(i);
        } else {
            ++i;
        }
    }
    if (!given.isEmpty())
        option.path = QFileInfo(given).absoluteFilePath();
    return option;
}
