// A serial line behind a serial server on the network (ser2net, a hardware
// device server): rfc2217:// negotiates the line settings with the server,
// tcp:// sends raw bytes to a port set up on the server's side; either may
// run inside TLS (+tls), the server's certificate checked as a browser does.
#pragma once

#include "serial/line_url.h"
#include "serial/serial_line.h"
#include "serial/telnet_client.h"

#include <QElapsedTimer>
#include <QTimer>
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
    // unanswered where its port has no modem lines: kSettleRoundTrips times
    // what the connection took to set up, at least kLeastSettleMs and at most
    // kSettleMs. ser2net on the same machine answers within a millisecond;
    // the start runs on the window's thread, so its wait is kept short.
    static constexpr int kLeastSettleMs = 30;
    static constexpr int kSettleRoundTrips = 4;
    static constexpr int kSettleMs = 200;
    // A raw server that closes within kSettleMs of the start, after a wait
    // cut shorter than that, is still taken as turning us away: the line is
    // lost with the reason a failed start would have given (in use, no
    // device, a client certificate refused), not as a dropped connection.
    static constexpr int kTurnAwayBytes = 512;

    // A server that goes dark without closing (its power cut, its cable
    // pulled) must be found in seconds, as an operator waits for a motor,
    // not after the system's two hours of keep-alive or the quarter of an
    // hour that TCP retransmits unacknowledged data.
    //
    // Idle: a keep-alive probe once the server has sent nothing for
    // kKeepAliveIdleS, then every kKeepAliveIntervalS; the kernel gives the
    // connection up kUnacknowledgedMs after the last thing it heard (or
    // after kKeepAliveProbes unanswered probes where TCP_USER_TIMEOUT does
    // not rule keep-alive), so an idle line fails 3 to 6 s after its server
    // went dark. Probes cost one empty segment every few seconds.
    static constexpr int kKeepAliveIdleS = 3;
    static constexpr int kKeepAliveIntervalS = 1;
    static constexpr int kKeepAliveProbes = 3;
    // Written bytes the server has not acknowledged for this long fail the
    // connection (TCP_USER_TIMEOUT; it also rules the keep-alive above).
    // Four retransmissions fit in it on a LAN: a lost segment or two on a
    // busy network does not end the line.
    static constexpr int kUnacknowledgedMs = 6000;
    // A server whose kernel still acknowledges while the server itself has
    // stopped (hung, stopped with SIGSTOP) passes both checks above. Over
    // RFC 2217 it is asked: once a frame has gone out and nothing at all has
    // come for kQuietBeforeProbeMs (a motor answers in tens of ms, so this is
    // a missing motor or a silent server), the line asks the server for its
    // baud rate, which it must answer; nothing within kProbeAnswerMs and the
    // line fails, 5 s after the frame. A raw TCP server has nothing it must
    // answer: stopped, it cannot be told from a bus whose motor does not
    // answer, and only the checks above apply.
    static constexpr int kQuietBeforeProbeMs = 2000;
    static constexpr int kProbeAnswerMs = 3000;
    // What we send waits in the socket only while the kernel has no room
    // for it, and the kernel holds far more than a bus carries in hours: a
    // server that leaves it full does not read. A write waits for it at most
    // kStalledWriteMs on the caller's thread (the window's), and no more than
    // kMostUnsentBytes ever wait; past either the line fails.
    static constexpr int kStalledWriteMs = 500;
    static constexpr qint64 kMostUnsentBytes = 4096;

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
    void failOpenLine(const LineFailure &failure);
    bool hasRoomFor(qint64 bytes);
    LineFailure optionStorm() const;
    bool failClosed();
    LineFailure turnedAway(const QByteArray &said) const;
    bool connectTo(const LineUrl &url, const QDeadlineTimer &deadline);
    void watchForSilence();
    bool prepareTls(const QDeadlineTimer &deadline);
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
    void onQuietAfterWrite();
    void onProbeUnanswered();

#if QT_CONFIG(ssl)
    QSslSocket m_socket;
    QList<QSslError> m_sslErrors; // of the last handshake
#else
    QTcpSocket m_socket;
#endif
    LineUrl m_url;
    bool m_heardServer = false; // any byte since connecting (inside TLS: since the handshake)
    int m_settleMs = kSettleMs; // for this connection, from its setup time
    QElapsedTimer m_sinceOpen;
    QByteArray m_saidAtStart; // a raw server's first bytes after the start
    TelnetClient m_telnet;
    QByteArray m_received; // data not yet read
    LineFailure m_failure;
    bool m_open = false;
    bool m_failing = false; // open, and the link is about to be told it failed
    QTimer m_quietAfterWrite; // RFC 2217: a frame went out, nothing has come since
    QTimer m_probeAnswer;     // the server was asked and has not answered yet
};
