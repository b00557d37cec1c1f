#include "serial/line_url.h"

#include <QUrl>

std::optional<LineUrl> LineUrl::parse(const QString &text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.port() < 1 || !url.userInfo().isEmpty() ||
        url.hasQuery() || url.hasFragment() || !(url.path().isEmpty() || url.path() == u"/"))
        return std::nullopt;
    LineUrl line;
    const QString scheme = url.scheme().toLower();
    if (scheme == u"rfc2217")
        line.kind = Kind::Rfc2217;
    else if (scheme == u"tcp")
        line.kind = Kind::RawTcp;
    else
        return std::nullopt;
    line.host = url.host();
    line.port = quint16(url.port());
    return line;
}

QString LineUrl::server() const
{
    const QString shownHost = host.contains(u':') ? u'[' + host + u']' : host;
    return shownHost + u':' + QString::number(port);
}
