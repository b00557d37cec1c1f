#include "serial/port_naming.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace {

// A link whose target is gone still names its port: the operator pointed comN at
// one adapter, and falling through to another device would open the wrong bus.
bool entryExists(const QString &path)
{
    const QFileInfo entry(path);
    return entry.exists() || entry.isSymLink();
}

// The real device behind a path, so that QSerialPort's lock file (named after
// the path it opens) is the same for every link that reaches one device.
QString resolved(const QString &path)
{
    return QFileInfo(path).canonicalFilePath(); // empty for a dangling link
}

QString entryIn(const QString &folder, int number)
{
    return QDir(folder).filePath(QStringLiteral("com%1").arg(number));
}

// ttyS0, ttyS1, ... up to the first missing number, then the next series.
QString nthDevice(const QString &devDir, int number)
{
    static const char *const kSeries[] = {"ttyS", "ttyUSB", "ttyACM"};
    const QDir dev(devDir);
    int remaining = number;
    for (const char *series : kSeries) {
        for (int index = 0;; ++index) {
            const QString path = dev.filePath(QLatin1String(series) + QString::number(index));
            if (!QFileInfo::exists(path))
                break;
            if (--remaining == 0)
                return path;
        }
    }
    return {};
}

} // namespace

PortNamingPlaces portNamingFromEnvironment()
{
    PortNamingPlaces places;
    if (qEnvironmentVariableIsSet("MOTOR485_PORT_DIR"))
        places.portDir = qEnvironmentVariable("MOTOR485_PORT_DIR");
    if (QCoreApplication::instance())
        places.programPortsDir = QCoreApplication::applicationDirPath() + QStringLiteral("/ports");
    return places;
}

QString deviceForPort(int number, const PortNamingPlaces &places)
{
    if (number < 1)
        return {};
#ifdef Q_OS_WIN
    Q_UNUSED(places);
    // The \\.\ prefix is what reaches COM10 and above.
    return QStringLiteral("\\\\.\\COM%1").arg(number);
#else
    if (places.portDir)
        return resolved(entryIn(*places.portDir, number));
    if (!places.programPortsDir.isEmpty()) {
        const QString entry = entryIn(places.programPortsDir, number);
        if (entryExists(entry))
            return resolved(entry);
    }
    const QString device = nthDevice(places.devDir, number);
    return device.isEmpty() ? QString() : resolved(device);
#endif
}
