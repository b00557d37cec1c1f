// A test's own small PKI, made with the openssl tool in a temporary folder: a
// CA, a server certificate for 127.0.0.1 and localhost, one for another
// name, some whose names a browser checks strictly, a client certificate from the CA, a stranger's from another CA and
// one from the CA for a name ser2net does not list; the folder ser2net's
// clientauth looks clients up in. Keys are 0600.
#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

// Runs the openssl tool step by step in a temporary folder to build keys, certificates and a
// client lookup folder. make() chains selfSigned(), issued() and allowCa(); these go through
// run(), which works inside m_dir, so relative names on the command line and the absolute paths
// from path() meet in the same files. The first step that fails stores its reason through failed()
// and stops the chain. Call make() before using cert(), key() or authDir(), which only compose
// paths and do not check that a file exists. The folder is deleted with the object, so keep it
// alive as long as anything reads the files.
class TlsFiles
{
public:
    // The CN of the client certificates: ser2net looks for auth/<CN>/.
    static constexpr const char *kClientName = "motor485";

    static bool available()
    {
        return !QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty();
    }

    // Makes every file; false with error() saying which step failed.
    bool make()
    {
        // QTemporaryDir reports a failed creation only through isValid(), so this comes before
        // anything is written.
        if (!m_dir.isValid())
            return failed(QStringLiteral("no temporary folder"));
        // Order matters: issued() signs with the .crt and .key of its CA, so both CAs come first.
        // "client" and "stranger" share a CN and differ only in their signer, while "unlisted" has
        // the right signer but a CN without a folder under auth/. The && chain stops at the first
        // failure, so error() names that step.
        return selfSigned(QStringLiteral("ca"), QStringLiteral("motor485 test CA")) &&
               selfSigned(QStringLiteral("other-ca"), QStringLiteral("another CA")) &&
               issued(QStringLiteral("server"), QStringLiteral("ca"), QStringLiteral("localhost"),
                      QStringLiteral("DNS:localhost,IP:127.0.0.1")) &&
               issued(QStringLiteral("elsewhere"), QStringLiteral("ca"),
                      QStringLiteral("bus-a.example"), QStringLiteral("DNS:bus-a.example")) &&
               issued(QStringLiteral("client"), QStringLiteral("ca"), QLatin1String(kClientName)) &&
               issued(QStringLiteral("stranger"), QStringLiteral("other-ca"),
                      QLatin1String(kClientName)) &&
               issued(QStringLiteral("unlisted"), QStringLiteral("ca"), QStringLiteral("nobody")) &&
               // Certificates a browser would refuse for localhost or 127.0.0.1,
               // and one it takes for localhost.
               issued(QStringLiteral("cn-localhost"), QStringLiteral("ca"),
                      QStringLiteral("localhost"), QStringLiteral("DNS:other.example")) &&
               issued(QStringLiteral("cn-address"), QStringLiteral("ca"),
                      QStringLiteral("127.0.0.1")) &&
               issued(QStringLiteral("wildcard"), QStringLiteral("ca"), QStringLiteral("localhost"),
                      QStringLiteral("DNS:*.localhost")) &&
               issued(QStringLiteral("address-as-name"), QStringLiteral("ca"),
                      QStringLiteral("localhost"), QStringLiteral("DNS:127.0.0.1")) &&
               issued(QStringLiteral("address-only"), QStringLiteral("ca"),
                      QStringLiteral("localhost"), QStringLiteral("IP:127.0.0.1")) &&
               issued(QStringLiteral("upper-case"), QStringLiteral("ca"), QStringLiteral("nobody"),
                      QStringLiteral("DNS:LocalHost")) &&
               allowCa();
    }

    QString folder() const { return m_dir.path(); }
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString cert(const QString &name) const { return path(name + QStringLiteral(".crt")); }
    QString key(const QString &name) const { return path(name + QStringLiteral(".key")); }
    QString authDir() const { return path(QStringLiteral("auth")); }
    QString error() const { return m_error; }

private:
    // Returns false so that callers can record the reason and leave in one statement, also at the
    // end of an || expression.
    bool failed(const QString &why)
    {
        m_error = why;
        return false;
    }

    bool run(const QStringList &args)
    {
        QProcess openssl;
        openssl.setWorkingDirectory(m_dir.path());
        // Merged so that readAll() in the error text also holds what openssl prints on stderr.
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"), args);
        // waitForFinished() is false both when openssl could not start and when it still runs
        // after 30 seconds. The exit code means something only after a normal exit, so the crash
        // check precedes it.
        if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit ||
            openssl.exitCode() != 0)
            return failed(QStringLiteral("openssl %1: %2")
                              .arg(args.join(u' '), QString::fromLocal8Bit(openssl.readAll())));
        return true;
    }

    bool privateKey(const QString &name)
    {
        return QFile::setPermissions(key(name), QFile::ReadOwner | QFile::WriteOwner) ||
               failed(QStringLiteral("chmod 600 %1").arg(key(name)));
    }

    // Arguments for a fresh P-256 key, written to <name>.key in the working directory. -nodes
    // leaves the key unencrypted; otherwise openssl would want a passphrase.
    static QStringList newKey(const QString &name)
    {
        return {QStringLiteral("-newkey"),    QStringLiteral("ec"),
                QStringLiteral("-pkeyopt"),   QStringLiteral("ec_paramgen_curve:prime256v1"),
                QStringLiteral("-nodes"),     QStringLiteral("-keyout"),
                name + QStringLiteral(".key")};
    }

    bool selfSigned(const QString &name, const QString &commonName)
    {
        return run(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + newKey(name) +
                   QStringList{QStringLiteral("-out"), name + QStringLiteral(".crt"),
                               QStringLiteral("-days"), QStringLiteral("2"),
                               QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName}) &&
               privateKey(name);
    }

    // Makes a key and a signing request, then has the CA sign it. For "elsewhere" this leaves
    // elsewhere.ext, .key, .csr and .crt. With empty altNames no extension file is passed, so the
    // name stands only in the CN, as "cn-address" needs.
    bool issued(const QString &name, const QString &ca, const QString &commonName,
                const QString &altNames = {})
    {
        // -CAcreateserial lets openssl create the CA's serial number file when there is none yet.
        QStringList sign{QStringLiteral("x509"),
                         QStringLiteral("-req"),
                         QStringLiteral("-in"),
                         name + QStringLiteral(".csr"),
                         QStringLiteral("-CA"),
                         ca + QStringLiteral(".crt"),
                         QStringLiteral("-CAkey"),
                         ca + QStringLiteral(".key"),
                         QStringLiteral("-CAcreateserial"),
                         QStringLiteral("-out"),
                         name + QStringLiteral(".crt"),
                         QStringLiteral("-days"),
                         QStringLiteral("2")};
        // The alternative names go in at signing, through a file with one line such as
        // subjectAltName=DNS:localhost,IP:127.0.0.1.
        if (!altNames.isEmpty()) {
            QFile extensions(path(name + QStringLiteral(".ext")));
            if (!extensions.open(QIODevice::WriteOnly))
                return failed(extensions.fileName());
            extensions.write(QStringLiteral("subjectAltName=%1\n").arg(altNames).toUtf8());
            // Closing flushes the buffered line to disk before openssl, a separate process, reads
            // it.
            extensions.close();
            sign << QStringLiteral("-extfile") << extensions.fileName();
        }
        // The request has to exist before run(sign), which reads <name>.csr.
        return run(QStringList{QStringLiteral("req")} + newKey(name) +
                   QStringList{QStringLiteral("-out"), name + QStringLiteral(".csr"),
                               QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName}) &&
               privateKey(name) && run(sign);
    }

    // auth/<CN>/allowed_certs/ holds the CA, under its hash (openssl rehash).
    bool allowCa()
    {
        const QString allowed =
            QStringLiteral("auth/%1/allowed_certs").arg(QLatin1String(kClientName));
        // QFile::copy() does not overwrite, so a second make() on the same object fails here. Only
        // "ca" is copied, which leaves the signer of "stranger" out.
        if (!QDir(m_dir.path()).mkpath(allowed) ||
            !QFile::copy(cert(QStringLiteral("ca")), path(allowed + QStringLiteral("/ca.crt"))))
            return failed(allowed);
        // Runs after the copy, since rehash makes links only for certificates already in the
        // folder.
        return run({QStringLiteral("rehash"), allowed});
    }

    QTemporaryDir m_dir;
    // Empty until a step fails; success does not clear it.
    QString m_error;
};
