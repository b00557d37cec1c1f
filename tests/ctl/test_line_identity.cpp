// What diagnose says a line is, read from a sysfs tree laid out as the kernel
// lays out each kind of serial device: links from the tty class to the device,
// from the device to its driver, from the driver to its module.
#include "ctl/line_diagnosis.h"

#include <QtTest>

using namespace Qt::StringLiterals;

// Qt Test pairs the two slots by name: fromSysfs_data() fills the table, then fromSysfs() runs
// once for each row.
class TestLineIdentity : public QObject
{
    Q_OBJECT

private slots:
    void fromSysfs_data();
    void fromSysfs();
};

// A device and its driver under a root, as sysfs has them.
struct FakeDevice
{
    QString tty;         // ttyUSB0
    QString deviceDir;   // devices/... the tty's device
    QString driverDir;   // bus/.../drivers/NAME
    QString module;      // module/NAME, or empty where the driver has no module link
    QByteArray latency;  // the device's latency_timer, or empty where it has none
    // Makes lay() return before it reaches module and latency, so a row that sets this leaves both
    // empty.
    bool serialCore = false; // newer kernels: the serial core's port and controller in between
};
// addColumn and QFETCH carry the struct through QVariant, which needs the type declared.
Q_DECLARE_METATYPE(FakeDevice)

namespace {

// QFile::link neither creates missing parent directories nor replaces an existing file, so the
// parent is made first and a second link of the same name fails.
bool makeLink(const QString &target, const QString &link)
{
    return QDir().mkpath(QFileInfo(link).path()) && QFile::link(target, link);
}

// Builds the tree for one device and returns false at the first step that fails. Directories are
// made before the links that point at them, so no link dangles.
bool lay(const QString &root, const FakeDevice &d)
{
    QString device = root + u"/"_s + d.deviceDir;
    const QString driver = root + u"/"_s + d.driverDir;
    if (d.serialCore) {
        const QString name = QFileInfo(device).fileName();
        // With a deviceDir ending in 00:05, the tty ends up under 00:05/00:05:0/00:05:0.0. From
        // here on, device means that innermost directory, no longer d.deviceDir.
        const QString ctrl = device + u"/"_s + name + u":0"_s;
        device = ctrl + u"/"_s + name + u":0.0"_s;
        const QString bus = root + u"/bus/serial-base/drivers/"_s;
        if (!QDir().mkpath(device) || !QDir().mkpath(bus + u"ctrl"_s) || !QDir().mkpath(bus + u"port"_s) ||
            !makeLink(bus + u"ctrl"_s, ctrl + u"/driver"_s) ||
            !makeLink(bus + u"port"_s, device + u"/driver"_s))
            return false;
        // The real driver is linked from the outer device. The tty's own device link leads to the
        // port, whose driver is only "port", so a lookup has to climb past two serial-base drivers
        // to find this one.
        if (!QDir().mkpath(driver) || !makeLink(driver, root + u"/"_s + d.deviceDir + u"/driver"_s))
            return false;
        return QDir().mkpath(device + u"/tty/"_s + d.tty) &&
               makeLink(device + u"/tty/"_s + d.tty, root + u"/class/tty/"_s + d.tty) &&
               makeLink(device, device + u"/tty/"_s + d.tty + u"/device"_s);
    }
    if (!QDir().mkpath(device + u"/tty/"_s + d.tty) || !QDir().mkpath(driver))
        return false;
    if (!makeLink(device + u"/tty/"_s + d.tty, root + u"/class/tty/"_s + d.tty) ||
        !makeLink(device, device + u"/tty/"_s + d.tty + u"/device"_s) ||
        !makeLink(driver, device + u"/driver"_s))
        return false;
    // The module link sits in the driver's directory, not the device's. Without it, only the name
    // of the driver's directory is left to go by.
    if (!d.module.isEmpty() &&
        (!QDir().mkpath(root + u"/"_s + d.module) ||
         !makeLink(root + u"/"_s + d.module, driver + u"/module"_s)))
        return false;
    if (!d.latency.isEmpty()) {
        // The file closes at the end of this block, so the value is on disk before identifyLine
        // reads it.
        QFile file(device + u"/latency_timer"_s);
        if (!file.open(QIODevice::WriteOnly) || file.write(d.latency) != d.latency.size())
            return false;
    }
    return true;
}

} // namespace

void TestLineIdentity::fromSysfs_data()
{
    QTest::addColumn<FakeDevice>("device");
    QTest::addColumn<QString>("path");     // what the operator passes, under the fake /dev
    QTest::addColumn<QString>("driver");
    QTest::addColumn<int>("latencyMs");    // -1: none
    QTest::addColumn<QString>("latencyFile");

    QTest::newRow("8250 on the platform bus")
        << FakeDevice{u"ttyS1"_s, u"devices/platform/serial8250"_s,
                      u"bus/platform/drivers/serial8250"_s, {}, {}}
        << u"ttyS1"_s << u"8250"_s << -1 << QString();
    // The driver's directory is called just "serial" here, yet the answer must still be 8250.
    QTest::newRow("8250 found by PnP")
        << FakeDevice{u"ttyS0"_s, u"devices/pnp0/00:05"_s, u"bus/pnp/drivers/serial"_s, {}, {}}
        << u"ttyS0"_s << u"8250"_s << -1 << QString();
    QTest::newRow("8250 behind the serial core's port devices")
        << FakeDevice{u"ttyS2"_s, u"devices/pnp0/00:05"_s, u"bus/pnp/drivers/serial"_s, {}, {}, true}
        << u"ttyS2"_s << u"8250"_s << -1 << QString();
    // The value is read from the fake tree, but the expected file is the path under the real /sys,
    // the one an operator can use.
    QTest::newRow("ftdi_sio and its latency timer")
        << FakeDevice{u"ttyUSB0"_s, u"devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0"_s,
                      u"bus/usb-serial/drivers/ftdi_sio"_s, u"module/ftdi_sio"_s, "16\n"}
        << u"ttyUSB0"_s << u"ftdi_sio"_s << 16
        << u"/sys/bus/usb-serial/devices/ttyUSB0/latency_timer"_s;
    // The path differs from the tty name, so the test links it to the node. The latency file must
    // name ttyUSB1, the link's target.
    QTest::newRow("by-id name of an adapter")
        << FakeDevice{u"ttyUSB1"_s, u"devices/pci0000:00/usb1/1-2/1-2:1.0/ttyUSB1"_s,
                      u"bus/usb-serial/drivers/ftdi_sio"_s, u"module/ftdi_sio"_s, "1\n"}
        << u"serial/by-id/usb-FTDI_FT232R_USB_UART_A10K-if00-port0"_s << u"ftdi_sio"_s << 1
        << u"/sys/bus/usb-serial/devices/ttyUSB1/latency_timer"_s;
    QTest::newRow("ch341 by its module, not its driver's name")
        << FakeDevice{u"ttyUSB2"_s, u"devices/pci0000:00/usb1/1-3/1-3:1.0/ttyUSB2"_s,
                      u"bus/usb-serial/drivers/ch341-uart"_s, u"module/ch341"_s, {}}
        << u"ttyUSB2"_s << u"ch341"_s << -1 << QString();
    // The tty hangs directly off the USB interface, with no usb-serial port device in between.
    QTest::newRow("cdc_acm")
        << FakeDevice{u"ttyACM0"_s, u"devices/pci0000:00/usb1/1-4/1-4:1.0"_s,
                      u"bus/usb/drivers/cdc_acm"_s, u"module/cdc_acm"_s, {}}
        << u"ttyACM0"_s << u"cdc_acm"_s << -1 << QString();
    // "x" is not a number, so no latency is reported, but the file's path still is.
    QTest::newRow("unreadable latency timer is left out")
        << FakeDevice{u"ttyUSB3"_s, u"devices/pci0000:00/usb1/1-5/1-5:1.0/ttyUSB3"_s,
                      u"bus/usb-serial/drivers/cp210x"_s, u"module/cp210x"_s, "x\n"}
        << u"ttyUSB3"_s << u"cp210x"_s << -1
        << u"/sys/bus/usb-serial/devices/ttyUSB3/latency_timer"_s;
    // An empty tty skips lay(), so even the class directory is absent and the driver must come
    // back empty.
    QTest::newRow("a pseudo-terminal has no device")
        << FakeDevice{} << u"pts/4"_s << QString() << -1 << QString();
}

void TestLineIdentity::fromSysfs()
{
    QFETCH(FakeDevice, device);
    QFETCH(QString, path);
    QFETCH(QString, driver);
    QFETCH(int, latencyMs);
    QFETCH(QString, latencyFile);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString sys = root.filePath(u"sys"_s);
    const QString dev = root.filePath(u"dev"_s);
    if (!device.tty.isEmpty())
        QVERIFY(lay(sys, device));
    // The node itself, and the operator's name for it where that is a link.
    const QString node = dev + u"/"_s + (device.tty.isEmpty() ? path : device.tty);
    // A path such as pts/4 needs its subdirectory under the fake /dev first.
    QVERIFY(QDir().mkpath(QFileInfo(node).path()));
    QFile nodeFile(node);
    QVERIFY(nodeFile.open(QIODevice::WriteOnly));
    nodeFile.close();
    if (dev + u"/"_s + path != node)
        QVERIFY(makeLink(node, dev + u"/"_s + path));

    const LineIdentity line = identifyLine(dev + u"/"_s + path, sys + u"/class/tty"_s);
    QCOMPARE(line.driver, driver);
    // An absent latency becomes -1 here, matching the table's mark for none.
    QCOMPARE(line.latencyMs.value_or(-1), latencyMs);
    QCOMPARE(line.latencyFile, latencyFile);
}

QTEST_GUILESS_MAIN(TestLineIdentity)
#include "test_line_identity.moc"
