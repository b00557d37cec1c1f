// Debian's ser2net as the test's serial server: started on 127.0.0.1 from a
// YAML file of its own, in front of one device, never the system service.
#pragma once

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/types.h>

class Ser2netServer
{
public:
    enum class Mode { Rfc2217, Raw };

    static QString program()
    {
        QString found = QStandardPaths::findExecutable(QStringLiteral("ser2net"));
        if (found.isEmpty())
            found = QStandardPaths::findExecutable(QStringLiteral("ser2net"),
                                                   {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
        return found;
    }

    // A port nobody listens on at this moment.
    static quint16 freePort()
    {
        QTcpServer probe;
        return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
    }

    // `settings` as ser2net writes them (9600n81); over RFC 2217 the client
    // sets its own. `port` 0 takes a free one.
    Ser2netServer(Mode mode, const QString &device, const QString &settings = QStringLiteral("9600n81"),
                  quint16 port = 0)
        : m_mode(mode), m_device(device), m_settings(settings), m_port(port ? port : freePort())
    {
    }
    ~Ser2netServer() { stop(); }
    Ser2netServer(const Ser2netServer &) = delete;
    Ser2netServer &operator=(const Ser2netServer &) = delete;

    quint16 port() const { return m_port; }
    QString url() const
    {
        return QStringLiteral("%1%2://127.0.0.1:%3")
            .arg(m_mode == Mode::Rfc2217 ? QStringLiteral("rfc2217") : QStringLiteral("tcp"),
                 m_tlsCert.isEmpty() ? QString() : QStringLiteral("+tls"))
            .arg(m_port);
    }

    // Serve the port inside TLS (before start()). With `authDir` ser2net asks
    // for a client certificate and takes one whose CN names a folder there
    // holding, in allowed_certs/, the certificate or its CA.
    void serveTls(const QString &key, const QString &cert, const QString &authDir = {})
    {
        m_tlsKey = key;
        m_tlsCert = cert;
        m_authDir = authDir;
    }

    // A second accepter in front of the same device (before start()), as
    // the README's set-up serves one adapter both ways; returns its port.
    quint16 alsoServe(Mode mode)
    {
        m_secondMode = mode;
        m_secondPort = freePort();
        return m_secondPort;
    }
    QString secondUrl() const
    {
        return QStringLiteral("%1://127.0.0.1:%2")
            .arg(m_secondMode == Mode::Rfc2217 ? QStringLiteral("rfc2217") : QStringLiteral("tcp"))
            .arg(m_secondPort);
    }

    // Starts it and waits until it listens.
    bool start()
    {
        const QString yaml = m_dir.filePath(QStringLiteral("ser2net.yaml"));
        QFile file(yaml);
        if (!m_dir.isValid() || !file.open(QIODevice::WriteOnly))
            return false;
        QString accepter = m_mode == Mode::Rfc2217 ? QStringLiteral("telnet(rfc2217),tcp")
                                                   : QStringLiteral("tcp");
        QString options = QStringLiteral("      kickolduser: false\n");
        if (!m_tlsCert.isEmpty()) {
            accepter.insert(accepter.size() - 3,
                            QStringLiteral("ssl(key=%1,cert=%2%3),")
                                .arg(m_tlsKey, m_tlsCert,
                                     m_authDir.isEmpty() ? QString() : QStringLiteral(",clientauth")));
            if (!m_authDir.isEmpty())
                options += QStringLiteral("      authdir: %1\n").arg(m_authDir);
        }
        file.write(QStringLiteral("connection: &bus\n"
                                  "    accepter: %1,127.0.0.1,%2\n"
                                  "    connector: serialdev,%3,%4,local\n"
                                  "    options:\n"
                                  "%5")
                       .arg(accepter)
                       .arg(m_port)
                       .arg(m_device, m_settings, options)
                       .toUtf8());
        if (m_secondPort != 0)
            file.write(QStringLiteral("connection: &second\n"
                                      "    accepter: %1,127.0.0.1,%2\n"
                                      "    connector: serialdev,%3,%4,local\n"
                                      "    options:\n"
                                      "      kickolduser: false\n")
                           .arg(m_secondMode == Mode::Rfc2217
                                    ? QStringLiteral("telnet(rfc2217),tcp")
                                    : QStringLiteral("tcp"))
                           .arg(m_secondPort)
                           .arg(m_device, m_settings)
                           .toUtf8());
        file.close();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(program(), {QStringLiteral("-n"), QStringLiteral("-d"), QStringLiteral("-c"),
                                    yaml, QStringLiteral("-P"),
                                    m_dir.filePath(QStringLiteral("ser2net.pid"))});
        if (!m_process.waitForStarted(5000))
            return false;
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
            if (listening())
                return true;
            QTest::qWait(20);
        }
        return false;
    }

    // SIGKILL: the server vanishes without a word, as a crash or a power cut.
    void kill()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // SIGSTOP and SIGCONT: a server that is there (the kernel takes the
    // connection and the bytes) but does not run, as on a loaded machine.
    void suspend() { ::kill(pid_t(m_process.processId()), SIGSTOP); }
    void resume() { ::kill(pid_t(m_process.processId()), SIGCONT); }

    void stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                kill();
        }
    }

    QString output() { return QString::fromLocal8Bit(m_process.readAll()); }

private:
    // Whether 127.0.0.1:port is in LISTEN state, from the kernel's table: a
    // connection to find out would make ser2net open the device.
    bool listening() const
    {
        return listening(m_port) && (m_secondPort == 0 || listening(m_secondPort));
    }
    static bool listening(quint16 port)
    {
        QFile table(QStringLiteral("/proc/net/tcp"));
        if (!table.open(QIODevice::ReadOnly))
            return false;
        const QByteArray local =
            QStringLiteral("0100007F:%1").arg(port, 4, 16, QLatin1Char('0')).toUpper().toLatin1();
        for (const QByteArray &line : table.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 3 && fields[1] == local && fields[3] == "0A")
                return true;
        }
        return false;
    }

    Mode m_mode;
    QString m_device;
    QString m_settings;
    quint16 m_port;
    QString m_tlsKey;
    QString m_tlsCert;
    QString m_authDir;
    Mode m_secondMode = Mode::Raw;
    quint16 m_secondPort = 0;
    QTemporaryDir m_dir;
    QProcess m_process;
};
