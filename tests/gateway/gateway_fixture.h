// What the gateway's tests and the tests of its clients share: Debian's
// mosquitto started on 127.0.0.1 on a free port with a configuration of the
// test's own, motor485-gateway on a configuration the test writes, and a CA,
// certificates and logins of the test's own. The test's target names the
// programs in MOSQUITTO_BROKER, MOSQUITTO_SUB, MOSQUITTO_PASSWD,
// MOTOR485_OPENSSL and MOTOR485_GATEWAY_PATH.
#pragma once

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace gateway_fixture {

using namespace Qt::StringLiterals;

inline constexpr int kWaitMs = 15'000;
inline const QStringList kQuickSim = {u"--no-pacing"_s, u"--reply-delay"_s, u"0"_s};

// A port nobody listens on right now.
inline int freePort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

inline void writeFile(const QString &path, const QByteArray &text)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(text);
}

// Debian's broker as a child, never the system's service.
class Broker
{
public:
    // `security`: the listener's TLS, passwords and ACL lines; none, anyone may
    // connect.
    explicit Broker(const QString &security = u"allow_anonymous true\n"_s)
    {
        m_port = freePort();
        // As root, mosquitto would become its own user and not read the
        // test's key.
        const QString user = ::geteuid() == 0 ? u"user root\n"_s : QString();
        writeFile(m_dir.filePath(u"mosquitto.conf"_s),
                  QStringLiteral("%1listener %2 127.0.0.1\n%3persistence false\n")
                      .arg(user)
                      .arg(m_port)
                      .arg(security)
                      .toUtf8());
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        start();
    }
    ~Broker() { stop(); }

    // A restart forgets every retained message: persistence is off.
    void stop()
    {
        m_process.terminate();
        m_process.waitForFinished(kWaitMs);
        m_ready = false;
    }
    // Gone without a word: no will is published, no client told.
    void kill()
    {
        m_process.kill();
        m_process.waitForFinished(kWaitMs);
        m_ready = false;
    }
    void start()
    {
        m_process.start(QString::fromUtf8(MOSQUITTO_BROKER),
                        {u"-c"_s, m_dir.filePath(u"mosquitto.conf"_s)});
        QDeadlineTimer deadline(kWaitMs);
        while (!deadline.hasExpired() && m_process.state() != QProcess::NotRunning) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, quint16(m_port));
            if (probe.waitForConnected(200)) {
                m_ready = true;
                return;
            }
            QThread::msleep(50);
        }
    }
    bool isReady() const { return m_ready; }
    int port() const { return m_port; }
    QByteArray output() { return m_process.readAll(); }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
    bool m_ready = false;
};

// Until the retained message on `topic` holds `text`, as anyone or with
// `login` (which names the host); false on the time limit.
inline bool waitForRetained(int port, const QString &topic, const QByteArray &text,
                            const QStringList &login = {})
{
    QDeadlineTimer deadline(kWaitMs);
    while (!deadline.hasExpired()) {
        QProcess sub;
        sub.start(QString::fromUtf8(MOSQUITTO_SUB),
                  (login.isEmpty() ? QStringList{u"-h"_s, u"127.0.0.1"_s} : login) +
                      QStringList{u"-p"_s, QString::number(port), u"-t"_s, topic, u"-C"_s, u"1"_s,
                                  u"-W"_s, u"1"_s, u"--retained-only"_s});
        if (sub.waitForFinished(kWaitMs) && sub.readAllStandardOutput().contains(text))
            return true;
        QThread::msleep(50);
    }
    return false;
}

class GatewayProcess : public QProcess
{
public:
    // Writes the configuration and starts the program on it.
    // `broker`: more lines of the [broker] section.
    GatewayProcess(int brokerPort, const QString &buses, const QString &broker = QString())
    {
        setProcessChannelMode(QProcess::ForwardedOutputChannel);
        const QString conf = m_dir.filePath(u"gateway.conf"_s);
        // A key is given once: the gateway refuses a file that gives one twice.
        const QString host = broker.startsWith(u"host="_s) || broker.contains(u"\nhost="_s)
                                 ? QString()
                                 : u"host=127.0.0.1\n"_s;
        writeFile(conf, QStringLiteral("[broker]\n%1port=%2\n%3\n%4")
                            .arg(host)
                            .arg(brokerPort)
                            .arg(broker, buses)
                            .toUtf8());
        start(QString::fromUtf8(MOTOR485_GATEWAY_PATH), {u"--config"_s, conf});
    }
    ~GatewayProcess() override
    {
        if (state() != QProcess::NotRunning) {
            ::kill(pid_t(processId()), SIGKILL);
            waitForFinished(kWaitMs);
        }
    }
    QString errors() { return QString::fromUtf8(readAllStandardError()); }

private:
    QTemporaryDir m_dir;
};

// Runs `program` to its end; false when it failed.
inline bool run(const QString &program, const QStringList &args, const QString &dir)
{
    QProcess process;
    process.setWorkingDirectory(dir);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, args);
    return process.waitForFinished(kWaitMs) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// A CA of the test's own, a server certificate it signs for "localhost",
// a CA that signed nothing, the broker's password file (users gateway,
// operator and viewer) and its ACL: the viewer may only read.
struct Secrets
{
    QTemporaryDir dir;
    bool ok = false;
    QString path(const QString &name) const { return dir.filePath(name); }

    Secrets()
    {
        const QString openssl = QString::fromUtf8(MOTOR485_OPENSSL);
        const QString d = dir.path();
        writeFile(path(u"ext"_s), "subjectAltName=DNS:localhost\n");
        writeFile(path(u"acl"_s), "user gateway\ntopic readwrite motor485/#\n"
                                  "topic readwrite homeassistant/#\n"
                                  "user operator\ntopic readwrite motor485/#\n"
                                  "user viewer\ntopic read motor485/#\n");
        writeFile(path(u"gateway.password"_s), "gwpass\n");
        const QString mosquittoPasswd = QString::fromUtf8(MOSQUITTO_PASSWD);
        ok = run(openssl,
                 {u"req"_s, u"-x509"_s, u"-newkey"_s, u"rsa:2048"_s, u"-nodes"_s, u"-keyout"_s,
                  u"ca.key"_s, u"-out"_s, u"ca.crt"_s, u"-days"_s, u"2"_s, u"-subj"_s,
                  u"/CN=motor485 test CA"_s},
                 d) &&
             run(openssl,
                 {u"req"_s, u"-x509"_s, u"-newkey"_s, u"rsa:2048"_s, u"-nodes"_s, u"-keyout"_s,
                  u"other.key"_s, u"-out"_s, u"other.crt"_s, u"-days"_s, u"2"_s, u"-subj"_s,
                  u"/CN=another CA"_s},
                 d) &&
             run(openssl,
                 {u"req"_s, u"-newkey"_s, u"rsa:2048"_s, u"-nodes"_s, u"-keyout"_s, u"server.key"_s,
                  u"-out"_s, u"server.csr"_s, u"-subj"_s, u"/CN=localhost"_s},
                 d) &&
             run(openssl,
                 {u"x509"_s, u"-req"_s, u"-in"_s, u"server.csr"_s, u"-CA"_s, u"ca.crt"_s,
                  u"-CAkey"_s, u"ca.key"_s, u"-CAcreateserial"_s, u"-out"_s, u"server.crt"_s,
                  u"-days"_s, u"2"_s, u"-extfile"_s, u"ext"_s},
                 d) &&
             run(mosquittoPasswd, {u"-c"_s, u"-b"_s, u"passwd"_s, u"gateway"_s, u"gwpass"_s}, d) &&
             run(mosquittoPasswd, {u"-b"_s, u"passwd"_s, u"operator"_s, u"oppass"_s}, d) &&
             run(mosquittoPasswd, {u"-b"_s, u"passwd"_s, u"viewer"_s, u"vpass"_s}, d) &&
             ::chmod(QFile::encodeName(path(u"gateway.password"_s)).constData(), 0600) == 0;
    }

    QString brokerSecurity() const
    {
        return QStringLiteral("cafile %1\ncertfile %2\nkeyfile %3\nallow_anonymous false\n"
                              "password_file %4\nacl_file %5\n")
            .arg(path(u"ca.crt"_s), path(u"server.crt"_s), path(u"server.key"_s), path(u"passwd"_s),
                 path(u"acl"_s));
    }
    // The [broker] lines of a gateway that trusts `ca`.
    QString gatewayLogin(const QString &ca) const
    {
        return QStringLiteral("ca=%1\nuser=gateway\npassword-file=%2\n")
            .arg(path(ca), path(u"gateway.password"_s));
    }
    QStringList client(const QString &user, const QString &password) const
    {
        return {u"-h"_s, u"localhost"_s, u"--cafile"_s, path(u"ca.crt"_s),
                u"-u"_s, user,           u"-P"_s,       password};
    }
};

} // namespace gateway_fixture
