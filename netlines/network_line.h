// A serial line behind a serial server on the network (ser2net, a hardware
// device server): rfc2217:// negotiates the line settings with the server,
// tcp:// sends raw bytes to a port set up on the server's side; either may
// run inside TLS (+tls), the server's certificate checked as a browser does.
#pragma once

#include "serial/line_url.h"
#include "serial/serial_line.h"
#include "serial/telnet_client.h"

#include <QtNetwork/qtnetworkglobal.h>
#if QT_CONFIG(ssl)
#include <QSslError>
#include <QSslSocket>
#else
#include <QTcpSocket>
#endif

class NetworkLine : public SerialLine
{
public:
    // How long a raw server has after connecting to show it will not serve
    // us (ser2net closes at once while another client holds its port), and
    // how long an RFC 2217 server has to answer RTS on, which ser2net leaves
    // unanswered where its port has no modem lines.
    static constexpr int kSettleMs = 200;

    explicit NetworkLine(QObject *parent = nullptr);

    bool open(const QString &device, const LineSettings &settings,
              const QDeadlineTimer &deadline) override;
    void close() override;
    bool isOpen() const override { return m_open; }
    LineFailure failure() const override { return m_failure; }
    qint64 queuedOutput() override;
    // Drops what has arrived here; never the server's own buffers, and never
    // what the socket has queued: a socket takes nothing back.
    bool discard(bool output) override;
    bool put(std::uint8_t byte, const QDeadlineTimer &deadline) override;
    bool awaitOutput(const QDeadlineTimer &deadline) override;
    QByteArray read() override;

private:
    bool fail(const LineFailure &failure);
    bool failClosed();
    bool connectTo(const LineUrl &url, const QDeadlineTimer &deadline);
    bool prepareTls();
    bool encrypt(const QDeadlineTimer &deadline);
    LineFailure handshakeFailure() const;
    LineFailure clientCertificateTurnedAway() const;
    bool negotiate(const LineSettings &line, const QDeadlineTimer &deadline);
    bool checkAnswer(const TelnetClient::ComPortAnswer &answer, const QByteArray &asked);
    bool settle(const QDeadlineTimer &deadline);
    bool send(const QByteArray &bytes, const QDeadlineTimer &deadline);
    bool binaryRefused() const;
    void takeArrived();
    void keep(const QByteArray &data);
    void onReadyRead();
    void onDisconnected();

#if QT_CONFIG(ssl)
    QSslSocket m_socket;
    QList<QSslError> m_sslErrors; // of the last handshake
#else
    QTcpSocket m_socket;
#endif
    LineUrl m_url;
    bool m_heardServer = false; // any byte since connecting (inside TLS: since the handshake)
    TelnetClient m_telnet;
    QByteArray m_received; // data not yet read
    LineFailure m_failure;
    bool m_open = false;
};
