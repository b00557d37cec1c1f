// A serial server's address as the operator writes it:
//   rfc2217://HOST:PORT   Telnet with the COM port option (RFC 2217)
//   tcp://HOST:PORT       raw bytes; the server's port is set on its side
// HOST is a name, an IPv4 address or an IPv6 address in brackets.
#pragma once

#include <QString>
#include <optional>

struct LineUrl
{
    enum class Kind { Rfc2217, RawTcp };

    Kind kind = Kind::RawTcp;
    QString host;
    quint16 port = 0;

    // Whether `text` is meant as a URL rather than a device path.
    static bool looksLikeUrl(const QString &text) { return text.contains(QLatin1String("://")); }
    // nullopt for anything but the two forms above with a port of 1..65535.
    static std::optional<LineUrl> parse(const QString &text);

    // HOST:PORT, for the operator's messages.
    QString server() const;
};
