// Test fixtures for the serial link: a pseudo-terminal whose master side plays
// the device, and a port folder (MOTOR485_PORT_DIR) of comN links to slaves.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QLockFile>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

class PseudoTerminal
{
public:
    PseudoTerminal()
    {
        // Not inherited by the programs a test starts: closeMaster() must
        // take the device away from them too.
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) {
            closeMaster();
            return;
        }
        m_slavePath = QString::fromLocal8Bit(::ptsname(m_master));
        freeStaleLock();
    }
    ~PseudoTerminal() { closeMaster(); }
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    bool isValid() const { return m_master >= 0; }
    int master() const { return m_master; }
    QString slavePath() const { return m_slavePath; }

    // The device sends: the bytes arrive at the slave, where the link reads them.
    bool send(const QByteArray &bytes)
    {
        return ::write(m_master, bytes.constData(), size_t(bytes.size())) == bytes.size();
    }

    // What the link has written so far, without waiting.
    QByteArray takeReceived()
    {
        QByteArray all;
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::read(m_master, chunk, sizeof chunk);
            if (got <= 0)
                break;
            all.append(chunk, got);
        }
        return all;
    }

    // Waits up to `limitMs` for `count` bytes; returns what arrived.
    QByteArray takeReceived(int count, int limitMs = 2000)
    {
        QByteArray all;
        const QDeadlineTimer deadline(limitMs);
        while (all.size() < count && !deadline.hasExpired()) {
            pollfd ready{m_master, POLLIN, 0};
            ::poll(&ready, 1, 20);
            all += takeReceived();
        }
        return all;
    }

    // The slave's line settings: on Linux a pseudo-terminal master reports them.
    termios slaveSettings() const
    {
        termios settings{};
        ::tcgetattr(m_master, &settings);
        return settings;
    }

    // The device goes away: reads on the slave now fail with EIO.
    void closeMaster()
    {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }

private:
    // Numbers of pseudo-terminals are reused at once. A program killed while
    // it held an earlier one of this number (the tests SIGKILL programs) left
    // its lock file behind; root takes a dead holder's lock over, but a start
    // as another user cannot remove root's file from the sticky lock folder
    // and would find this fresh device in use. QLockFile removes only a lock
    // whose holder is gone.
    void freeStaleLock() const
    {
        QString name = m_slavePath.mid(5);
        name.replace(u'/', u'_');
        for (const char *folder : {"/var/lock", "/run/lock"}) {
            QLockFile lock(QString::fromLatin1(folder) + QStringLiteral("/LCK..") + name);
            if (lock.tryLock(0))
                lock.unlock();
        }
    }


    int m_master = -1;
    QString m_slavePath;
};

// MOTOR485_PORT_DIR for the fixture's lifetime.
class PortFolder
{
public:
    PortFolder() { qputenv("MOTOR485_PORT_DIR", m_dir.path().toLocal8Bit()); }
    ~PortFolder() { qunsetenv("MOTOR485_PORT_DIR"); }
    PortFolder(const PortFolder &) = delete;
    PortFolder &operator=(const PortFolder &) = delete;

    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QString entry(int number) const { return m_dir.filePath(QStringLiteral("com%1").arg(number)); }

    // comN -> target, replacing an older link.
    bool link(int number, const QString &target) const
    {
        QFile::remove(entry(number));
        return QFile::link(target, entry(number));
    }

private:
    QTemporaryDir m_dir;
};
