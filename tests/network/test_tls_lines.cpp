// Lines to serial servers inside TLS, against Debian's ser2net serving a
// port in TLS with and without client certificates (clientauth and its
// authdir), with certificates the test makes itself: motor485ctl's commands
// get the simulator's replies through rfc2217+tls:// and tcp+tls://, and
// every way the handshake or the files fail ends in its kind of failure.
#include "../serial/pseudo_terminal.h"
#include "scripted_server.h"
#include "ser2net_server.h"
#include "serial/serial_link.h"
#include "tests/ctl/ctl_run.h"
#include "tests/sim/sim_process.h"
#include "tls_files.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSslError>
#include <QtTest>

#include <memory>
#include <sys/stat.h>

using namespace Qt::StringLiterals;
using Mode = Ser2netServer::Mode;
using Kind = LineFailure::Kind;
using TlsFile = LineFailure::TlsFile;

namespace {

// How ser2net serves its port.
enum class Served {
    Plain,         // no TLS at all
    Tls,           // TLS, any client
    TlsClientAuth, // TLS, clients with a certificate its authdir allows
};

} // namespace

Q_DECLARE_METATYPE(Mode)
Q_DECLARE_METATYPE(Served)
Q_DECLARE_METATYPE(TlsFile)
Q_DECLARE_METATYPE(LineFailure::FileProblem)

class TestTlsLines : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void commands_data();
    void commands();
    void startFailures_data();
    void startFailures();
    void names_data();
    void names();
    void unreadableFiles_data();
    void unreadableFiles();
    void stalledHandshake_data();
    void stalledHandshake();
    void ctlSaysWhy();

private:
    // ser2net in front of `device`, serving as `served` with the server
    // certificate `serverCert` (a TlsFiles name).
    std::unique_ptr<Ser2netServer> ser2net(Mode mode, Served served, const QString &device,
                                           const QString &serverCert = u"server"_s);
    // The server's URL with the query `query`, whose %1 is the files' folder.
    QString withQuery(const Ser2netServer &server, const QString &query) const;

    TlsFiles m_files;
};

void TestTlsLines::initTestCase()
{
    const bool ci = qgetenv("CI") == "true";
    for (const auto &[missing, what] : {std::pair{Ser2netServer::program().isEmpty(), "ser2net"},
                                        {!TlsFiles::available(), "openssl"}}) {
        if (!missing)
            continue;
        const QString why =
            u"%1 is missing (scripts/lib.sh installs it)"_s.arg(QLatin1String(what));
        if (ci)
            QFAIL(qPrintable(why));
        QSKIP(qPrintable(why));
    }
    QVERIFY2(QSslSocket::supportsSsl(), "Qt Network finds no OpenSSL");
    QVERIFY2(m_files.make(), qPrintable(m_files.error()));
    // A key file with the mode a careless copy gives it, and a key file that
    // holds a certificate.
    const QString openKey = m_files.path(u"open.key"_s);
    QVERIFY(QFile::copy(m_files.key(u"client"_s), openKey));
    QVERIFY(QFile::setPermissions(openKey, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                               QFile::ReadOther));
    const QString notAKey = m_files.path(u"not-a.key"_s);
    QVERIFY(QFile::copy(m_files.cert(u"client"_s), notAKey));
    QVERIFY(QFile::setPermissions(notAKey, QFile::ReadOwner | QFile::WriteOwner));
    // Files no certificate comes from: a FIFO nobody writes, a link to a
    // device that never ends, a folder, a file far longer than a certificate.
    QVERIFY(::mkfifo(QFile::encodeName(m_files.path(u"fifo.crt"_s)).constData(), 0600) == 0);
    QVERIFY(QFile::link(u"/dev/zero"_s, m_files.path(u"zero.crt"_s)));
    QVERIFY(QDir(m_files.folder()).mkdir(u"folder.crt"_s));
    QFile large(m_files.path(u"large.crt"_s));
    QVERIFY(large.open(QIODevice::WriteOnly));
    QFile ca(m_files.cert(u"ca"_s));
    QVERIFY(ca.open(QIODevice::ReadOnly));
    const QByteArray pem = ca.readAll();
    while (large.size() <= LineFailure::kLongestTlsFile)
        large.write(pem);
}

std::unique_ptr<Ser2netServer>
TestTlsLines::ser2net(Mode mode, Served served, const QString &device, const QString &serverCert)
{
    auto server = std::make_unique<Ser2netServer>(mode, device);
    if (served != Served::Plain)
        server->serveTls(m_files.key(serverCert), m_files.cert(serverCert),
                         served == Served::TlsClientAuth ? m_files.authDir() : QString());
    return server;
}

QString TestTlsLines::withQuery(const Ser2netServer &server, const QString &query) const
{
    return query.isEmpty() ? server.url() : server.url() + u'?' + query.arg(m_files.folder());
}

void TestTlsLines::commands_data()
{
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<Served>("served");
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>(
        "pinned"); // a pin file, comN, names the URL: --port N instead of --device

    const QString withCertificate = u"ca=%1/ca.crt&cert=%1/client.crt&key=%1/client.key"_s;
    QTest::newRow("RFC 2217 in TLS, client certificate checked")
        << Mode::Rfc2217 << Served::TlsClientAuth << withCertificate << false;
    QTest::newRow("raw TCP in TLS, client certificate checked")
        << Mode::Raw << Served::TlsClientAuth << withCertificate << false;
    QTest::newRow("RFC 2217 in TLS, no client certificates, pinned to a port number")
        << Mode::Rfc2217 << Served::Tls << u"ca=%1/ca.crt"_s << true;
}

// motor485ctl's commands through ser2net in TLS to the simulator: each
// reply is the motor's, and every try reached the bus. The motor answers
// after 20 ms, as in the plain servers' test.
void TestTlsLines::commands()
{
    QFETCH(Mode, mode);
    QFETCH(Served, served);
    QFETCH(QString, query);
    QFETCH(bool, pinned);

    SimFixture sim(QString::fromUtf8(MOTOR485_SIM_PATH), {u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    const auto server = ser2net(mode, served, QFileInfo(sim.port(1)).canonicalFilePath());
    QVERIFY2(server->start(), qPrintable(server->output()));
    const QString url = withQuery(*server, query);
    QStringList line{u"--device"_s, url};
    if (pinned) {
        QFile pin(QDir(sim.portDir()).filePath(u"com7"_s));
        QVERIFY(pin.open(QIODevice::WriteOnly));
        pin.write(url.toUtf8() + "\n");
        pin.close();
        line = QStringList{u"--port"_s, u"7"_s};
    }

    const std::pair<QStringList, QString> steps[] = {
        {{u"--count"_s, u"13"_s, u"open"_s}, u"03 02 01 11 0D 24"_s},
        {{u"read-position"_s}, u"03 02 01 00 0D 13"_s},
        {{u"--address"_s, u"ABCDEF"_s, u"read-address"_s}, u"03 02 01 20 0D 33"_s},
    };
    QStringList frames;
    for (const auto &[args, reply] : steps) {
        const CtlRun run =
            runCtl(sim.portDir(), line + QStringList{u"--json"_s, u"--retries"_s, u"6"_s} + args);
        QVERIFY2(run.status == 0, qPrintable(run.out + run.err + server->output()));
        const QJsonObject result = QJsonDocument::fromJson(run.out.toUtf8()).object();
        QCOMPARE(result[u"reply"_s].toString(), reply);
        frames += QStringList(result[u"tries"_s].toInt(), result[u"sent"_s].toString());
    }
    QCOMPARE(sim.framesReceived(), frames);
}

void TestTlsLines::startFailures_data()
{
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<Served>("served");
    QTest::addColumn<QString>("serverCert");
    QTest::addColumn<QString>("query");
    QTest::addColumn<Kind>("kind");
    // The failure's `where` when it names a file (%1: the folder), and which.
    QTest::addColumn<QString>("file");
    QTest::addColumn<TlsFile>("role");
    QTest::addColumn<QString>("detail"); // %1: the folder

    const QString server = u"server"_s;
    const QString caOnly = u"ca=%1/ca.crt"_s;
    const QString untrusted = QSslError(QSslError::UnableToGetLocalIssuerCertificate).errorString();
    // clang-format off
    QTest::newRow("no client certificate where one is asked for")
        << Mode::Rfc2217 << Served::TlsClientAuth << server << caOnly
        << Kind::ClientCertificateMissing << QString() << TlsFile::Ca << QString();
    QTest::newRow("a client certificate from another CA, raw TCP")
        << Mode::Raw << Served::TlsClientAuth << server << u"ca=%1/ca.crt&cert=%1/stranger.crt&key=%1/stranger.key"_s
        << Kind::ClientCertificateRefused << QString() << TlsFile::Ca << u"%1/stranger.crt"_s;
    QTest::newRow("a client certificate from the CA for a name without a folder in authdir")
        << Mode::Rfc2217 << Served::TlsClientAuth << server << u"ca=%1/ca.crt&cert=%1/unlisted.crt&key=%1/unlisted.key"_s
        << Kind::ClientCertificateRefused << QString() << TlsFile::Ca << u"%1/unlisted.crt"_s;
    QTest::newRow("the client trusts another CA")
        << Mode::Rfc2217 << Served::Tls << server << u"ca=%1/other-ca.crt"_s
        << Kind::UntrustedCertificate << QString() << TlsFile::Ca << untrusted;
    QTest::newRow("the system's CAs do not know the server's")
        << Mode::Raw << Served::Tls << server << QString()
        << Kind::UntrustedCertificate << QString() << TlsFile::Ca << untrusted;
    QTest::newRow("the certificate is another host's")
        << Mode::Rfc2217 << Served::Tls << u"elsewhere"_s << caOnly
        << Kind::NameMismatch << QString() << TlsFile::Ca << u"bus-a.example"_s;
    QTest::newRow("a key others may read")
        << Mode::Rfc2217 << Served::TlsClientAuth << server << u"ca=%1/ca.crt&cert=%1/client.crt&key=%1/open.key"_s
        << Kind::KeyReadableByOthers << u"%1/open.key"_s << TlsFile::Key << u"0644"_s;
    QTest::newRow("the CA file is not there")
        << Mode::Rfc2217 << Served::Tls << server << u"ca=%1/no-such-ca.crt"_s
        << Kind::TlsFileMissing << u"%1/no-such-ca.crt"_s << TlsFile::Ca << QString();
    QTest::newRow("the certificate file is not there")
        << Mode::Rfc2217 << Served::TlsClientAuth << server << u"ca=%1/ca.crt&cert=%1/no-such.crt&key=%1/client.key"_s
        << Kind::TlsFileMissing << u"%1/no-such.crt"_s << TlsFile::Certificate << QString();
    QTest::newRow("the CA file holds a key")
        << Mode::Rfc2217 << Served::Tls << server << u"ca=%1/client.key"_s
        << Kind::TlsFileUnreadable << u"%1/client.key"_s << TlsFile::Ca << QString();
    QTest::newRow("the key file holds a certificate")
        << Mode::Rfc2217 << Served::TlsClientAuth << server << u"ca=%1/ca.crt&cert=%1/client.crt&key=%1/not-a.key"_s
        << Kind::TlsFileUnreadable << u"%1/not-a.key"_s << TlsFile::Key << QString();
    QTest::newRow("a Telnet port without TLS")
        << Mode::Rfc2217 << Served::Plain << server << caOnly
        << Kind::TlsNotSpoken << QString() << TlsFile::Ca << QString();
    // A raw port passes our greeting on to its device and says nothing: it
    // cannot be told from a TLS server that stopped, and the reason says both.
    QTest::newRow("a raw port without TLS")
        << Mode::Raw << Served::Plain << server << caOnly
        << Kind::TlsHandshakeStalled << QString() << TlsFile::Ca << QString();
    QTest::newRow("a key that is not the client certificate's")
        << Mode::Raw << Served::TlsClientAuth << server << u"ca=%1/ca.crt&cert=%1/client.crt&key=%1/stranger.key"_s
        << Kind::ClientKeyMismatch << u"%1/stranger.key"_s << TlsFile::Key << u"%1/client.crt"_s;
    // clang-format on
}

// Each way a TLS line fails to start says which, at the server or the file.
void TestTlsLines::startFailures()
{
    QFETCH(Mode, mode);
    QFETCH(Served, served);
    QFETCH(QString, serverCert);
    QFETCH(QString, query);
    QFETCH(Kind, kind);
    QFETCH(QString, file);
    QFETCH(TlsFile, role);
    QFETCH(QString, detail);

    PseudoTerminal device;
    QVERIFY(device.isValid());
    const auto server = ser2net(mode, served, device.slavePath(), serverCert);
    QVERIFY2(server->start(), qPrintable(server->output()));
    const QString url = withQuery(*server, query);
    // A plain server is asked for TLS under the address TLS would have.
    const QString asked =
        served == Served::Plain ? QString(url).replace(u"://"_s, u"+tls://"_s) : url;

    SerialLink link;
    link.setDevice(asked);
    QCOMPARE(link.start(), 0);
    QVERIFY(!link.isOpen());
    const LineFailure failure = link.startFailure();
    QVERIFY2(failure.kind == kind, qPrintable(englishText(failure)));
    const QString folder = m_files.folder();
    QCOMPARE(failure.where,
             file.isEmpty() ? u"127.0.0.1:%1"_s.arg(server->port()) : file.arg(folder));
    QCOMPARE(failure.detail, detail.contains(u"%1"_s) ? detail.arg(folder) : detail);
    if (!file.isEmpty())
        QCOMPARE(failure.tlsFile, role);
}

void TestTlsLines::names_data()
{
    QTest::addColumn<QString>("serverCert");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("taken");

    // clang-format off
    QTest::newRow("DNS entry for the name") << u"server"_s << u"localhost"_s << true;
    QTest::newRow("IP entry for the address") << u"server"_s << u"127.0.0.1"_s << true;
    QTest::newRow("DNS entry in other letter case") << u"upper-case"_s << u"localhost"_s << true;
    QTest::newRow("the name only in the common name") << u"cn-localhost"_s << u"localhost"_s << false;
    QTest::newRow("the address only in the common name") << u"cn-address"_s << u"127.0.0.1"_s << false;
    QTest::newRow("a wildcard for the bare name") << u"wildcard"_s << u"localhost"_s << false;
    QTest::newRow("the address as a DNS entry") << u"address-as-name"_s << u"127.0.0.1"_s << false;
    QTest::newRow("an IP entry for a name") << u"address-only"_s << u"localhost"_s << false;
    // clang-format on
}

// The host is among the certificate's subject alternative names, as a
// browser requires: a DNS entry for a name, an IP entry for an address; the
// common name never counts.
void TestTlsLines::names()
{
    QFETCH(QString, serverCert);
    QFETCH(QString, host);
    QFETCH(bool, taken);

    PseudoTerminal device;
    QVERIFY(device.isValid());
    const auto server = ser2net(Mode::Raw, Served::Tls, device.slavePath(), serverCert);
    QVERIFY2(server->start(), qPrintable(server->output()));
    const QString url =
        u"tcp+tls://%1:%2?ca=%3/ca.crt"_s.arg(host).arg(server->port()).arg(m_files.folder());
    SerialLink link;
    link.setDevice(url);
    const int started = link.start();
    const LineFailure failure = link.startFailure();
    QVERIFY2(started == (taken ? 1 : 0), qPrintable(englishText(failure)));
    if (!taken)
        QVERIFY2(failure.kind == Kind::NameMismatch, qPrintable(englishText(failure)));
}

void TestTlsLines::unreadableFiles_data()
{
    QTest::addColumn<QString>("query"); // %1: the folder
    QTest::addColumn<QString>("file");
    QTest::addColumn<TlsFile>("role");
    QTest::addColumn<LineFailure::FileProblem>("problem");

    using Problem = LineFailure::FileProblem;
    // clang-format off
    QTest::newRow("a FIFO") << u"ca=%1/fifo.crt"_s << u"%1/fifo.crt"_s << TlsFile::Ca << Problem::NotRegular;
    QTest::newRow("/dev/zero") << u"ca=/dev/zero"_s << u"/dev/zero"_s << TlsFile::Ca << Problem::NotRegular;
    QTest::newRow("a link to /dev/zero") << u"ca=%1/ca.crt&cert=%1/zero.crt&key=%1/client.key"_s
        << u"%1/zero.crt"_s << TlsFile::Certificate << Problem::NotRegular;
    QTest::newRow("a folder") << u"ca=%1/folder.crt"_s << u"%1/folder.crt"_s << TlsFile::Ca << Problem::NotRegular;
    QTest::newRow("a file longer than any certificate") << u"ca=%1/large.crt"_s << u"%1/large.crt"_s
        << TlsFile::Ca << Problem::TooLarge;
    // clang-format on
}

// A TLS file is a regular file of a certificate's size, or it is not read:
// the start ends at once with the reason, never waiting on it.
void TestTlsLines::unreadableFiles()
{
    QFETCH(QString, query);
    QFETCH(QString, file);
    QFETCH(TlsFile, role);
    QFETCH(LineFailure::FileProblem, problem);

    const QString folder = m_files.folder();
    const QString path = file.contains(u"%1"_s) ? file.arg(folder) : file;
    SerialLink link;
    // The files are checked before anything goes on the network.
    link.setDevice(u"tcp+tls://127.0.0.1:9?"_s + (query.contains(u"%1"_s) ? query.arg(folder) : query));
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(link.start(), 0);
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    const LineFailure failure = link.startFailure();
    QVERIFY2(failure.kind == Kind::TlsFileUnreadable, qPrintable(englishText(failure)));
    QCOMPARE(failure.where, path);
    QCOMPARE(failure.tlsFile, role);
    QCOMPARE(failure.fileProblem, problem);
}

void TestTlsLines::stalledHandshake_data()
{
    QTest::addColumn<bool>("stopped"); // ser2net in TLS, stopped; else a server that says nothing

    QTest::newRow("ser2net stopped (SIGSTOP)") << true;
    QTest::newRow("a server that accepts and says nothing") << false;
}

// A server that stops answering in the handshake is named as such, within
// the start's limit, not taken for a port without TLS.
void TestTlsLines::stalledHandshake()
{
    QFETCH(bool, stopped);

    PseudoTerminal device;
    QVERIFY(device.isValid());
    std::unique_ptr<Ser2netServer> server;
    std::unique_ptr<ScriptedServer> silent;
    quint16 port = 0;
    if (stopped) {
        server = ser2net(Mode::Raw, Served::Tls, device.slavePath());
        QVERIFY2(server->start(), qPrintable(server->output()));
        server->suspend();
        port = server->port();
    } else {
        silent = std::make_unique<ScriptedServer>(QByteArray());
        port = silent->port();
    }
    SerialLink link;
    link.setDevice(u"tcp+tls://127.0.0.1:%1?ca=%2/ca.crt"_s.arg(port).arg(m_files.folder()));
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(link.start(), 0);
    const qint64 took = clock.elapsed();
    if (server)
        server->resume();
    const LineFailure failure = link.startFailure();
    QVERIFY2(failure.kind == Kind::TlsHandshakeStalled, qPrintable(englishText(failure)));
    QCOMPARE(failure.where, u"127.0.0.1:%1"_s.arg(port));
    QVERIFY2(took < SerialLink::kStartLimitMs + 500, qPrintable(QString::number(took)));
}

// motor485ctl turned away by a server that asks for a client certificate:
// the port's exit status and the reason in English; diagnose's verdict.
void TestTlsLines::ctlSaysWhy()
{
    PseudoTerminal device;
    QVERIFY(device.isValid());
    const auto server = ser2net(Mode::Rfc2217, Served::TlsClientAuth, device.slavePath());
    QVERIFY2(server->start(), qPrintable(server->output()));
    QTemporaryDir portDir;
    const QString url = withQuery(*server, u"ca=%1/ca.crt"_s);
    const CtlRun run = runCtl(portDir.path(), {u"--device"_s, url, u"read-position"_s});
    QCOMPARE(run.status, 3);
    const QString reason =
        u"serial server 127.0.0.1:%1 requires a client certificate: add cert= and key= to the address"_s
            .arg(server->port());
    QVERIFY2(run.err.contains(reason), qPrintable(run.out + run.err));

    const CtlRun diagnosis =
        runCtl(portDir.path(), {u"--device"_s, url, u"--json"_s, u"diagnose"_s});
    QCOMPARE(diagnosis.status, 3);
    const QJsonObject report = QJsonDocument::fromJson(diagnosis.out.toUtf8()).object();
    QCOMPARE(report[u"verdict"_s].toString(), u"tls"_s);
    QCOMPARE(report[u"failure"_s].toString(), u"client-certificate-missing"_s);
    QVERIFY2(report[u"summary"_s].toString().contains(reason), qPrintable(diagnosis.out));
}

QTEST_GUILESS_MAIN(TestTlsLines)
#include "test_tls_lines.moc"
