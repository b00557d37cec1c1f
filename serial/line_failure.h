// Why a line did not open or went away: one kind, where it happened and what
// more the kind tells. Rendered once for the window (the operator's Chinese
// texts) and once in English for motor485ctl and logs read by scripts; a
// program decides by the kind, never by the text.
#pragma once

#include "serial/line_settings.h"

#include <QString>

struct LineFailure
{
    enum class Kind {
        None,
        NoDevice,         // the port number names no device
        DeviceMissing,    // `where`, or the first name a link leads to, is not there
        NoPermission,     // `user` may not use `where`; `group` may (empty: only `owner`)
        InUse,            // another program holds `where`: `holderPid` (0: not known), `detail` its name
                          // (a serial server's device: what the server said)
        NotSerialPort,    // `where` is a file, a folder, /dev/null, ...
        OpenFailed,       // `where` did not open: `detail`, or `windowsError`
        SettingsRefused,  // `where` opened but took no line settings: `windowsError`
        DeviceLost,       // an open `where` went away (pulled out, its driver gone)
        BadUrl,           // `where` is no serial server's address
        NoNetworkLines,   // the module of lines to serial servers (`where`) did not load: `detail`
        HostNotFound,     // `where` is the host from here on
        LookupTimeout,
        ConnectionRefused, // `where` is the server's HOST:PORT from here on
        ConnectTimeout,
        NetworkError,     // `detail`: the network's words
        ServerClosed,     // closed before it served; `detail`: its first words, if any
        ServerInUse,      // another client holds the server's port
        ServerNoDevice,   // the device behind the server does not open; `detail`: its words
        NoNegotiation,    // RFC 2217 never completed
        NotComPortServer, // refuses RFC 2217's COM-PORT-OPTION
        BinaryRefused,    // will not pass bytes unchanged (Telnet BINARY)
        SettingRefused,   // applied `applied` for `setting` where `asked` was asked
        ConnectionLost,   // an open connection to the server went away
        ServerSilent,     // an open connection's server stopped answering, without closing it
        TlsFileMissing,   // the URL's `tlsFile` `where` is not there
        TlsFileUnreadable, // `where` cannot be read, or holds no PEM certificate or unencrypted key
        KeyReadableByOthers, // the key file `where` may be read by its group or others: `detail` its mode
        UntrustedCertificate, // `where` is the server's HOST:PORT again; `detail`: why the check failed
        NameMismatch,     // the server's certificate names `detail`, not the host of `where`
        ClientCertificateMissing, // the server turned us away without a client certificate
        ClientCertificateRefused, // the server turned our certificate (`detail`, its file) away
        TlsNotSpoken,     // the server does not answer in TLS
        TlsHandshakeStalled, // the server said nothing more in the TLS handshake until the start's limit
        ClientKeyMismatch, // the key `where` is not the one of the client certificate `detail`
        OptionStorm,      // the server kept changing Telnet options past any answer we owe
        ServerNotReading, // the server left what we sent unread until the socket was full
        // A bus behind a gateway on an MQTT broker (mqtt://): `where` is the
        // broker's HOST:PORT, `detail` what more there is to tell.
        BrokerUnreachable, // no connection to the broker, or it went: `detail` why
        NotAuthorised,     // the broker refused the login or a topic: `detail` its words
        BusUnknown,        // the gateway serves no bus `detail`
        BusOffline,        // the bus (`bus`) is offline: `detail` the gateway's reason
        GatewayOffline,    // no gateway on the base `detail` is online (its last will)
        GatewayRefused,    // the gateway of bus `bus` refused a frame: `detail` its words
    };

    // Which of a line's files a TlsFile... or KeyReadableByOthers failure is
    // about: a TLS file, or the password file of a broker's user.
    enum class TlsFile { Ca, Certificate, Key, Password };
    // Why a TlsFileUnreadable file was not taken.
    enum class FileProblem {
        Content,    // read, but no PEM certificate or unencrypted key in it
        NotRegular, // a FIFO, a device, a folder: never read
        TooLarge,   // more than kLongestTlsFile bytes
        TooSlow,    // not read within the start's limit
        OpenError,  // the system's words in `detail`
    };
    static constexpr qint64 kLongestTlsFile = 1024 * 1024;

    // Which part of a serial server's address a BadUrl failure is about;
    // `detail` shows that part (never a password). Whole: no part singled out.
    enum class UrlPart {
        Whole,
        Scheme,
        Password,   // a password in the user part or in a query item
        UserInfo,   // a user: `detail`
        Host,       // `detail` empty: no host
        Port,       // `detail` empty: no port
        Path,
        Fragment,
        PlainQuery, // a query on an address without TLS
        QueryItem,  // an item that is none of the files, or names no file
        QueryTwice, // the item `detail` given twice
        CertWithoutKey,
    };

    Kind kind = Kind::None;
    QString where;
    QString detail;
    qint64 holderPid = 0;
    unsigned long windowsError = 0;
    QString user;
    QString group;
    QString owner;
    LineSetting setting = LineSetting::BaudRate;
    QString asked;
    QString applied;
    TlsFile tlsFile = TlsFile::Ca;
    FileProblem fileProblem = FileProblem::Content;
    QString bus; // BusOffline, GatewayRefused: the bus's name
    UrlPart urlPart = UrlPart::Whole;

    bool isFailure() const { return kind != Kind::None; }

    static LineFailure of(Kind kind, const QString &where = {}, const QString &detail = {})
    {
        LineFailure failure;
        failure.kind = kind;
        failure.where = where;
        failure.detail = detail;
        return failure;
    }
};

// A stable name for scripts: "no-device", "in-use", "server-in-use", ...;
// empty for None.
QString failureName(LineFailure::Kind kind);
// The window's text, in Chinese: the status line's tooltip and the traffic log.
QString windowText(const LineFailure &failure);
// The same in English: motor485ctl's output.
QString englishText(const LineFailure &failure);
