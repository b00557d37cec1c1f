// What the gateway's tests and the tests of its clients share: Debian's
// mosquitto started on 127.0.0.1 on a free port with a configuration of the
// test's own, and motor485-gateway on a configuration the test writes. The
// test's target names the programs in MOSQUITTO_BROKER and
// MOTOR485_GATEWAY_PATH.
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


class GatewayProcess : public QProcess
{
public:
    // Writes the configuration and starts the program on it.
    // `broker`: more lines of the [broker] section.
    GatewayProcess(int brokerPort, const QString &buses, const QString &broker = QString())
    {
        setProcessChannelMode(QProcess::ForwardedOutputChannel);
        const QString conf = m_dir.filePath(u"gateway.conf"_s);
        writeFile(conf, QStringLiteral("[broker]\nhost=127.0.0.1\nport=%1\n%2\n%3")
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


} // namespace gateway_fixture
