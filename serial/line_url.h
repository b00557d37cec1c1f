// A serial server's address as the operator writes it:
//   rfc2217://HOST:PORT       Telnet with the COM port option (RFC 2217)
//   tcp://HOST:PORT           raw bytes; the server's port is set on its side
//   rfc2217+tls://HOST:PORT   the same inside TLS; the server's certificate is
//   tcp+tls://HOST:PORT       checked against the system's CAs and HOST
// HOST is a name, an IPv4 address or an IPv6 address in brackets. A TLS
// address may name its files in the query, as database clients do:
//   ?ca=PATH          trust only the CAs in this PEM file
//   &cert=PATH&key=PATH  the client's certificate and its unencrypted key
#pragma once

#include "serial/line_failure.h"

#include <QString>
#include <optional>

struct LineUrl
{
    enum class Kind { Rfc2217, RawTcp };

    Kind kind = Kind::RawTcp;
    bool tls = false;
    QString host;
    quint16 port = 0;
    QString caFile;   // empty: the system's CAs
    QString certFile; // with keyFile, or both empty
    QString keyFile;

    // Whether `text` is meant as a URL rather than a device path.
    static bool looksLikeUrl(const QString &text) { return text.contains(QLatin1String("://")); }
    // nullopt for anything but the forms above with a port of 1..65535; a
    // query only on a TLS address, with each file at most once and a
    // certificate only with its key.
    static std::optional<LineUrl> parse(const QString &text);
    // Why `text` does not parse: a BadUrl failure naming the first faulty
    // part (never a password); None when it parses.
    static LineFailure failureOf(const QString &text);

    // HOST:PORT, for the operator's messages.
    QString server() const;
};

// A line (a device path, a serial server's or a gateway bus's address) as it
// may be shown: a password written into it, in the user part or in a query
// item, is left out, never repeated on a screen, in a log or in JSON. Works
// on any text, also one that is no valid URL (a bad port, a password holding
// '/', '@' or '?').
QString withoutPassword(const QString &line);
