/*
 * Reads a serial server's address into a LineUrl, or gives nullopt at the first thing that does
 * not fit. The scheme picks the kind and TLS, and only then is the query read, since it is allowed
 * on a TLS address alone.
 */
#include "serial/line_url.h"

#include <QUrl>
#include <QUrlQuery>

namespace {

// The files of a TLS address's query into `line`; false for anything else in it.
bool takeFiles(const QUrl &url, LineUrl &line)
{
    const QUrlQuery query(url);
    for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded)) {
        QString *file = key == u"ca"     ? &line.caFile
                        : key == u"cert" ? &line.certFile
                        : key == u"key"  ? &line.keyFile
                                         : nullptr;
        // A file already filled means its key came twice; that test works because an empty value
        // is refused here too.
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
    // port() is -1 when the address names none, so this refuses both a missing port and port 0.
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
    // An IPv6 host is kept without brackets: "::1" and port 4000 give "[::1]:4000".
    const QString shownHost = host.contains(u':') ? u'[' + host + u']' : host;
    return shownHost + u':' + QString::number(port);
}
