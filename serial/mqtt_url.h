// A bus behind motor485-gateway, as the operator writes it:
//   mqtt://[USER@]HOST[:PORT]/BUS     port 1883 unless given
//   mqtts://[USER@]HOST[:PORT]/BUS    the same inside TLS, port 8883 unless
//                                     given; the broker's certificate is
//                                     checked against the system's CAs and HOST
// with a query of
//   ?base=TOPIC          the gateway's base topic (motor485 unless given)
//   &password-file=PATH  USER's password, the file's first line; never in
//                        the address itself or on a command line
//   &ca=PATH             (mqtts) trust only the CAs in this PEM file
//   &cert=PATH&key=PATH  (mqtts) the client's certificate and its key
#pragma once

#include <QString>
#include <optional>

struct MqttUrl
{
    bool tls = false;
    QString user;
    QString host;
    quint16 port = 0;
    QString bus;
    QString base = QStringLiteral("motor485");
    QString passwordFile;
    QString caFile;
    QString certFile; // with keyFile, or both empty
    QString keyFile;

    // Whether `text` names a bus behind a gateway rather than a serial server.
    static bool isMqtt(const QString &text);
    // nullopt for anything but the forms above: a password in the address, a
    // bus that cannot be a topic level, a TLS file without mqtts, a file or
    // key given twice, a certificate without its key, a password file without
    // a user, a base with wildcards.
    static std::optional<MqttUrl> parse(const QString &text);

    // HOST:PORT, for the operator's messages.
    QString broker() const;
    // "<base>/<rest>".
    QString topic(const QString &rest) const { return base + u'/' + rest; }
};
