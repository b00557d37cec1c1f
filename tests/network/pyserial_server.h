// pyserial's RFC 2217 server as the tests' second serial server beside
// ser2net: pyserial_rfc2217_server.py, a few lines around
// serial.rfc2217.PortManager, in front of one device on 127.0.0.1.
#pragma once

#include <QDeadlineTimer>
#include <QProcess>
#include <QString>

class PyserialServer
{
public:
    // Debian's interpreter: python3-serial installs pyserial for it alone.
    static QString python() { return QStringLiteral("/usr/bin/python3"); }

    static bool available()
    {
        QProcess check;
        check.start(python(), {QStringLiteral("-c"), QStringLiteral("import serial.rfc2217")});
        return check.waitForFinished(10000) && check.exitStatus() == QProcess::NormalExit &&
               check.exitCode() == 0;
    }

    explicit PyserialServer(const QString &device) : m_device(device) {}
    ~PyserialServer() { stop(); }
    PyserialServer(const PyserialServer &) = delete;
    PyserialServer &operator=(const PyserialServer &) = delete;

    quint16 port() const { return m_port; }
    QString url() const { return QStringLiteral("rfc2217://127.0.0.1:%1").arg(m_port); }

    // Starts it and waits until it listens: it prints its port then.
    bool start()
    {
        m_process.start(python(), {QStringLiteral(MOTOR485_PYSERIAL_SERVER), m_device});
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && m_process.state() != QProcess::NotRunning) {
            if (m_process.canReadLine()) {
                bool ok = false;
                m_port = m_process.readLine().trimmed().toUShort(&ok);
                return ok && m_port != 0;
            }
            m_process.waitForReadyRead(100);
        }
        return false;
    }

    void stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill(); // it has nothing to tidy up
            m_process.waitForFinished(5000);
        }
    }

    QString output() { return QString::fromLocal8Bit(m_process.readAllStandardError()); }

private:
    QString m_device;
    quint16 m_port = 0;
    QProcess m_process;
};
