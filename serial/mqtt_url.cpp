/*
 * Parses the address of a bus behind an MQTT broker. parse() lets QUrl split the text, checks
 * scheme, host and bus itself, and hands a query to takeQuery(), which depends on the tls and user
 * fields already being set. The result is a complete MqttUrl or nothing.
 */
#include "serial/mqtt_url.h"

#include <QUrl>
#include <QUrlQuery>

namespace {

constexpr quint16 kMqttPort = 1883;
constexpr quint16 kMqttTlsPort = 8883;
constexpr int kMaxBusChars = 64;

// As the gateway names its buses: letters, digits, '-' and '_'.
bool isBusName(const QString &name)
{
    if (name.isEmpty() || name.size() > kMaxBusChars)
        return false;
    // isLetterOrNumber() also accepts letters outside ASCII, hence the limit of 128.
    for (const QChar c : name)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'-' && c != u'_')
            return false;
    return true;
}

bool isBase(const QString &base)
{
    // '+' and '#' are MQTT wildcards, and a slash at either end or doubled would make an empty
    // topic level: plant/line1 passes, /plant does not.
    return !base.isEmpty() && !base.startsWith(u'/') && !base.endsWith(u'/') &&
           !base.contains(u'+') && !base.contains(u'#') && !base.contains(QLatin1String("//"));
}

bool takeQuery(const QUrl &url, MqttUrl &line)
{
    // base needs a flag because it starts with a default; the file fields start empty, so being
    // non-empty marks them as given.
    bool baseSeen = false;
    for (const auto &[key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        if (value.isEmpty())
            return false;
        if (key == u"base") {
            if (baseSeen || !isBase(value))
                return false;
            baseSeen = true;
            line.base = value;
            continue;
        }
        QString *file = key == u"password-file"      ? &line.passwordFile
                        : key == u"ca" && line.tls   ? &line.caFile
                        : key == u"cert" && line.tls ? &line.certFile
                        : key == u"key" && line.tls  ? &line.keyFile
                                                     : nullptr;
        if (!file || !file->isEmpty())
            return false;
        *file = value;
    }
    return line.certFile.isEmpty() == line.keyFile.isEmpty() &&
           (line.passwordFile.isEmpty() || !line.user.isEmpty());
}

} // namespace

bool MqttUrl::isMqtt(const QString &text)
{
    const QString t = text.trimmed();
    return t.startsWith(QLatin1String("mqtt://"), Qt::CaseInsensitive) ||
           t.startsWith(QLatin1String("mqtts://"), Qt::CaseInsensitive);
}

std::optional<MqttUrl> MqttUrl::parse(const QString &text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != u"mqtt" && scheme != u"mqtts") || url.host().isEmpty() ||
        url.hasFragment() || !url.password().isEmpty())
        return std::nullopt;
    MqttUrl line;
    line.tls = scheme == u"mqtts";
    line.user = url.userName();
    const QString path = url.path();
    // mid(1) drops the leading slash; isBusName() refuses a further one, so /a/b fails.
    if (!path.startsWith(u'/') || !isBusName(path.mid(1)))
        return std::nullopt;
    line.bus = path.mid(1);
    if (url.hasQuery() && !takeQuery(url, line))
        return std::nullopt;
    line.host = url.host();
    // An absent port takes the scheme's default, while an explicit 0 is refused below.
    const int port = url.port(line.tls ? kMqttTlsPort : kMqttPort);
    if (port < 1)
        return std::nullopt;
    line.port = quint16(port);
    return line;
}

QString MqttUrl::broker() const
{
    const QString shownHost = host.contains(u':') ? u'[' + host + u']' : host;
    return shownHost + u':' + QString::number(port);
}
