// The gateway's configuration file: an INI file read with QSettings. Every
// key is checked here, before anything is opened, and a bad file is refused
// as a whole with one line per fault, each naming its key and why.
//
//   [broker]  host, port, ca, cert, key, user, password-file, base, discovery
//   [<bus>]   line, queue, poll, timeout, retries, traffic,
//             motor.<name>=<six hex digits>
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

constexpr int kDefaultQueue = 64;
constexpr int kMaxQueue = 100'000;
constexpr int kMaxPollMs = 3'600'000;

struct MotorConfig
{
    QString name;
    QString address; // six uppercase hex digits, A3 first
};

struct BusConfig
{
    QString name;              // the section's name: the bus's topic level
    QString line;              // a port number, a device path or a serial server's URL
    int queue = kDefaultQueue; // commands that may wait behind the running one
    int pollMs = 0;            // between read-positions of each motor; 0 none
    int timeoutMs = 500;       // as motor485ctl's --timeout and --retries
    int retries = 2;
    bool traffic = false; // the bus's traffic log on "<base>/<bus>/traffic"
    QList<MotorConfig> motors;

    // The configured motor of that name, or of that address (six hex digits,
    // any case); nullptr when the bus has none.
    const MotorConfig *motor(const QString &nameOrAddress) const;
};

struct BrokerConfig
{
    QString host = QStringLiteral("127.0.0.1");
    int port = 1883;
    QString ca, cert, key; // TLS when ca is set
    QString user;
    QString password; // read from password-file, never from the command line
    QString base = QStringLiteral("motor485");
    bool discovery = true;
};

struct GatewayConfig
{
    BrokerConfig broker;
    QList<BusConfig> buses;
    const BusConfig *bus(const QString &name) const;
};

struct ReadConfig
{
    GatewayConfig config;
    // "[section] key: why", or why the whole file is refused; the caller
    // names the file. Empty when the file is good.
    QStringList errors;
};

ReadConfig readGatewayConfig(const QString &path);

// Why a password file is refused, or empty when it may be used: it must be a
// regular file that no one but its owner may read.
QString passwordFileFault(const QString &path);
