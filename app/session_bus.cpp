#include "app/session_bus.h"

#include <QFile>
#include <QtGlobal>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Not a socket, and always there: connecting to it is refused at once.
constexpr char kNoBus[] = "unix:path=/dev/null";

// What libdbus looks for before it autolaunches: the user's bus socket.
bool hasUserBus(const QString &runtimeDir)
{
    if (runtimeDir.isEmpty())
        return false;
    struct stat info = {};
    const QByteArray path = QFile::encodeName(runtimeDir + QStringLiteral("/bus"));
    return ::stat(path.constData(), &info) == 0 && S_ISSOCK(info.st_mode) &&
           info.st_uid == ::getuid();
}

} // namespace

QByteArray sessionBusStandIn(const QByteArray &address, const QString &runtimeDir)
{
    if (!address.isEmpty() || hasUserBus(runtimeDir))
        return {};
    return QByteArray(kNoBus);
}

void avoidSessionBusAutolaunch()
{
    const QByteArray standIn = sessionBusStandIn(qgetenv("DBUS_SESSION_BUS_ADDRESS"),
                                                 qEnvironmentVariable("XDG_RUNTIME_DIR"));
    if (!standIn.isEmpty())
        qputenv("DBUS_SESSION_BUS_ADDRESS", standIn);
}
