#include "netlines/network_line.h"

#include "netlines/secret_file.h"

#include "protocol/traffic_line.h"
#include "serial/start_failure.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QPointer>
#include <QUrl>
#if QT_CONFIG(ssl)
#include <QSslConfiguration>
#include <QSslKey>
#endif

#include <cerrno>
#include <condition_variable>
#include <optional>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

using namespace telnet;
using Kind = LineFailure::Kind;

namespace {

// The most the socket holds for us between reads.
constexpr qint64 kReadBufferBytes = 64 * 1024;

// A name lookup on a thread of its own: a resolver that does not answer must
// not hold start() beyond its limit. A lookup given up on finishes alone and
// is forgotten.
struct Lookup
{
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    QList<QHostAddress> addresses;
};

enum class LookupResult { Found, NotFound, TimedOut };

LookupResult lookUp(const QString &host, const QDeadlineTimer &deadline, QHostAddress &address)
{
    if (address.setAddress(host))
        return LookupResult::Found;
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host] {
        const QList<QHostAddress> found = QHostInfo::fromName(host).addresses();
        const std::lock_guard<std::mutex> guard(lookup->lock);
        lookup->addresses = found;
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> guard(lookup->lock);
    if (!lookup->done.wait_for(guard, std::chrono::milliseconds(remainingMs(deadline)),
                               [&] { return lookup->finished; }))
        return LookupResult::TimedOut;
    if (lookup->addresses.isEmpty())
        return LookupResult::NotFound;
    address = lookup->addresses.first();
    for (const QHostAddress &candidate : lookup->addresses) {
        if (candidate.protocol() == QAbstractSocket::IPv4Protocol) {
            address = candidate; // what serial servers listen on most often
            break;
        }
    }
    return LookupResult::Found;
}

QByteArray bigEndian32(quint32 value)
{
    QByteArray bytes(4, '\0');
    for (int i = 3; i >= 0; --i, value >>= 8)
        bytes[i] = char(value & 0xff);
    return bytes;
}

// The settings as RFC 2217 commands, in the order it gives them.
struct Setting
{
    std::uint8_t command;
    QByteArray value;
    LineSetting which;
    // ser2net gives no answer to RTS on where its port has no modem lines (a
    // pseudo-terminal); a local pseudo-terminal is opened the same way.
    bool mayGoUnanswered = false;
};

std::vector<Setting> comPortSettings(const LineSettings &line)
{
    const auto byte = [](int value) { return QByteArray(1, char(value)); };
    return {
        {kSetBaudRate, bigEndian32(quint32(line.baudRate)), LineSetting::BaudRate},
        {kSetDataSize, byte(line.dataBits), LineSetting::DataBits},
        {kSetParity, byte(line.parity ? kParityEven : kParityNone), LineSetting::Parity},
        {kSetStopSize, byte(line.stopBits == 2 ? kStopSizeTwo : kStopSizeOne), LineSetting::StopBits},
        {kSetControl, byte(line.flowControl ? kControlHardwareFlow : kControlNoFlow),
         LineSetting::FlowControl},
        {kSetControl, byte(line.rts ? kControlRtsOn : kControlRtsOff), LineSetting::Rts, true},
    };
}

QString shownValue(std::uint8_t command, const QByteArray &value)
{
    if (command == kSetBaudRate && value.size() == 4) {
        quint32 rate = 0;
        for (const char byte : value)
            rate = (rate << 8) | std::uint8_t(byte);
        return QString::number(rate);
    }
    return hexText(value);
}

#if QT_CONFIG(ssl)
using TlsFile = LineFailure::TlsFile;

LineFailure tlsFileFailure(Kind kind, const QString &path, TlsFile file)
{
    LineFailure failure = LineFailure::of(kind, path);
    failure.tlsFile = file;
    return failure;
}

struct FileRead
{
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    LineFailure::FileProblem problem = LineFailure::FileProblem::Content;
    bool ok = false;
    QString error;
    QByteArray content;
};

// Reads a regular file of at most kLongestTlsFile bytes. Anything else (a
// FIFO, whose open waits for a writer; /dev/zero, which never ends) is never
// opened or read.
void readRegularFile(const QString &path, FileRead &result)
{
    using Problem = LineFailure::FileProblem;
    constexpr qint64 longest = LineFailure::kLongestTlsFile;
#ifdef Q_OS_UNIX
    // Not blocking: a FIFO put in the file's place after the check below
    // still opens at once, and fstat() tells what was opened.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        result.problem = Problem::OpenError;
        result.error = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    struct stat info = {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        result.problem = Problem::NotRegular;
    } else if (info.st_size > longest) {
        result.problem = Problem::TooLarge;
    } else {
        QByteArray content(longest + 1, Qt::Uninitialized);
        qint64 got = 0;
        for (;;) {
            const ssize_t n = ::read(fd, content.data() + got, std::size_t(content.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                result.problem = Problem::OpenError;
                result.error = QString::fromLocal8Bit(std::strerror(errno));
                break;
            }
            got += n;
            if (n == 0 || got > longest)
                break;
        }
        if (got > longest) {
            result.problem = Problem::TooLarge; // it grew while we read it
        } else if (result.error.isEmpty()) {
            content.truncate(got);
            result.content = content;
            result.ok = true;
        }
    }
    ::close(fd);
#else
    const QFileInfo info(path);
    if (!info.isFile()) {
        result.problem = Problem::NotRegular;
        return;
    }
    if (info.size() > longest) {
        result.problem = Problem::TooLarge;
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.problem = Problem::OpenError;
        result.error = file.errorString();
        return;
    }
    result.content = file.read(longest + 1);
    if (result.content.size() > longest) {
        result.problem = Problem::TooLarge;
        result.content.clear();
        return;
    }
    result.ok = true;
#endif
}

// A file the URL names, read on a thread of its own within the start's
// deadline (a file on a network share that hangs must not hold the window);
// false with `failure` set when it is not there or is not taken. A read
// given up on finishes alone and is forgotten.
bool readTlsFile(const QString &path, TlsFile role, const QDeadlineTimer &deadline,
                 QByteArray &content, LineFailure &failure)
{
    QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) {
        failure = tlsFileFailure(Kind::TlsFileMissing, path, role);
        return false;
    }
    auto read = std::make_shared<FileRead>();
    std::thread([read, path] {
        FileRead result;
        readRegularFile(path, result);
        const std::lock_guard<std::mutex> guard(read->lock);
        read->problem = result.problem;
        read->ok = result.ok;
        read->error = result.error;
        read->content = result.content;
        read->finished = true;
        read->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> guard(read->lock);
    if (!read->done.wait_for(guard, std::chrono::milliseconds(remainingMs(deadline)),
                             [&] { return read->finished; })) {
        failure = tlsFileFailure(Kind::TlsFileUnreadable, path, role);
        failure.fileProblem = LineFailure::FileProblem::TooSlow;
        return false;
    }
    if (!read->ok) {
        failure = tlsFileFailure(Kind::TlsFileUnreadable, path, role);
        failure.fileProblem = read->problem;
        failure.detail = read->error;
        return false;
    }
    content = read->content;
    return true;
}

// One DER element at `at`: its tag, where its content starts, its length.
struct DerElement
{
    std::uint8_t tag = 0;
    qsizetype content = 0;
    qsizetype length = 0;
    qsizetype end() const { return content + length; }
};

std::optional<DerElement> derElement(const QByteArray &der, qsizetype at)
{
    if (at < 0 || at + 2 > der.size())
        return {};
    DerElement element;
    element.tag = std::uint8_t(der[at]);
    qsizetype length = std::uint8_t(der[at + 1]);
    qsizetype pos = at + 2;
    if (length & 0x80) {
        const int bytes = int(length & 0x7f);
        if (bytes == 0 || bytes > 4 || pos + bytes > der.size())
            return {};
        length = 0;
        for (int i = 0; i < bytes; ++i)
            length = (length << 8) | std::uint8_t(der[pos++]);
    }
    if (length > der.size() - pos)
        return {};
    element.content = pos;
    element.length = length;
    return element;
}

// What of a public key (a SubjectPublicKeyInfo) its private key holds as
// well: an RSA key's modulus as DER, an EC key's point. Empty when the
// key's form is not known here.
QByteArray publicPart(const QByteArray &spki)
{
    const auto outer = derElement(spki, 0);
    if (!outer || outer->tag != 0x30)
        return {};
    const auto algorithm = derElement(spki, outer->content);
    if (!algorithm || algorithm->tag != 0x30)
        return {};
    const auto bits = derElement(spki, algorithm->end());
    if (!bits || bits->tag != 0x03 || bits->length < 2)
        return {};
    const QByteArray key = spki.mid(bits->content + 1, bits->length - 1);
    if (key.startsWith(char(0x30))) { // RSAPublicKey: the modulus, then the exponent
        const auto sequence = derElement(key, 0);
        const auto modulus = sequence ? derElement(key, sequence->content) : std::nullopt;
        if (!modulus || modulus->tag != 0x02)
            return {};
        return key.mid(sequence->content, modulus->end() - sequence->content);
    }
    return key;
}

// Whether `key` is the private key of `certificate`. OpenSSL itself, given a
// key that is not, says nothing until the server stops answering; a key's
// public part is in its private form (the RSA modulus, the EC point, which
// OpenSSL writes with it), so a key without it is not judged here.
bool keyFitsCertificate(const QSslKey &key, const QSslCertificate &certificate)
{
    const QByteArray ours = publicPart(certificate.publicKey().toDer());
    if (ours.size() < 32)
        return true;
    return key.toDer().contains(ours);
}

QSslKey privateKey(const QByteArray &pem)
{
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        const QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            return key;
    }
    return {};
}

// The names a certificate is for, as the operator compares them with the URL.
QString certificateNames(const QSslCertificate &certificate)
{
    QStringList names;
    const auto alternatives = certificate.subjectAlternativeNames();
    for (auto it = alternatives.cbegin(); it != alternatives.cend(); ++it) {
        if (it.key() == QSsl::DnsEntry || it.key() == QSsl::IpAddressEntry)
            names << it.value();
    }
    if (names.isEmpty()) // shown, never compared
        return QStringLiteral("%1 (its common name only, no subject alternative name)")
            .arg(certificate.subjectInfo(QSslCertificate::CommonName).join(QStringLiteral(", ")));
    return names.join(QStringLiteral(", "));
}

QString comparedName(const QString &name)
{
    QString compared = QString::fromLatin1(QUrl::toAce(name)).toLower();
    if (compared.endsWith(QLatin1Char('.')))
        compared.chop(1);
    return compared;
}

// Whether the certificate is for `host` as a browser decides it: an address
// only by an IP entry among its subject alternative names, a name only by a
// DNS entry (letter case aside); a wildcard only as the whole leftmost label,
// standing for exactly one label, under at least two more ("*.com" is no
// one's). The common name is never looked at.
bool certificateIsFor(const QSslCertificate &certificate, const QString &host)
{
    const auto names = certificate.subjectAlternativeNames();
    QHostAddress address;
    if (address.setAddress(host)) {
        for (const QString &entry : names.values(QSsl::IpAddressEntry)) {
            if (QHostAddress(entry).isEqual(address, QHostAddress::StrictConversion))
                return true;
        }
        return false;
    }
    const QString name = comparedName(host);
    if (name.isEmpty())
        return false;
    for (const QString &entry : names.values(QSsl::DnsEntry)) {
        const QString pattern = comparedName(entry);
        if (pattern.isEmpty())
            continue;
        if (!pattern.startsWith(QLatin1String("*."))) {
            if (pattern == name)
                return true;
            continue;
        }
        const QString under = pattern.mid(2);
        const qsizetype dot = name.indexOf(QLatin1Char('.'));
        if (under.contains(QLatin1Char('*')) || !under.contains(QLatin1Char('.')) || dot <= 0)
            continue;
        if (name.mid(dot + 1) == under)
            return true;
    }
    return false;
}

// What OpenSSL says when the server sent an alert about our certificate (the
// server's own certificate is judged here, and comes back as QSslErrors).
bool certificateAlert(const QString &said)
{
    static const char *const kAlerts[] = {
        "certificate required",    "bad certificate",     "unknown ca",
        "certificate unknown",     "certificate revoked", "certificate expired",
        "unsupported certificate", "access denied"};
    if (!said.contains(QLatin1String("alert"), Qt::CaseInsensitive))
        return false;
    for (const char *alert : kAlerts) {
        if (said.contains(QLatin1String(alert), Qt::CaseInsensitive))
            return true;
    }
    return false;
}
#endif

} // namespace

// The socket and the timers are children: the line moves between threads
// with them when it is opened off the window's thread.
NetworkLine::NetworkLine(QObject *parent)
    : SerialLine(parent), m_socket(this), m_quietAfterWrite(this), m_probeAnswer(this)
{
    connect(&m_socket, &QTcpSocket::readyRead, this, &NetworkLine::onReadyRead);
    connect(&m_socket, &QTcpSocket::disconnected, this, &NetworkLine::onDisconnected);
#if QT_CONFIG(ssl)
    // Told during waitForEncrypted(); unignored, they end the handshake.
    connect(&m_socket, &QSslSocket::sslErrors, this,
            [this](const QList<QSslError> &errors) { m_sslErrors = errors; });
#endif
    // What we have not taken yet stays in the kernel, and a server that sends
    // faster than we read is held back by TCP itself, not by our memory.
    m_socket.setReadBufferSize(kReadBufferBytes);
    m_quietAfterWrite.setSingleShot(true);
    m_quietAfterWrite.setInterval(kQuietBeforeProbeMs);
    connect(&m_quietAfterWrite, &QTimer::timeout, this, &NetworkLine::onQuietAfterWrite);
    m_probeAnswer.setSingleShot(true);
    m_probeAnswer.setInterval(kProbeAnswerMs);
    connect(&m_probeAnswer, &QTimer::timeout, this, &NetworkLine::onProbeUnanswered);
}

bool NetworkLine::fail(const LineFailure &failure)
{
    m_failure = failure;
    m_socket.abort();
    m_received.clear();
    return false;
}

// A fault found while the line is open, possibly inside the link's own read
// or write: the link is told from the event loop, and until then the line
// neither reads nor writes.
void NetworkLine::failOpenLine(const LineFailure &failure)
{
    if (!m_open || m_failing)
        return;
    m_failing = true;
    m_failure = failure;
    m_quietAfterWrite.stop();
    m_probeAnswer.stop();
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_open && m_failing)
                notifyFailed();
        },
        Qt::QueuedConnection);
}

LineFailure NetworkLine::optionStorm() const
{
    return LineFailure::of(Kind::OptionStorm, m_url.server(),
                           QString::number(TelnetClient::kMostOptionChanges));
}

// Whether `bytes` more may wait in the socket; a line that may not write
// them has failed.
bool NetworkLine::hasRoomFor(qint64 bytes)
{
    if (m_socket.bytesToWrite() + bytes <= kMostUnsentBytes)
        return true;
    if (m_open)
        failOpenLine(LineFailure::of(Kind::ServerNotReading, m_url.server()));
    else
        fail(LineFailure::of(Kind::ServerNotReading, m_url.server()));
    return false;
}

bool NetworkLine::open(const QString &device, const LineSettings &settings,
                       const QDeadlineTimer &deadline)
{
    close();
    m_failure = {};
    const std::optional<LineUrl> url = LineUrl::parse(device);
    if (!url)
        return fail(LineUrl::failureOf(device));
    m_url = *url;
    m_telnet = TelnetClient();
    m_heardServer = false;
    // The files are checked before anything goes on the network.
    if (m_url.tls && !prepareTls(deadline))
        return false;
    if (!connectTo(m_url, deadline))
        return false;
    if (m_url.tls && !encrypt(deadline))
        return false;
    const bool ready =
        m_url.kind == LineUrl::Kind::Rfc2217 ? negotiate(settings, deadline) : settle(deadline);
    if (!ready)
        return false;
    m_received.clear(); // whatever the line said before we were ready
    m_saidAtStart.clear();
    m_sinceOpen.start();
    m_open = true;
    return true;
}

bool NetworkLine::connectTo(const LineUrl &url, const QDeadlineTimer &deadline)
{
    QHostAddress address;
    switch (lookUp(url.host, deadline, address)) {
    case LookupResult::NotFound:
        return fail(LineFailure::of(Kind::HostNotFound, url.host));
    case LookupResult::TimedOut:
        return fail(LineFailure::of(Kind::LookupTimeout, url.host));
    case LookupResult::Found:
        break;
    }
    QElapsedTimer setUp;
    setUp.start();
    m_socket.connectToHost(address, url.port);
    if (!m_socket.waitForConnected(remainingMs(deadline))) {
        switch (m_socket.error()) {
        case QAbstractSocket::ConnectionRefusedError:
            return fail(LineFailure::of(Kind::ConnectionRefused, url.server()));
        case QAbstractSocket::SocketTimeoutError:
            return fail(LineFailure::of(Kind::ConnectTimeout, url.server()));
        case QAbstractSocket::RemoteHostClosedError:
            return fail(serverClosed(url.server(), {}));
        default:
            return fail(LineFailure::of(Kind::NetworkError, url.server(), m_socket.errorString()));
        }
    }
    m_settleMs =
        int(qBound(qint64(kLeastSettleMs), kSettleRoundTrips * setUp.elapsed(), qint64(kSettleMs)));
    // Each command byte goes out on its own: no waiting to fill a segment.
    m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    watchForSilence();
    return true;
}

// Keep-alive probes find a server that vanished without closing, and written
// bytes left unacknowledged fail the connection, both within the bounds
// given with the constants. Elsewhere than Linux the system's keep-alive
// times apply; the RFC 2217 probe works everywhere.
void NetworkLine::watchForSilence()
{
    m_socket.setSocketOption(QAbstractSocket::KeepAliveOption, 1);
#ifdef Q_OS_LINUX
    const int fd = int(m_socket.socketDescriptor());
    const auto set = [fd](int option, int value) {
        ::setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value);
    };
    set(TCP_KEEPIDLE, kKeepAliveIdleS);
    set(TCP_KEEPINTVL, kKeepAliveIntervalS);
    set(TCP_KEEPCNT, kKeepAliveProbes);
    set(TCP_USER_TIMEOUT, kUnacknowledgedMs);
#endif
}

// The CAs to trust and the client's certificate and key, as the URL names
// them. Verification stays on whatever the URL says: there is no way to
// turn it off.
bool NetworkLine::prepareTls(const QDeadlineTimer &deadline)
{
#if QT_CONFIG(ssl)
    if (!QSslSocket::supportsSsl())
        return fail(LineFailure::of(Kind::NetworkError, m_url.server(),
                                    QStringLiteral("TLS is not available: OpenSSL did not load")));
    LineFailure failure;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!m_url.caFile.isEmpty()) {
        QByteArray pem;
        if (!readTlsFile(m_url.caFile, TlsFile::Ca, deadline, pem, failure))
            return fail(failure);
        const QList<QSslCertificate> cas = QSslCertificate::fromData(pem, QSsl::Pem);
        if (cas.isEmpty())
            return fail(tlsFileFailure(Kind::TlsFileUnreadable, m_url.caFile, TlsFile::Ca));
        tls.setCaCertificates(cas); // these only, not the system's besides
    }
    if (!m_url.certFile.isEmpty()) {
        QByteArray certificatePem;
        QByteArray keyPem;
        if (!readTlsFile(m_url.certFile, TlsFile::Certificate, deadline, certificatePem,
                         failure))
            return fail(failure);
        const QList<QSslCertificate> chain = QSslCertificate::fromData(certificatePem, QSsl::Pem);
        if (chain.isEmpty())
            return fail(
                tlsFileFailure(Kind::TlsFileUnreadable, m_url.certFile, TlsFile::Certificate));
        if (const QString mode = modeOpenToOthers(m_url.keyFile); !mode.isEmpty()) {
            LineFailure open =
                tlsFileFailure(Kind::KeyReadableByOthers, m_url.keyFile, TlsFile::Key);
            open.detail = mode;
            return fail(open);
        }
        if (!readTlsFile(m_url.keyFile, TlsFile::Key, deadline, keyPem, failure))
            return fail(failure);
        const QSslKey key = privateKey(keyPem);
        if (key.isNull())
            return fail(tlsFileFailure(Kind::TlsFileUnreadable, m_url.keyFile, TlsFile::Key));
        if (!keyFitsCertificate(key, chain.first())) {
            LineFailure mismatch =
                tlsFileFailure(Kind::ClientKeyMismatch, m_url.keyFile, TlsFile::Key);
            mismatch.detail = m_url.certFile;
            return fail(mismatch);
        }
        tls.setLocalCertificateChain(chain);
        tls.setPrivateKey(key);
    }
    m_socket.setSslConfiguration(tls);
    return true;
#else
    Q_UNUSED(deadline);
    return fail(LineFailure::of(Kind::NetworkError, m_url.server(),
                                QStringLiteral("TLS is not part of this build")));
#endif
}

// The handshake on the open connection; the certificate is checked against
// the URL's host, whatever address the name was looked up to.
bool NetworkLine::encrypt(const QDeadlineTimer &deadline)
{
#if QT_CONFIG(ssl)
    m_sslErrors.clear();
    m_socket.setPeerVerifyName(m_url.host);
    m_socket.startClientEncryption();
    if (!m_socket.waitForEncrypted(remainingMs(deadline)))
        return fail(handshakeFailure());
    // Qt takes a certificate whose common name is the host, whatever its
    // alternative names say; a browser does not, nor do we.
    const QSslCertificate certificate = m_socket.peerCertificate();
    if (!certificateIsFor(certificate, m_url.host))
        return fail(LineFailure::of(Kind::NameMismatch, m_url.server(), certificateNames(certificate)));
    return true;
#else
    Q_UNUSED(deadline);
    return false;
#endif
}

LineFailure NetworkLine::handshakeFailure() const
{
#if QT_CONFIG(ssl)
    const QString server = m_url.server();
    // An untrusted certificate says nothing of its names: that comes first.
    const QSslError *mismatch = nullptr;
    for (const QSslError &error : m_sslErrors) {
        if (error.error() == QSslError::HostNameMismatch)
            mismatch = &error;
        else
            return LineFailure::of(Kind::UntrustedCertificate, server, error.errorString());
    }
    if (mismatch)
        return LineFailure::of(Kind::NameMismatch, server,
                               certificateNames(mismatch->certificate()));
    const QString said = m_socket.errorString();
    if (certificateAlert(said))
        return clientCertificateTurnedAway();
    switch (m_socket.error()) {
    case QAbstractSocket::SslHandshakeFailedError: // bytes that are no TLS: a Telnet greeting
        return LineFailure::of(Kind::TlsNotSpoken, server);
    case QAbstractSocket::SocketTimeoutError:
        // A TLS server answers our greeting at once. One that says nothing
        // until the start's limit has stopped, or is a raw port that passed
        // our greeting on to its device and waits for more: from here the
        // two cannot be told apart.
        return LineFailure::of(Kind::TlsHandshakeStalled, server);
    case QAbstractSocket::RemoteHostClosedError:
        return serverClosed(server, {});
    default:
        return LineFailure::of(Kind::NetworkError, server, said);
    }
#else
    return {};
#endif
}

// A server that checks client certificates turns a client away without a
// word: under TLS 1.3 after the handshake, which ends before the server has
// looked at our certificate.
LineFailure NetworkLine::clientCertificateTurnedAway() const
{
    if (m_url.certFile.isEmpty())
        return LineFailure::of(Kind::ClientCertificateMissing, m_url.server());
    return LineFailure::of(Kind::ClientCertificateRefused, m_url.server(), m_url.certFile);
}

// BINARY both ways and COM-PORT-OPTION, then the six settings once the server
// has agreed to the option, each answer checked against what was asked.
bool NetworkLine::negotiate(const LineSettings &line, const QDeadlineTimer &deadline)
{
    const QString server = m_url.server();
    if (!send(m_telnet.greeting(), deadline))
        return failClosed();
    const std::vector<Setting> settings = comPortSettings(line);
    bool settingsSent = false;
    std::size_t confirmed = 0;
    // Once only settings that may go unanswered are left, they get a short while.
    QDeadlineTimer lastAnswers(QDeadlineTimer::Forever);
    for (;;) {
        takeArrived();
        if (m_telnet.optionStorm())
            return fail(optionStorm());
        if (m_failure.isFailure())
            return false;
        if (m_telnet.offerRefused(kComPort))
            return fail(LineFailure::of(Kind::NotComPortServer, server));
        if (binaryRefused())
            return fail(LineFailure::of(Kind::BinaryRefused, server));
        if (!settingsSent && m_telnet.weWill(kComPort)) {
            QByteArray commands;
            for (const Setting &setting : settings)
                commands += TelnetClient::comPortCommand(setting.command, setting.value);
            if (!send(commands, deadline))
                return failClosed();
            settingsSent = true;
        }
        for (const TelnetClient::ComPortAnswer &answer : m_telnet.takeComPortAnswers()) {
            if (confirmed == settings.size())
                break;
            const Setting &setting = settings[confirmed];
            if (answer.first != setting.command + kServerOffset)
                continue; // a line or modem state notification
            if (answer.second != setting.value) {
                LineFailure refused = LineFailure::of(Kind::SettingRefused, server);
                refused.setting = setting.which;
                refused.asked = shownValue(setting.command, setting.value);
                refused.applied = shownValue(setting.command, answer.second);
                return fail(refused);
            }
            ++confirmed;
        }
        if (confirmed == settings.size())
            break;
        if (lastAnswers.isForever() && settings[confirmed].mayGoUnanswered)
            lastAnswers.setRemainingTime(m_settleMs);
        if (lastAnswers.hasExpired())
            break;
        // ser2net negotiates with a client before it turns it away.
        if (m_socket.state() != QAbstractSocket::ConnectedState)
            return failClosed();
        if (deadline.hasExpired())
            return fail(LineFailure::of(Kind::NoNegotiation, server));
        m_socket.waitForReadyRead(
            remainingMs(lastAnswers.isForever() || lastAnswers.deadline() > deadline.deadline()
                            ? deadline
                            : lastAnswers));
    }
    return true;
}

// A raw server says nothing; one that will not serve us closes at once.
bool NetworkLine::settle(const QDeadlineTimer &deadline)
{
    const QDeadlineTimer settled(qMin<qint64>(m_settleMs, remainingMs(deadline)));
    while (!settled.hasExpired() && m_socket.state() == QAbstractSocket::ConnectedState) {
        m_socket.waitForReadyRead(remainingMs(settled));
        takeArrived();
    }
    if (m_socket.state() != QAbstractSocket::ConnectedState)
        return failClosed();
    takeArrived();
    return true;
}

// The server closed before the line was ready. ser2net says why in a line
// of text first; what else came is dropped with it.
bool NetworkLine::failClosed()
{
    takeArrived();
    return fail(turnedAway(m_received));
}

LineFailure NetworkLine::turnedAway(const QByteArray &said) const
{
    if (m_url.tls && !m_heardServer)
        return clientCertificateTurnedAway();
    return serverClosed(m_url.server(), said);
}

void NetworkLine::close()
{
    m_open = false;
    m_failing = false;
    m_quietAfterWrite.stop();
    m_probeAnswer.stop();
    m_socket.abort();
    m_received.clear();
}

qint64 NetworkLine::queuedOutput()
{
    return m_open && !m_failing ? m_socket.bytesToWrite() : -1;
}

bool NetworkLine::discard(bool)
{
    if (!m_open || m_failing)
        return false;
    // What has reached this computer, and only that. A purge sent to the
    // server (RFC 2217's PURGE-DATA) is not applied in line with the data
    // around it: ser2net flushes its port when it gets round to it, and a
    // reply that came at once after our last byte was seen to go with it.
    // Its transmit buffer may also still hold our previous bytes. A server
    // opens its port for each client, so nothing stale waits there at the
    // start either.
    takeArrived();
    m_received.clear();
    return true;
}

bool NetworkLine::put(std::uint8_t byte, const QDeadlineTimer &)
{
    if (!m_open || m_failing)
        return false;
    const QByteArray data(1, char(byte));
    const bool rfc2217 = m_url.kind == LineUrl::Kind::Rfc2217;
    const QByteArray bytes = rfc2217 ? TelnetClient::escape(data) : data;
    if (!hasRoomFor(bytes.size()) || m_socket.write(bytes) != bytes.size())
        return false;
    // Counted from the first byte after the server last said anything: a
    // frame sent again and again to a missing motor does not put it off.
    if (rfc2217 && !m_quietAfterWrite.isActive() && !m_probeAnswer.isActive())
        m_quietAfterWrite.start();
    return true;
}

// The kernel takes what we write at once unless the server has left its
// buffers full; then the wait is short and the line fails.
bool NetworkLine::awaitOutput(const QDeadlineTimer &deadline)
{
    if (!m_open || m_failing)
        return false;
    const QDeadlineTimer stalled(kStalledWriteMs);
    while (m_socket.bytesToWrite() > 0) {
        if (stalled.hasExpired()) {
            failOpenLine(LineFailure::of(Kind::ServerNotReading, m_url.server()));
            return false;
        }
        if (deadline.hasExpired())
            return false;
        const QDeadlineTimer slice = qMin(stalled, deadline);
        if (!m_socket.waitForBytesWritten(remainingMs(slice)) &&
            m_socket.state() != QAbstractSocket::ConnectedState)
            return false;
    }
    return true;
}

// Written and handed to the network: the socket's send buffer is empty.
bool NetworkLine::send(const QByteArray &bytes, const QDeadlineTimer &deadline)
{
    if (!hasRoomFor(bytes.size()) || m_socket.write(bytes) != bytes.size())
        return false;
    while (m_socket.bytesToWrite() > 0) {
        if (deadline.hasExpired() || !m_socket.waitForBytesWritten(remainingMs(deadline)))
            return false;
    }
    return true;
}

QByteArray NetworkLine::read()
{
    // The socket does not say readyRead again while a slot of it runs: bytes
    // that came during a handler's nested event dispatch wait in it.
    if (m_open && !m_failing)
        takeArrived();
    QByteArray data;
    data.swap(m_received);
    return data;
}

void NetworkLine::takeArrived()
{
    if (m_failing)
        return;
    const QByteArray bytes = m_socket.readAll();
    if (bytes.isEmpty())
        return;
    m_heardServer = true;
    // Whatever it is, it comes from a server that is still there.
    m_quietAfterWrite.stop();
    m_probeAnswer.stop();
#ifdef Q_OS_LINUX
    // Acknowledge at once: a server that sends each reply in pieces and waits
    // for our acknowledgement before the next (Nagle) would otherwise wait
    // for the delayed acknowledgement, 40 ms.
    const int on = 1;
    ::setsockopt(int(m_socket.socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
    const bool raw = m_url.kind == LineUrl::Kind::RawTcp;
    keep(raw ? bytes : m_telnet.receive(bytes));
    if (raw)
        return;
    if (m_telnet.optionStorm()) {
        // Before the start, negotiate() gives the start up with this reason.
        failOpenLine(optionStorm());
        return;
    }
    const QByteArray replies = m_telnet.takeReplies();
    if (!replies.isEmpty() && hasRoomFor(replies.size()))
        m_socket.write(replies);
}

// Before the line is ready, what the server says is kept only for the reason
// it may give when it closes, which comes first: a server that floods us
// meanwhile fills no more than the socket's own buffer.
void NetworkLine::keep(const QByteArray &data)
{
    if (m_open) {
        m_received += data;
        if (m_sinceOpen.elapsed() < kSettleMs && m_saidAtStart.size() < kTurnAwayBytes)
            m_saidAtStart += data.left(kTurnAwayBytes - m_saidAtStart.size());
    }
    else if (m_received.size() < kReadBufferBytes)
        m_received += data.left(kReadBufferBytes - m_received.size());
}

// Without BINARY a Telnet server may change bytes: a CR goes as CR NUL, and
// nothing promises the eighth bit. Motor frames are binary throughout, so a
// server that will not do it either way cannot carry them.
bool NetworkLine::binaryRefused() const
{
    return m_url.kind == LineUrl::Kind::Rfc2217 &&
           (m_telnet.offerRefused(kBinary) || m_telnet.requestRefused(kBinary));
}

void NetworkLine::onReadyRead()
{
    // Taken at once, during open() too: a write into a connection the server
    // has closed makes Qt abort the socket and drop what it had read, the
    // server's parting words among them.
    takeArrived();
    if (!m_open || m_failing)
        return;
    m_telnet.takeComPortAnswers(); // answers to purges and notifications: nothing to do
    const QPointer<NetworkLine> alive(this);
    if (!m_received.isEmpty())
        notifyReadable();
    if (!alive || !m_open)
        return;
    if (binaryRefused()) { // turned off after the start
        m_failure = LineFailure::of(Kind::BinaryRefused, m_url.server());
        notifyFailed();
    }
}

// The server closed (or reset) the connection: RemoteHostClosedError. Or the
// kernel gave it up and the next read failed: SocketTimeoutError when no
// acknowledgement came within kUnacknowledgedMs or the keep-alive probes went
// unanswered, NetworkError when the network said meanwhile that the server
// cannot be reached.
void NetworkLine::onDisconnected()
{
    if (!m_open || m_failing)
        return;
    const QAbstractSocket::SocketError error = m_socket.error();
    const bool silent =
        error == QAbstractSocket::SocketTimeoutError || error == QAbstractSocket::NetworkError;
    if (silent)
        m_failure = LineFailure::of(Kind::ServerSilent, m_url.server());
    else if (m_url.kind == LineUrl::Kind::RawTcp && m_sinceOpen.elapsed() < kSettleMs &&
             (!m_saidAtStart.isEmpty() || (m_url.tls && !m_heardServer)))
        m_failure = turnedAway(m_saidAtStart);
    else
        m_failure = LineFailure::of(Kind::ConnectionLost, m_url.server());
    notifyFailed();
}

// A frame went out and nothing has come since. The server must answer a
// request for its baud rate (value 0 asks, RFC 2217), whatever its bus does.
void NetworkLine::onQuietAfterWrite()
{
    if (!m_open || m_failing)
        return;
    const QByteArray probe = TelnetClient::comPortCommand(kSetBaudRate, bigEndian32(0));
    if (!hasRoomFor(probe.size()))
        return;
    m_socket.write(probe);
    m_probeAnswer.start();
}

void NetworkLine::onProbeUnanswered()
{
    if (!m_open || m_failing)
        return;
    m_failure = LineFailure::of(Kind::ServerSilent, m_url.server());
    notifyFailed();
}
