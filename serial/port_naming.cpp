#include "serial/port_naming.h"

#include "serial/line_url.h"
#include "serial/port_file_place.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QStringList>

#include <algorithm>

namespace {

#ifndef Q_OS_WIN
// Device names on Linux; Windows names its ports itself.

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

// The numbers of each series in the device folder, ascending, from one
// reading of the folder: ttyUSB1 and ttyUSB10 give 1, 10. Only the kernel's own
// spelling counts: ttyS01 is not ttyS1.
QList<QList<int>> seriesNumbers(const QString &devDir, const QStringList &series)
{
    QList<QList<int>> numbers(series.size());
    QDirIterator names(devDir, QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    while (names.hasNext()) {
        const QString name = names.nextFileInfo().fileName();
        for (qsizetype s = 0; s < series.size(); ++s) {
            if (!name.startsWith(series[s]))
                continue;
            const QString digits = name.mid(series[s].size());
            bool ok = false;
            const int number = digits.toInt(&ok);
            if (ok && digits == QString::number(number))
                numbers[s] << number;
        }
    }
    for (QList<int> &list : numbers)
        std::sort(list.begin(), list.end());
    return numbers;
}

// The kernel makes ttyS0..ttyS3 (or more) whether or not a UART answers there;
// serial_core reports type 0 (PORT_UNKNOWN) for a port without one. Opening it
// fails, so it gets no number. A device without the attribute is counted.
bool hasNoUart(const QString &sysTtyDir, const QString &name)
{
    QFile type(QDir(sysTtyDir).filePath(name + QStringLiteral("/type")));
    return type.open(QIODevice::ReadOnly) && type.readLine().trimmed() == "0";
}

// ttyS*, then ttyUSB*, then ttyACM*, each in number order. A gap does not end
// a series: an adapter plugged back in while its old node was still held comes
// back as ttyUSB1 with no ttyUSB0.
QString nthDevice(const PortNamingPlaces &places, int number)
{
    const QStringList series{QStringLiteral("ttyS"), QStringLiteral("ttyUSB"),
                             QStringLiteral("ttyACM")};
    const QList<QList<int>> numbers = seriesNumbers(places.devDir, series);
    const QDir dev(places.devDir);
    int remaining = number;
    for (qsizetype s = 0; s < series.size(); ++s) {
        for (const int index : numbers[s]) {
            const QString name = series[s] + QString::number(index);
            const QString path = dev.filePath(name);
            if (!QFileInfo::exists(path) || hasNoUart(places.sysTtyDir, name))
                continue;
            if (--remaining == 0)
                return path;
        }
    }
    return {};
}
#else
// COM1 to COM9 are reserved file names on Windows: such an entry is also
// found as portN.
QString pinnedEntryIn(const QString &folder, int number)
{
    for (const QString &name : {QStringLiteral("com%1"), QStringLiteral("port%1")}) {
        const QString entry = QDir(folder).filePath(name.arg(number));
        if (!pinnedUrl(entry).isEmpty())
            return entry;
    }
    return {};
}
#endif

} // namespace

PortNamingPlaces portNamingFromEnvironment()
{
    PortNamingPlaces places;
    if (qEnvironmentVariableIsSet("MOTOR485_PORT_DIR"))
        places.portDir = qEnvironmentVariable("MOTOR485_PORT_DIR");
    if (QCoreApplication::instance() && !isInstalledCopy())
        places.programPortsDir = QCoreApplication::applicationDirPath() + QStringLiteral("/ports");
    places.configPortsDir = userConfigFolder() + QStringLiteral("/ports");
    return places;
}

QString portEntry(int number, const PortNamingPlaces &places)
{
    if (number < 1)
        return {};
#ifdef Q_OS_WIN
    const QStringList folders = places.portDir
                                    ? QStringList{*places.portDir}
                                    : QStringList{places.programPortsDir, places.configPortsDir};
    for (const QString &folder : folders) {
        const QString entry = folder.isEmpty() ? QString() : pinnedEntryIn(folder, number);
        if (!entry.isEmpty())
            return entry;
    }
    // The \\.\ prefix is what reaches COM10 and above.
    return QStringLiteral("\\\\.\\COM%1").arg(number);
#else
    if (places.portDir) {
        const QString entry = entryIn(*places.portDir, number);
        return entryExists(entry) ? entry : QString();
    }
    if (!places.programPortsDir.isEmpty()) {
        const QString entry = entryIn(places.programPortsDir, number);
        if (entryExists(entry))
            return entry;
    }
    if (!places.configPortsDir.isEmpty()) {
        const QString entry = entryIn(places.configPortsDir, number);
        if (entryExists(entry))
            return entry;
    }
    return nthDevice(places, number);
#endif
}

QString deviceForPort(int number, const PortNamingPlaces &places)
{
    return deviceForEntry(portEntry(number, places));
}

QString deviceForEntry(const QString &entry)
{
    if (entry.isEmpty())
        return {};
    const QString url = pinnedUrl(entry);
    if (!url.isEmpty())
        return url;
#ifdef Q_OS_WIN
    return entry;
#else
    const QString device = pinnedDevice(entry);
    return resolved(device.isEmpty() ? entry : device);
#endif
}

QString chosenDevicePath(const QString &chosen)
{
#ifdef Q_OS_WIN
    return chosen;
#else
    return LineUrl::looksLikeUrl(chosen) ? chosen : resolved(chosen);
#endif
}

namespace {

// A pin file's first lines, trimmed; none when `entry` is no regular file.
QStringList pinLines(const QString &entry, int most = 16)
{
    QFile file(entry);
    if (!QFileInfo(entry).isFile() || !file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines;
    for (int i = 0; i < most && !file.atEnd(); ++i)
        lines << QString::fromUtf8(file.readLine(1024)).trimmed();
    return lines;
}

} // namespace

QString pinnedDevice(const QString &entry)
{
#ifdef Q_OS_WIN
    Q_UNUSED(entry);
    return {};
#else
    const QStringList lines = pinLines(entry, 1);
    return !lines.isEmpty() && lines.first().startsWith(u'/') ? lines.first() : QString();
#endif
}

std::optional<EchoSetting> pinnedEchoSetting(const QString &entry)
{
    const QStringList lines = pinLines(entry);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        if (!lines[i].startsWith(QStringLiteral("echo=")))
            continue;
        return echoSettingFromText(lines[i].mid(5));
    }
    return std::nullopt;
}

std::optional<EchoSetting> echoSettingFromText(const QString &text)
{
    if (text == QStringLiteral("auto"))
        return EchoSetting::Auto;
    if (text == QStringLiteral("on"))
        return EchoSetting::On;
    if (text == QStringLiteral("off"))
        return EchoSetting::Off;
    return std::nullopt;
}

QString pinnedUrl(const QString &entry)
{
    const QStringList lines = pinLines(entry, 1);
    return !lines.isEmpty() && LineUrl::looksLikeUrl(lines.first()) ? lines.first() : QString();
}
