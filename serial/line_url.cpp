/*
 * Turns a serial server's address into a LineUrl, tells why one was refused, and strips secrets
 * from text before it is shown. parse() leans on QUrl and answers only yes or no; failureOf() runs
 * it first and, on a refusal, takes the text apart by hand to find the faulty part.
 * withoutPassword() tries both this parse() and MqttUrl's, since it serves either kind of address,
 * and failureOf() passes the text through it before filling in a failure.
 */
#include "serial/line_url.h"

#include "serial/mqtt_url.h"

#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

namespace {

// The files of a TLS address's query into `line`; false for anything else in it.
bool takeFiles(const QUrl &url, LineUrl &line)
{
    // The field itself records whether a key was seen, which works because an empty value is
    // refused: ca=a&ca=b fails on the second item.
    const QUrlQuery query(url);
    for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded)) {
        QString *file = key == u"ca"     ? &line.caFile
                        : key == u"cert" ? &line.certFile
                        : key == u"key"  ? &line.keyFile
                                         : nullptr;
        if (!file || !file->isEmpty() || value.isEmpty())
            return false;
        *file = value;
    }
    return line.certFile.isEmpty() == line.keyFile.isEmpty();
}

} // namespace

std::optional<LineUrl> LineUrl::parse(const QString &text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    // QUrl gives -1 for an absent port, so one test refuses both a missing port and port 0. It
    // rejects ports above 65535 as invalid, so the cast to quint16 below loses nothing.
    if (!url.isValid() || url.host().isEmpty() || url.port() < 1 || !url.userInfo().isEmpty() ||
        url.hasFragment() || !(url.path().isEmpty() || url.path() == u"/"))
        return std::nullopt;
    LineUrl line;
    const QString scheme = url.scheme().toLower();
    if (scheme == u"rfc2217" || scheme == u"rfc2217+tls")
        line.kind = Kind::Rfc2217;
    else if (scheme == u"tcp" || scheme == u"tcp+tls")
        line.kind = Kind::RawTcp;
    else
        return std::nullopt;
    line.tls = scheme.endsWith(u"+tls");
    if (url.hasQuery() && !(line.tls && takeFiles(url, line)))
        return std::nullopt;
    line.host = url.host();
    line.port = quint16(url.port());
    return line;
}

QString LineUrl::server() const
{
    // QUrl::host() gives an IPv6 address without its brackets; they are put back so the port stays
    // distinguishable: ::1 and 4000 give [::1]:4000.
    const QString shownHost = host.contains(u':') ? u'[' + host + u']' : host;
    return shownHost + u':' + QString::number(port);
}

namespace {

using Part = LineFailure::UrlPart;

// Must name the same schemes, in lower case, as parse() accepts: one missing here would be
// reported as the faulty part whenever anything else in its address is wrong.
const QStringList &schemes()
{
    static const QStringList names{QStringLiteral("rfc2217"), QStringLiteral("tcp"),
                                   QStringLiteral("rfc2217+tls"), QStringLiteral("tcp+tls")};
    return names;
}

// A query item's name that says its value is a secret. password-file= names
// a file, which may be shown.
bool isSecretName(const QString &name)
{
    // Decoded first, so that p%61ss counts as pass. The exception for password-file has to come
    // before the substring tests, which would match it.
    const QString key = QUrl::fromPercentEncoding(name.toUtf8()).trimmed().toLower();
    if (key == u"password-file")
        return false;
    return key.contains(u"pass") || key.contains(u"secret") || key.contains(u"token") ||
           key == u"pw" || key == u"pwd";
}

// `query` (without its '?') with the values of secret items left out.
QString withoutSecretItems(const QString &query)
{
    QStringList items = query.split(u'&');
    // The name and its '=' stay: ca=x&token=abc becomes ca=x&token=. An item without '=' is kept
    // whole.
    for (QString &item : items)
        if (const qsizetype equals = item.indexOf(u'=');
            equals >= 0 && isSecretName(item.left(equals)))
            item.truncate(equals + 1);
    return items.join(u'&');
}

// Gives text.size() when none is found, so callers can hand the result to left() and mid() without
// a check.
qsizetype firstOf(const QString &text, const QString &chars, qsizetype from = 0)
{
    for (qsizetype i = from; i < text.size(); ++i)
        if (chars.contains(text[i]))
            return i;
    return text.size();
}

} // namespace

QString withoutPassword(const QString &line)
{
    // What parses holds no password: both forms refuse one.
    if (LineUrl::parse(line) || MqttUrl::parse(line))
        return line;
    const qsizetype separator = line.indexOf(QLatin1String("://"));
    const QString trimmed = line.trimmed();
    if (separator < 0 && (trimmed.startsWith(u'/') || trimmed.startsWith(u'\\')))
        return line; // a device path
    const qsizetype start = separator < 0 ? 0 : separator + 3;
    QString rest = line.mid(start);
    // The user part ends at the last '@' of the authority. A password that
    // holds '/', '?' or '#' ends the authority early, so without an '@'
    // there the last '@' anywhere ends it: rather too much left out than a
    // secret shown.
    qsizetype at = rest.left(firstOf(rest, QStringLiteral("/?#"))).lastIndexOf(u'@');
    if (at < 0)
        at = rest.lastIndexOf(u'@');
    qsizetype afterUser = 0;
    if (at >= 0) {
        // With bob:pw@h:1, at is 6 and colon 3; three characters go, leaving bob@h:1, and at moves
        // to 3 so that it still points at the '@'.
        const qsizetype colon = rest.left(at).indexOf(u':');
        if (colon >= 0) {
            rest.remove(colon, at - colon);
            at = colon;
        }
        afterUser = at + 1;
    }
    if (separator >= 0) {
        const qsizetype question = rest.indexOf(u'?', afterUser);
        if (question >= 0) {
            const qsizetype end = firstOf(rest, QStringLiteral("#"), question);
            rest = rest.left(question + 1) +
                   withoutSecretItems(rest.mid(question + 1, end - question - 1)) + rest.mid(end);
        }
    }
    return line.left(start) + rest;
}

LineFailure LineUrl::failureOf(const QString &text)
{
    if (parse(text))
        return {};
    const QString trimmed = text.trimmed();
    // Made from the trimmed text, so the comparison below differs only when something was left
    // out. Past it, shown equals what the operator wrote, and details can be cut from it.
    const QString shown = withoutPassword(trimmed);
    LineFailure failure = LineFailure::of(LineFailure::Kind::BadUrl, withoutPassword(text));
    const auto bad = [&failure](Part part, const QString &detail = {}) {
        failure.urlPart = part;
        failure.detail = detail;
        return failure;
    };
    if (shown != trimmed)
        return bad(Part::Password);

    const qsizetype separator = shown.indexOf(QLatin1String("://"));
    if (separator <= 0)
        return bad(Part::Whole);
    const QString scheme = shown.left(separator);
    if (!schemes().contains(scheme.toLower()))
        return bad(Part::Scheme, scheme);
    const bool tls = scheme.endsWith(QLatin1String("+tls"), Qt::CaseInsensitive);
    const QString rest = shown.mid(separator + 3);

    const qsizetype authorityEnd = firstOf(rest, QStringLiteral("/?#"));
    const QString authority = rest.left(authorityEnd);
    if (const qsizetype at = authority.lastIndexOf(u'@'); at >= 0)
        return bad(Part::UserInfo, authority.left(at));
    QString host = authority;
    QString port;
    bool hasPort = false;
    if (authority.startsWith(u'[')) {
        const qsizetype close = authority.indexOf(u']');
        if (close < 0)
            return bad(Part::Host, authority);
        host = authority.left(close + 1);
        const QString after = authority.mid(close + 1);
        if (!after.isEmpty() && !after.startsWith(u':'))
            return bad(Part::Host, authority);
        hasPort = after.startsWith(u':');
        port = after.mid(1);
    } else if (const qsizetype colon = authority.lastIndexOf(u':'); colon >= 0) {
        host = authority.left(colon);
        port = authority.mid(colon + 1);
        hasPort = true;
    }
    if (host.isEmpty())
        return bad(Part::Host);
    // The host is tried alone with a port known to be good, so a refusal by QUrl can only concern
    // the host.
    const QUrl hostOnly(QStringLiteral("tcp://%1:1").arg(host), QUrl::StrictMode);
    if (!hostOnly.isValid() || hostOnly.host().isEmpty())
        return bad(Part::Host, host);
    if (!hasPort || port.isEmpty())
        return bad(Part::Port);
    bool number = false;
    const int value = port.toInt(&number);
    // toInt() accepts a sign, so the first character is checked too: +80 would otherwise pass as
    // 80.
    if (!number || value < 1 || value > 65535 || !port.front().isDigit())
        return bad(Part::Port, port);

    const qsizetype pathEnd = firstOf(rest, QStringLiteral("?#"), authorityEnd);
    const QString path = rest.mid(authorityEnd, pathEnd - authorityEnd);
    if (!path.isEmpty() && path != u"/")
        return bad(Part::Path, path);
    // Looked for before the query is examined, so that from here on the query runs to the end of
    // the text.
    const qsizetype hash = rest.indexOf(u'#', pathEnd);
    if (hash >= 0)
        return bad(Part::Fragment, rest.mid(hash + 1));
    if (pathEnd < rest.size()) {
        const QString query = rest.mid(pathEnd + 1);
        if (!tls)
            return bad(Part::PlainQuery, query);
        QStringList given;
        for (const QString &item : query.split(u'&')) {
            const qsizetype equals = item.indexOf(u'=');
            // Names are compared decoded, as in takeFiles(), so c%61 counts as ca and is found as
            // a duplicate of it.
            const QString name = QUrl::fromPercentEncoding(item.left(equals).toUtf8());
            if (equals < 0 || item.size() == equals + 1 ||
                !(name == u"ca" || name == u"cert" || name == u"key"))
                return bad(Part::QueryItem, item);
            if (given.contains(name))
                return bad(Part::QueryTwice, name);
            given << name;
        }
        if (given.contains(QStringLiteral("cert")) != given.contains(QStringLiteral("key")))
            return bad(Part::CertWithoutKey, given.contains(QStringLiteral("cert"))
                                                 ? QStringLiteral("cert")
                                                 : QStringLiteral("key"));
    }
    // Reached when parse() refuses a text whose parts all passed the checks above.
    return bad(Part::Whole);
}
