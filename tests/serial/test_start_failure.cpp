// Why a start failed, as SerialLink finds it out: each failure produced by
// the real kernel and the real QSerialPort, on pseudo-terminals, files and
// links in a temporary port folder, and as an unprivileged user in a forked
// child; and a serial server's parting words read as the operator needs them.
#include "serial/serial_link.h"
#include "serial/start_failure.h"

#include "pseudo_terminal.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSerialPort>
#include <QtTest>

#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// A forked copy of this test process. `body` runs in the child and hands its
// result to `report`, which passes it to the parent and then waits until the
// parent lets go (the Child is destroyed): whatever `body` holds stays held
// meanwhile. The child ends with _exit, so nothing of the parent's state is
// torn down twice.
class Child
{
public:
    using Report = std::function<void(const QByteArray &)>;

    explicit Child(const std::function<void(const Report &)> &body)
    {
        int result[2];
        int release[2];
        if (::pipe2(result, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(result[0]);
            ::close(release[1]);
            body([&](const QByteArray &text) {
                [[maybe_unused]] ssize_t written =
                    ::write(result[1], text.constData(), text.size());
                ::close(result[1]);
                char byte;
                while (::read(release[0], &byte, 1) > 0) {
                }
            });
            ::_exit(0);
        }
        ::close(result[1]);
        ::close(release[0]);
        m_result = result[0];
        m_release = release[1];
    }
    ~Child()
    {
        ::close(m_release);
        ::close(m_result);
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return m_pid; }

    // What the child reported; blocks until it has.
    QByteArray result()
    {
        QByteArray all;
        char chunk[512];
        ssize_t got;
        while ((got = ::read(m_result, chunk, sizeof chunk)) > 0)
            all.append(chunk, got);
        return all;
    }

private:
    pid_t m_pid = -1;
    int m_result = -1;
    int m_release = -1;
};

// A port started in a forked child: another program holding the device.
void startInChild(const Child::Report &report)
{
    SerialLink link;
    link.setPortNumber(1);
    report(QByteArray::number(link.start()));
}

// Becomes `user` with only that user's own group, as a login outside every
// other group would be.
bool becomeUser(const passwd &user)
{
    return ::setgroups(0, nullptr) == 0 && ::setgid(user.pw_gid) == 0 && ::setuid(user.pw_uid) == 0;
}

QString programName()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

} // namespace

class TestStartFailure : public QObject
{
    Q_OBJECT

private slots:
    void reason_data();
    void reason();
    void reasonAsAnotherUser_data();
    void reasonAsAnotherUser();
    void clearedByNextStart();
    void lockFileWhereQSerialPortPutsIt();
    void serverClosed_data();
    void serverClosed();
};

using Kind = LineFailure::Kind;

enum class Setup {
    Nothing,              // no com1
    LinkToMissing,        // com1 -> a name that is not there
    ChainToMissing,       // com1 -> com9 -> a name that is not there
    RegularFile,          // com1 -> a plain file
    Directory,            // com1 -> a folder
    DevNull,              // com1 -> /dev/null
    DevRandom,            // com1 -> /dev/random, a character device that says EINVAL to tcgetattr
    HeldInThisProcess,    // a second SerialLink has the device
    HeldByAnotherProcess, // a forked child has the device
    FreeDevice,           // a pseudo-terminal nobody holds
};

// In `where`: {device} the device's real path, {missing} the missing name.
void TestStartFailure::reason_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<Kind>("kind"); // None when the port starts
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("holderKnown"); // this test's program and the holder's pid

    QTest::newRow("number names no device") << Setup::Nothing << Kind::NoDevice << u""_s << false;
    QTest::newRow("link to a device that is gone")
        << Setup::LinkToMissing << Kind::DeviceMissing << u"{missing}"_s << false;
    QTest::newRow("chain of links to a device that is gone")
        << Setup::ChainToMissing << Kind::DeviceMissing << u"{missing}"_s << false;
    QTest::newRow("regular file") << Setup::RegularFile << Kind::NotSerialPort << u"{device}"_s << false;
    QTest::newRow("directory") << Setup::Directory << Kind::NotSerialPort << u"{device}"_s << false;
    QTest::newRow("/dev/null") << Setup::DevNull << Kind::NotSerialPort << u"/dev/null"_s << false;
    QTest::newRow("/dev/random") << Setup::DevRandom << Kind::NotSerialPort << u"/dev/random"_s
                                 << false;
    QTest::newRow("held by another link of this program")
        << Setup::HeldInThisProcess << Kind::InUse << u"{device}"_s << true;
    QTest::newRow("held by another program")
        << Setup::HeldByAnotherProcess << Kind::InUse << u"{device}"_s << true;
    QTest::newRow("free device starts") << Setup::FreeDevice << Kind::None << u""_s << false;
}

void TestStartFailure::reason()
{
    QFETCH(Setup, setup);
    QFETCH(Kind, kind);
    QFETCH(QString, where);
    QFETCH(bool, holderKnown);

    PseudoTerminal pty;
    PortFolder ports;
    QVERIFY(pty.isValid() && ports.isValid());
    const QString folder = QFileInfo(ports.path()).canonicalFilePath();
    QString device = pty.slavePath();
    const QString missing = folder + u"/ttyUSB7"_s;
    qint64 holderPid = 0;
    std::unique_ptr<SerialLink> holder;
    std::unique_ptr<Child> otherProgram;

    switch (setup) {
    case Setup::Nothing:
        break;
    case Setup::LinkToMissing:
        QVERIFY(ports.link(1, missing));
        break;
    case Setup::ChainToMissing:
        QVERIFY(ports.link(9, missing) && ports.link(1, ports.entry(9)));
        break;
    case Setup::RegularFile: {
        device = folder + u"/plain.txt"_s;
        QFile file(device);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(ports.link(1, device));
        break;
    }
    case Setup::Directory:
        device = folder + u"/sub"_s;
        QVERIFY(QDir(folder).mkdir(u"sub"_s) && ports.link(1, device));
        break;
    case Setup::DevNull:
        QVERIFY(ports.link(1, u"/dev/null"_s));
        break;
    case Setup::DevRandom:
        QVERIFY(ports.link(1, u"/dev/random"_s));
        break;
    case Setup::HeldInThisProcess:
        QVERIFY(ports.link(1, device));
        holder = std::make_unique<SerialLink>();
        holder->setPortNumber(1);
        QCOMPARE(holder->start(), 1);
        holderPid = QCoreApplication::applicationPid();
        break;
    case Setup::HeldByAnotherProcess:
        QVERIFY(ports.link(1, device));
        otherProgram = std::make_unique<Child>(startInChild);
        QCOMPARE(otherProgram->result(), "1"_ba);
        holderPid = otherProgram->pid();
        break;
    case Setup::FreeDevice:
        QVERIFY(ports.link(1, device));
        break;
    }

    SerialLink link;
    link.setPortNumber(1);
    QCOMPARE(link.start(), kind == Kind::None ? 1 : 0);
    const LineFailure failure = link.startFailure();
    QCOMPARE(failure.kind, kind);
    QCOMPARE(failure.where, where.replace(u"{device}"_s, device).replace(u"{missing}"_s, missing));
    QCOMPARE(failure.holderPid, holderKnown ? holderPid : 0);
    QCOMPARE(failure.detail, holderKnown ? programName() : QString());
    if (holder)
        QVERIFY(holder->isOpen()); // finding out took nothing from the holder
}

enum class Access {
    GroupMayUse,     // root:dialout 0660, as Debian's udev rule makes it
    OwnerOnly,       // root:root 0600, as devtmpfs alone makes it
    HeldExclusively, // 0666, held with TIOCEXCL by a program without a lock file
    OpenToEveryone,  // 0666, free
};

void TestStartFailure::reasonAsAnotherUser_data()
{
    QTest::addColumn<Access>("access");
    // "kind user group owner" as the child found it; "started" when it starts
    QTest::addColumn<QString>("expected");

    QTest::newRow("group may use it: join the group")
        << Access::GroupMayUse << u"no-permission nobody dialout root"_s;
    QTest::newRow("only its owner may use it")
        << Access::OwnerOnly << u"no-permission nobody - root"_s;
    QTest::newRow("held exclusively by a program without a lock file")
        << Access::HeldExclusively << u"in-use - - -"_s;
    QTest::newRow("open to everyone starts") << Access::OpenToEveryone << u"started"_s;
}

// The kernel refuses nobody, not root: the start runs in a child that has
// become nobody with no other group.
void TestStartFailure::reasonAsAnotherUser()
{
    QFETCH(Access, access);
    QFETCH(QString, expected);

    if (::geteuid() != 0)
        QSKIP("needs root, to chown the device and become another user");
    const passwd *nobody = ::getpwnam("nobody");
    const group *dialout = ::getgrnam("dialout");
    if (!nobody || !dialout)
        QSKIP("needs the user nobody and the group dialout");
    const passwd user = *nobody;
    const gid_t dialoutGid = dialout->gr_gid;

    PseudoTerminal pty;
    PortFolder ports;
    QVERIFY(pty.isValid() && ports.isValid() && ports.link(1, pty.slavePath()));
    const QByteArray device = QFile::encodeName(pty.slavePath());
    // nobody must reach the link in the port folder.
    QVERIFY(::chmod(QFile::encodeName(ports.path()).constData(), 0755) == 0);

    int exclusive = -1;
    switch (access) {
    case Access::GroupMayUse:
        QVERIFY(::chown(device.constData(), 0, dialoutGid) == 0);
        QVERIFY(::chmod(device.constData(), 0660) == 0);
        break;
    case Access::OwnerOnly:
        QVERIFY(::chown(device.constData(), 0, 0) == 0);
        QVERIFY(::chmod(device.constData(), 0600) == 0);
        break;
    case Access::HeldExclusively:
        exclusive = ::open(device.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(exclusive >= 0);
        QVERIFY(::ioctl(exclusive, TIOCEXCL) == 0);
        Q_FALLTHROUGH();
    case Access::OpenToEveryone:
        QVERIFY(::chmod(device.constData(), 0666) == 0);
        break;
    }

    Child child([&user](const Child::Report &report) {
        if (!becomeUser(user)) {
            report("could not become nobody");
            return;
        }
        SerialLink link;
        link.setPortNumber(1);
        if (link.start() == 1) {
            report("started");
            return;
        }
        const LineFailure f = link.startFailure();
        const auto shown = [](const QString &text) { return text.isEmpty() ? u"-"_s : text; };
        report(failureName(f.kind).toUtf8() + ' ' + shown(f.user).toUtf8() + ' ' +
               shown(f.group).toUtf8() + ' ' + shown(f.owner).toUtf8() + ' ' + f.where.toUtf8());
    });
    const QString got = QString::fromUtf8(child.result());
    if (exclusive >= 0)
        ::close(exclusive);

    QCOMPARE(got, expected == u"started"_s ? expected : expected + u' ' + pty.slavePath());
}

void TestStartFailure::clearedByNextStart()
{
    PseudoTerminal pty;
    PortFolder ports;
    QVERIFY(pty.isValid() && ports.isValid());
    SerialLink link;
    link.setPortNumber(1);
    QCOMPARE(link.start(), 0);
    QCOMPARE(link.startFailure().kind, Kind::NoDevice);

    QVERIFY(ports.link(1, pty.slavePath()));
    QCOMPARE(link.start(), 1);
    QCOMPARE(link.startFailure().kind, Kind::None);
}

// The lock file is where QSerialPort itself puts it: held while the port is
// open, gone after.
void TestStartFailure::lockFileWhereQSerialPortPutsIt()
{
    PseudoTerminal pty;
    QVERIFY(pty.isValid());
    const QString lockFile = serialPortLockFile(pty.slavePath());
    QVERIFY(lockFile.endsWith(u"/LCK.."_s + pty.slavePath().mid(5).replace(u'/', u'_')));
    QVERIFY(!QFile::exists(lockFile));
    {
        QSerialPort port(pty.slavePath());
        QVERIFY(port.open(QIODevice::ReadWrite));
        QVERIFY(QFile::exists(lockFile));
        QFile content(lockFile);
        QVERIFY(content.open(QIODevice::ReadOnly));
        QCOMPARE(content.readLine().trimmed(),
                 QByteArray::number(QCoreApplication::applicationPid()));
    }
    QVERIFY(!QFile::exists(lockFile));
}

void TestStartFailure::serverClosed_data()
{
    QTest::addColumn<QByteArray>("said"); // before it closed
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("detail");

    QTest::newRow("ser2net: another client holds the port")
        << "Port already in use\r\n"_ba << Kind::ServerInUse << u""_s;
    QTest::newRow("ser2net: a client of its other accepter holds the device")
        << "Port's device already in use\r\n"_ba << Kind::InUse
        << u"Port's device already in use"_s;
    QTest::newRow("ser2net: no device behind the port")
        << "Device open failure: Value or file not found\r\n"_ba << Kind::ServerNoDevice
        << u"Device open failure: Value or file not found"_s;
    QTest::newRow("other words are kept")
        << "Too many connections\r\n"_ba << Kind::ServerClosed << u"Too many connections"_s;
    QTest::newRow("not a word") << QByteArray() << Kind::ServerClosed << u""_s;
    QTest::newRow("bytes that are no text are not kept")
        << QByteArray::fromHex("030201000006") << Kind::ServerClosed << u""_s;
}

void TestStartFailure::serverClosed()
{
    QFETCH(QByteArray, said);
    QFETCH(Kind, kind);
    QFETCH(QString, detail);
    const LineFailure failure = ::serverClosed(u"bus:2000"_s, said);
    QCOMPARE(failure.kind, kind);
    QCOMPARE(failure.where, u"bus:2000"_s);
    QCOMPARE(failure.detail, detail);
}

QTEST_GUILESS_MAIN(TestStartFailure)
#include "test_start_failure.moc"
