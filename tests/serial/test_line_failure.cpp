// Each kind of line failure as the window shows it (the texts operators know,
// unchanged), as motor485ctl prints it, and by the name scripts match on.
#include "serial/line_failure.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using Kind = LineFailure::Kind;

// One data-driven test and one loop over the enum. Each row pairs a failure with its expected
// name, Chinese text and English text. Qt Test runs renderings_data() to fill the table, then
// calls renderings() once per row. namesAreDistinct() uses no table, so it also reaches kinds that
// have no row.
class TestLineFailure : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds the data function by its name: the test slot's name plus "_data". Rename one
    // of the pair without the other and renderings() runs without rows, so its QFETCH calls fail.
    void renderings_data();
    void renderings();
    void namesAreDistinct();
};

namespace {

// The rows' base builder. Both strings may stay empty, and what detail means depends on the kind:
// a system's error text, a server's message, a file path, a topic or a limit. The helpers below
// start from it and set the extra fields that their kinds render.
LineFailure at(Kind kind, const QString &where = {}, const QString &detail = {})
{
    return LineFailure::of(kind, where, detail);
}

// Two independent pieces of knowledge about who holds the device. Pid 0 and an empty program both
// mean unknown: (0, {}) prints no brackets, (42, {}) prints the pid alone, and (42, "minicom")
// prints both.
LineFailure held(qint64 pid, const QString &program)
{
    // The program's name travels in detail, the same field that carries a server's own message
    // when InUse is reported for a network address.
    LineFailure f = at(Kind::InUse, u"/dev/ttyUSB0"_s, program);
    f.holderPid = pid;
    return f;
}

// The user is fixed to "op" so that the advice can be compared word for word. An empty group
// selects the other sentence, which names the owner instead of a command to run.
LineFailure denied(const QString &group, const QString &owner)
{
    LineFailure f = at(Kind::NoPermission, u"/dev/ttyUSB0"_s);
    f.user = u"op"_s;
    f.group = group;
    f.owner = owner;
    return f;
}

// Failures that carry a system error number instead of a detail text. The doubled backslashes are
// C++ escapes: the string itself is \\.\COM3, and the expected texts are escaped in the same way.
LineFailure windows(Kind kind, unsigned long error)
{
    LineFailure f = at(kind, u"\\\\.\\COM3"_s);
    f.windowsError = error;
    return f;
}

// asked and applied are texts, not numbers, and setting chooses the words "baud rate". The
// sentence names the applied value first and the asked one second.
LineFailure refused()
{
    LineFailure f = at(Kind::SettingRefused, u"bus:2000"_s);
    f.setting = LineSetting::BaudRate;
    f.asked = u"9600"_s;
    f.applied = u"115200"_s;
    return f;
}

// urlPart chooses the reason placed between the address and the list of accepted forms, and detail
// is the offending piece quoted in it. For Password the detail stays empty, so the reason has
// nothing to repeat.
LineFailure badUrl(const QString &where, LineFailure::UrlPart part, const QString &detail)
{
    LineFailure f = at(Kind::BadUrl, where, detail);
    f.urlPart = part;
    return f;
}

// The path goes into where, and file picks the noun: CA certificate, client certificate, key or
// password file. Detail stays empty here; the rows about file modes fill it in afterwards.
LineFailure tlsFile(Kind kind, LineFailure::TlsFile file, const QString &path)
{
    LineFailure f = at(kind, path);
    f.tlsFile = file;
    return f;
}

} // namespace

// Values are streamed in the order of the columns: failure, name, window, english. The last three
// share a type, so swapping two of them still compiles and shows only as a failed comparison. Row
// names label the test output.
void TestLineFailure::renderings_data()
{
    // These column names and types are what renderings() asks for in QFETCH, so a change here
    // needs the same change there.
    QTest::addColumn<LineFailure>("failure");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("english");

    const QString dev = u"/dev/ttyUSB0"_s;
    // A default failure means no failure: its name and both texts are empty. This row is the one
    // place that expects an empty name, as namesAreDistinct() starts at NoDevice and demands a
    // name from there on.
    QTest::newRow("none") << LineFailure() << u""_s << u""_s << u""_s;
    // No address is given, and the sentence is worded so that none is missed.
    QTest::newRow("no device") << at(Kind::NoDevice) << u"no-device"_s
                               << u"没有与此编号对应的串口设备"_s
                               << u"no serial device has this port number"_s;
    QTest::newRow("device missing") << at(Kind::DeviceMissing, dev) << u"device-missing"_s
                                    << u"找不到设备 /dev/ttyUSB0"_s
                                    << u"device /dev/ttyUSB0 not found"_s;
    // Both group and owner are set, and the group wins: the advice tells op to join dialout and
    // does not mention root.
    QTest::newRow("no permission, a group helps")
        << denied(u"dialout"_s, u"root"_s) << u"no-permission"_s
        << u"没有权限使用 /dev/ttyUSB0。请把用户 op 加入 dialout 组：sudo usermod -aG dialout op，然后重新登录"_s
        << u"no permission to use /dev/ttyUSB0: add the user op to the group dialout (sudo usermod -aG dialout op), then log in again"_s;
    // With no group to join there is no command to suggest, so the text falls back to who may use
    // the device.
    QTest::newRow("no permission, only the owner")
        << denied({}, u"root"_s) << u"no-permission"_s << u"没有权限使用 /dev/ttyUSB0：只有 root 能读写它"_s
        << u"no permission to use /dev/ttyUSB0: only root may read and write it"_s;
    // A pid of 0 must not be printed as a process number, so the whole bracket disappears.
    QTest::newRow("in use, holder unknown") << held(0, {}) << u"in-use"_s
                                            << u"/dev/ttyUSB0 正被另一个程序占用"_s
                                            << u"/dev/ttyUSB0 is in use by another program"_s;
    QTest::newRow("in use, pid only") << held(42, {}) << u"in-use"_s
                                      << u"/dev/ttyUSB0 正被另一个程序占用（进程号 42）"_s
                                      << u"/dev/ttyUSB0 is in use by another program (pid 42)"_s;
    QTest::newRow("in use, program and pid")
        << held(42, u"minicom"_s) << u"in-use"_s << u"/dev/ttyUSB0 正被另一个程序占用（minicom，进程号 42）"_s
        << u"/dev/ttyUSB0 is in use by another program (minicom, pid 42)"_s;
    QTest::newRow("not a serial port") << at(Kind::NotSerialPort, u"/dev/null"_s) << u"not-serial-port"_s
                                       << u"/dev/null 不是串口设备"_s << u"/dev/null is not a serial device"_s;
    // A detail text follows a colon, while a Windows error number, as in the next row, is put in
    // brackets.
    QTest::newRow("open failed") << at(Kind::OpenFailed, dev, u"Input/output error"_s) << u"open-failed"_s
                                 << u"无法打开 /dev/ttyUSB0：Input/output error"_s
                                 << u"cannot open /dev/ttyUSB0: Input/output error"_s;
    QTest::newRow("open failed on Windows") << windows(Kind::OpenFailed, 87) << u"open-failed"_s
                                            << u"无法打开 \\\\.\\COM3（Windows 错误 87）"_s
                                            << u"cannot open \\\\.\\COM3 (Windows error 87)"_s;
    // The failure holds just the device and the error number. The words "9600 8N1" come from the
    // rendering itself, so a change of those settings there shows up here.
    QTest::newRow("settings refused") << windows(Kind::SettingsRefused, 31) << u"settings-refused"_s
                                      << u"\\\\.\\COM3 不接受 9600 8N1 的设置（Windows 错误 31）"_s
                                      << u"\\\\.\\COM3 does not take the settings 9600 8N1 (Windows error 31)"_s;
    QTest::newRow("device lost") << at(Kind::DeviceLost, dev) << u"device-lost"_s
                                 << u"串口设备 /dev/ttyUSB0 已断开"_s
                                 << u"the serial device /dev/ttyUSB0 went away"_s;
    // The tail shared by the serial-server address rows, kept once so that a new form is edited in
    // one place per language. It is appended directly to the sentence: the Chinese one opens with
    // a full-width bracket, the English one with a space and a plain bracket.
    const QString chineseForms = u"（应为 rfc2217://主机:端口、tcp://主机:端口、rfc2217+tls://主机:端口 或 "
                                 u"tcp+tls://主机:端口；+tls 地址可带 ?ca=路径&cert=路径&key=路径）"_s;
    const QString englishForms = u" (rfc2217://HOST:PORT, tcp://HOST:PORT, rfc2217+tls://HOST:PORT or "
                                 u"tcp+tls://HOST:PORT; a +tls one may end in ?ca=PATH&cert=PATH&key=PATH)"_s;
    // No urlPart is set, so the sentence goes straight from the verdict to the accepted forms,
    // without a reason.
    QTest::newRow("bad url") << at(Kind::BadUrl, u"ftp://x"_s) << u"bad-url"_s
                             << u"ftp://x 不是串口服务器的地址"_s + chineseForms
                             << u"ftp://x is not a serial server's address"_s + englishForms;
    // 99999 is above 65535, so the port is quoted as it was typed. The stated range starts at 1,
    // which rules out port 0 too.
    QTest::newRow("bad url, its port")
        << badUrl(u"tcp+tls://h:99999?ca=/x"_s, LineFailure::UrlPart::Port, u"99999"_s) << u"bad-url"_s
        << u"tcp+tls://h:99999?ca=/x 不是串口服务器的地址：端口 99999 不是 1 到 65535 之间的数字"_s + chineseForms
        << u"tcp+tls://h:99999?ca=/x is not a serial server's address: the port 99999 is not a number "
           u"from 1 to 65535"_s + englishForms;
    // The whole item, key and value, is quoted, not just the unknown key crl.
    QTest::newRow("bad url, a query item")
        << badUrl(u"tcp+tls://h:1?crl=/x"_s, LineFailure::UrlPart::QueryItem, u"crl=/x"_s) << u"bad-url"_s
        << u"tcp+tls://h:1?crl=/x 不是串口服务器的地址：查询参数 crl=/x 不是 ca=路径、cert=路径 或 key=路径"_s + chineseForms
        << u"tcp+tls://h:1?crl=/x is not a serial server's address: the query item crl=/x is none of "
           u"ca=PATH, cert=PATH and key=PATH"_s + englishForms;
    // Whatever put a password into a failure, its texts leave it out.
    QTest::newRow("bad url, a password")
        << badUrl(u"rfc2217://op:S3cret@h:99999"_s, LineFailure::UrlPart::Password, {}) << u"bad-url"_s
        << u"rfc2217://op@h:99999 不是串口服务器的地址：密码不能写在地址里"_s + chineseForms
        << u"rfc2217://op@h:99999 is not a serial server's address: a password never goes in the address"_s +
               englishForms;
    // Here where is the name of a module, not of a device or a server, and detail is the loader's
    // error text.
    QTest::newRow("no network lines")
        << at(Kind::NoNetworkLines, u"motor485-netlines"_s, u"Cannot load library"_s) << u"no-network-lines"_s
        << u"缺少串口服务器模块 motor485-netlines，无法连接串口服务器（Cannot load library）"_s
        << u"serial servers cannot be reached: the module motor485-netlines did not load (Cannot load library)"_s;
    // The two lookup failures name the host alone, since a port plays no part in resolving a name.
    // The connection failures after them give host and port.
    QTest::newRow("host not found") << at(Kind::HostNotFound, u"bus"_s) << u"host-not-found"_s
                                    << u"找不到主机 bus"_s << u"host bus not found"_s;
    QTest::newRow("lookup timeout") << at(Kind::LookupTimeout, u"bus"_s) << u"lookup-timeout"_s
                                    << u"查找主机 bus 超时"_s << u"looking up host bus timed out"_s;
    QTest::newRow("refused") << at(Kind::ConnectionRefused, u"bus:2000"_s) << u"connection-refused"_s
                             << u"串口服务器 bus:2000 拒绝连接（服务没有运行？）"_s
                             << u"serial server bus:2000 refused the connection (is it running?)"_s;
    QTest::newRow("connect timeout") << at(Kind::ConnectTimeout, u"bus:2000"_s) << u"connect-timeout"_s
                                     << u"连接串口服务器 bus:2000 超时"_s
                                     << u"connecting to serial server bus:2000 timed out"_s;
    QTest::newRow("network error") << at(Kind::NetworkError, u"bus:2000"_s, u"Network unreachable"_s)
                                   << u"network-error"_s << u"无法连接串口服务器 bus:2000：Network unreachable"_s
                                   << u"cannot reach serial server bus:2000: Network unreachable"_s;
    // This row and the next differ in detail alone: a server that said nothing gets no empty
    // brackets, one that gave a reason has it quoted.
    QTest::newRow("server closed, said nothing")
        << at(Kind::ServerClosed, u"bus:2000"_s) << u"server-closed"_s
        << u"串口服务器 bus:2000 没有开始服务就断开了连接"_s
        << u"serial server bus:2000 closed the connection before serving"_s;
    QTest::newRow("server closed, said why")
        << at(Kind::ServerClosed, u"bus:2000"_s, u"Too many connections"_s) << u"server-closed"_s
        << u"串口服务器 bus:2000 没有开始服务就断开了连接（Too many connections）"_s
        << u"serial server bus:2000 closed the connection before serving (Too many connections)"_s;
    QTest::newRow("server in use") << at(Kind::ServerInUse, u"bus:2000"_s) << u"server-in-use"_s
                                   << u"串口服务器 bus:2000 正被另一个客户端占用"_s
                                   << u"serial server bus:2000 is in use by another client"_s;
    // The same kind and script name as a locally held device, with a server's address in where and
    // its message in the place of the program name. ServerInUse, above, is a separate name for a
    // port taken by another client.
    QTest::newRow("server's device held by its other accepter")
        << at(Kind::InUse, u"bus:2000"_s, u"Port's device already in use"_s) << u"in-use"_s
        << u"bus:2000 正被另一个程序占用（Port's device already in use）"_s
        << u"bus:2000 is in use by another program (Port's device already in use)"_s;
    // The server's message is passed on unchanged, in its own language, in the Chinese text as
    // well.
    QTest::newRow("server's device")
        << at(Kind::ServerNoDevice, u"bus:2000"_s, u"Device open failure: Value or file not found"_s)
        << u"server-no-device"_s
        << u"串口服务器 bus:2000 打不开它的串口设备（Device open failure: Value or file not found）"_s
        << u"serial server bus:2000 cannot open its serial device (Device open failure: Value or file not found)"_s;
    QTest::newRow("no negotiation") << at(Kind::NoNegotiation, u"bus:2000"_s) << u"no-negotiation"_s
                                    << u"串口服务器 bus:2000 没有完成 RFC 2217 协商"_s
                                    << u"serial server bus:2000 did not complete the RFC 2217 negotiation"_s;
    QTest::newRow("no com port option") << at(Kind::NotComPortServer, u"bus:2000"_s) << u"not-com-port-server"_s
                                        << u"串口服务器 bus:2000 不支持 RFC 2217 的串口设置"_s
                                        << u"serial server bus:2000 does not take RFC 2217 serial settings"_s;
    QTest::newRow("binary refused") << at(Kind::BinaryRefused, u"bus:2000"_s) << u"binary-refused"_s
                                    << u"串口服务器 bus:2000 不接受 Telnet 二进制传输（BINARY），字节无法原样传送"_s
                                    << u"serial server bus:2000 refuses Telnet BINARY: bytes cannot pass unchanged"_s;
    // The server applied 115200 where 9600 was asked. Both orders would read as a sensible
    // sentence, so the exact comparison is what catches swapped fields.
    QTest::newRow("setting refused") << refused() << u"setting-refused"_s
                                     << u"串口服务器 bus:2000 把波特率设为 115200，而不是 9600"_s
                                     << u"serial server bus:2000 set the baud rate to 115200, not 9600"_s;
    QTest::newRow("connection lost") << at(Kind::ConnectionLost, u"bus:2000"_s) << u"connection-lost"_s
                                     << u"与串口服务器 bus:2000 的连接已断开"_s
                                     << u"the connection to serial server bus:2000 was lost"_s;
    QTest::newRow("server silent") << at(Kind::ServerSilent, u"bus:2000"_s) << u"server-silent"_s
                                   << u"串口服务器 bus:2000 停止了应答"_s
                                   << u"serial server bus:2000 stopped answering"_s;
    using TlsFile = LineFailure::TlsFile;
    QTest::newRow("CA file missing") << tlsFile(Kind::TlsFileMissing, TlsFile::Ca, u"/etc/m/ca.crt"_s)
                                     << u"tls-file-missing"_s << u"CA 证书文件 /etc/m/ca.crt 不存在"_s
                                     << u"CA certificate file /etc/m/ca.crt not found"_s;
    QTest::newRow("certificate file missing")
        << tlsFile(Kind::TlsFileMissing, TlsFile::Certificate, u"/etc/m/op.crt"_s) << u"tls-file-missing"_s
        << u"客户端证书文件 /etc/m/op.crt 不存在"_s << u"client certificate file /etc/m/op.crt not found"_s;
    // No fileProblem is set, so the general wording with the PEM hint is expected. The rows built
    // by the unreadable lambda further down name a specific problem instead.
    QTest::newRow("key file unreadable")
        << tlsFile(Kind::TlsFileUnreadable, TlsFile::Key, u"/etc/m/op.key"_s) << u"tls-file-unreadable"_s
        << u"私钥文件 /etc/m/op.key 无法读取（应为 PEM 格式，私钥不能设密码）"_s
        << u"cannot read the key file /etc/m/op.key (PEM expected, a key without a passphrase)"_s;
    // The mode is passed as octal text. 0640 lets the owner write and the group read, with nothing
    // for everyone else, so "others" in this message includes the file's group.
    LineFailure openPassword = tlsFile(Kind::KeyReadableByOthers, TlsFile::Password, u"/etc/m/pw"_s);
    openPassword.detail = u"0640"_s;
    // The name says "key" for a password file too. Scripts matching on it get one name for both
    // files; the texts tell them apart.
    QTest::newRow("password file readable by others")
        << openPassword << u"key-readable-by-others"_s
        << u"密码文件 /etc/m/pw 其他用户也能读取（权限 0640），不予使用：请执行 chmod 600 /etc/m/pw"_s
        << u"password file /etc/m/pw is readable by others (mode 0640) and is not used: chmod 600 /etc/m/pw"_s;
    QTest::newRow("password file missing")
        << tlsFile(Kind::TlsFileMissing, TlsFile::Password, u"/etc/m/pw"_s) << u"tls-file-missing"_s
        << u"密码文件 /etc/m/pw 不存在"_s << u"password file /etc/m/pw not found"_s;
    // 0644 lets everybody read the key. The chmod command in the text repeats the path from where,
    // so the line can be pasted as it is.
    LineFailure openKey = tlsFile(Kind::KeyReadableByOthers, TlsFile::Key, u"/etc/m/op.key"_s);
    openKey.detail = u"0644"_s;
    QTest::newRow("key readable by others")
        << openKey << u"key-readable-by-others"_s
        << u"私钥文件 /etc/m/op.key 其他用户也能读取（权限 0644），不予使用：请执行 chmod 600 /etc/m/op.key"_s
        << u"key file /etc/m/op.key is readable by others (mode 0644) and is not used: chmod 600 /etc/m/op.key"_s;
    QTest::newRow("untrusted certificate")
        << at(Kind::UntrustedCertificate, u"bus:3001"_s, u"The certificate is self-signed, and untrusted"_s)
        << u"untrusted-certificate"_s
        << u"串口服务器 bus:3001 的证书不可信（The certificate is self-signed, and untrusted）"_s
        << u"the certificate of serial server bus:3001 is not trusted (The certificate is self-signed, and untrusted)"_s;
    // where is the address that was dialled and detail the name in the certificate. The text needs
    // both to show the mismatch.
    QTest::newRow("name mismatch") << at(Kind::NameMismatch, u"10.0.0.5:3001"_s, u"bus-a.example"_s)
                                   << u"name-mismatch"_s
                                   << u"串口服务器 10.0.0.5:3001 的证书属于 bus-a.example，与地址中的主机不符"_s
                                   << u"the certificate of serial server 10.0.0.5:3001 is for bus-a.example, not for the host of the address"_s;
    QTest::newRow("client certificate missing")
        << at(Kind::ClientCertificateMissing, u"bus:3001"_s) << u"client-certificate-missing"_s
        << u"串口服务器 bus:3001 要求客户端证书：请在地址中加上 cert= 和 key="_s
        << u"serial server bus:3001 requires a client certificate: add cert= and key= to the address"_s;
    // Detail is the path of the client's own certificate file, not a reason from the server.
    QTest::newRow("client certificate refused")
        << at(Kind::ClientCertificateRefused, u"bus:3001"_s, u"/etc/m/op.crt"_s) << u"client-certificate-refused"_s
        << u"串口服务器 bus:3001 不接受客户端证书 /etc/m/op.crt"_s
        << u"serial server bus:3001 refused the client certificate /etc/m/op.crt"_s;
    QTest::newRow("TLS not spoken") << at(Kind::TlsNotSpoken, u"bus:2000"_s) << u"tls-not-spoken"_s
                                    << u"串口服务器 bus:2000 的这个端口不使用 TLS"_s
                                    << u"serial server bus:2000 does not speak TLS on this port"_s;
    QTest::newRow("TLS handshake stalled")
        << at(Kind::TlsHandshakeStalled, u"bus:3001"_s) << u"tls-handshake-stalled"_s
        << u"串口服务器 bus:3001 在 TLS 握手中停止了应答（服务器停住了，或这个端口不使用 TLS）"_s
        << u"serial server bus:3001 stopped answering in the TLS handshake (the server is stopped, or this port does not speak TLS)"_s;
    // A purely local failure: where is the key file and detail the certificate file, and no server
    // is named.
    QTest::newRow("client key mismatch")
        << at(Kind::ClientKeyMismatch, u"/etc/m/op.key"_s, u"/etc/m/op.crt"_s) << u"client-key-mismatch"_s
        << u"私钥文件 /etc/m/op.key 与客户端证书 /etc/m/op.crt 不配对"_s
        << u"the key file /etc/m/op.key is not the key of the client certificate /etc/m/op.crt"_s;
    // Detail is the limit as text, and the sentence says "more than 64": the limit itself is still
    // allowed.
    QTest::newRow("option storm") << at(Kind::OptionStorm, u"bus:2000"_s, u"64"_s) << u"option-storm"_s
        << u"串口服务器 bus:2000 不停地更改 Telnet 选项（超过 64 次），连接已放弃"_s
        << u"serial server bus:2000 keeps changing Telnet options (more than 64 changes): the line is given up"_s;
    QTest::newRow("server not reading") << at(Kind::ServerNotReading, u"bus:2000"_s) << u"server-not-reading"_s
        << u"串口服务器 bus:2000 不再接收发给它的数据，连接已放弃"_s
        << u"serial server bus:2000 does not read what is sent to it: the line is given up"_s;
    using Problem = LineFailure::FileProblem;
    // tlsFile is not set here, yet the rows expect the CA wording, so Ca is what such a failure
    // starts with. All four rows share the name tls-file-unreadable; only the problem changes the
    // sentence.
    const auto unreadable = [](Problem problem, const QString &detail = {}) {
        LineFailure f = LineFailure::of(Kind::TlsFileUnreadable, u"/run/ca"_s, detail);
        f.fileProblem = problem;
        return f;
    };
    QTest::newRow("CA file not a regular file") << unreadable(Problem::NotRegular) << u"tls-file-unreadable"_s
        << u"CA 证书文件 /run/ca 不是普通文件，不予读取"_s
        << u"the CA certificate file /run/ca is not a regular file and is not read"_s;
    // 1048576 is 1024 * 1024 bytes. No field of the failure carries it, so the number belongs to
    // the rendering and this row changes along with it.
    QTest::newRow("CA file too large") << unreadable(Problem::TooLarge) << u"tls-file-unreadable"_s
        << u"CA 证书文件 /run/ca 超过 1048576 字节，不予读取"_s
        << u"the CA certificate file /run/ca is larger than 1048576 bytes and is not read"_s;
    QTest::newRow("CA file too slow") << unreadable(Problem::TooSlow) << u"tls-file-unreadable"_s
        << u"CA 证书文件 /run/ca 没能在启动时限内读完"_s
        << u"the CA certificate file /run/ca could not be read within the start's time limit"_s;
    // Of the four problems this is the one that prints detail, because the system's reason is the
    // useful part.
    QTest::newRow("CA file not opened") << unreadable(Problem::OpenError, u"Permission denied"_s)
        << u"tls-file-unreadable"_s << u"CA 证书文件 /run/ca 无法读取：Permission denied"_s
        << u"cannot read the CA certificate file /run/ca: Permission denied"_s;
    QTest::newRow("bad mqtt url")
        << at(Kind::BadUrl, u"mqtt://hub/hall/valve1"_s) << u"bad-url"_s
        << u"mqtt://hub/hall/valve1 不是网关总线的地址（应为 mqtt://[用户名@]主机[:端口]/总线 或 "
           u"mqtts://[用户名@]主机[:端口]/总线，可带 ?base=主题&password-file=路径，mqtts 还可带 "
           u"&ca=路径&cert=路径&key=路径；密码不能写在地址里，请用 password-file=）"_s
        << u"mqtt://hub/hall/valve1 is not the address of a bus behind a gateway "
           u"(mqtt://[USER@]HOST[:PORT]/BUS or mqtts://[USER@]HOST[:PORT]/BUS, which may end in "
           u"?base=TOPIC&password-file=PATH, mqtts also in &ca=PATH&cert=PATH&key=PATH; a password "
           u"never goes in the address: password-file=)"_s;
    QTest::newRow("broker unreachable")
        << at(Kind::BrokerUnreachable, u"hub:1883"_s, u"the connection was refused"_s)
        << u"broker-unreachable"_s << u"无法连接 MQTT 服务器 hub:1883：the connection was refused"_s
        << u"MQTT broker hub:1883 cannot be reached: the connection was refused"_s;
    // The broker's own reason stands in the middle of the sentence, with the advice on what to
    // check after it.
    QTest::newRow("not authorised")
        << at(Kind::NotAuthorised, u"hub:8883"_s, u"Not authorized"_s) << u"not-authorised"_s
        << u"MQTT 服务器 hub:8883 不允许登录：Not authorized（请检查地址中的用户名和 password-file=）"_s
        << u"MQTT broker hub:8883 does not let us in: Not authorized (check the address's user and password-file=)"_s;
    // The unknown bus is named by detail here, whereas the two kinds below that concern a known
    // bus keep it in the bus field.
    QTest::newRow("bus unknown") << at(Kind::BusUnknown, u"hub:1883"_s, u"hall"_s)
                                 << u"bus-unknown"_s << u"MQTT 服务器 hub:1883 上的网关没有总线 hall"_s
                                 << u"the gateway on MQTT broker hub:1883 has no bus hall"_s;
    // The bus has its own field because detail already holds the reason the gateway reported. The
    // broker's address is set in where but does not appear in the expected texts.
    LineFailure offline = at(Kind::BusOffline, u"hub:1883"_s, u"device /dev/ttyUSB0 not found"_s);
    offline.bus = u"hall"_s;
    QTest::newRow("bus offline") << offline << u"bus-offline"_s
                                 << u"网关的总线 hall 已离线：device /dev/ttyUSB0 not found"_s
                                 << u"bus hall of the gateway is offline: device /dev/ttyUSB0 not found"_s;
    // Detail is the topic filter that was watched; # is MQTT's wildcard for all levels below.
    QTest::newRow("gateway offline")
        << at(Kind::GatewayOffline, u"hub:1883"_s, u"motor485/#"_s) << u"gateway-offline"_s
        << u"MQTT 服务器 hub:1883 上没有在线的网关（主题 motor485/#）"_s
        << u"no gateway is online on MQTT broker hub:1883 (topics motor485/#)"_s;
    // From here on this local variable hides the helper function refused(). The "setting refused"
    // row calls that function, so it has to stay above this declaration.
    LineFailure refused = at(Kind::GatewayRefused, u"hub:1883"_s,
                             u"bus hall's queue is full (64 commands wait)"_s);
    refused.bus = u"hall"_s;
    QTest::newRow("gateway refused") << refused << u"gateway-refused"_s
                                     << u"网关拒绝了发往总线 hall 的命令：bus hall's queue is full (64 commands wait)"_s
                                     << u"the gateway refused the frame for bus hall: bus hall's queue is full (64 commands wait)"_s;
}

// Checks one row. QCOMPARE leaves the function at the first mismatch, so a wrong name hides wrong
// texts in the same row until it is corrected; the other rows still run.
void TestLineFailure::renderings()
{
    QFETCH(LineFailure, failure);
    QFETCH(QString, name);
    QFETCH(QString, window);
    QFETCH(QString, english);
    // The name depends on the kind alone, while the two texts take the whole failure, as they also
    // use its other fields.
    QCOMPARE(failureName(failure.kind), name);
    QCOMPARE(windowText(failure), window);
    QCOMPARE(englishText(failure), english);
}

// Scripts tell the kinds apart by name alone.
void TestLineFailure::namesAreDistinct()
{
    // Names already seen. A kind whose name is in here would be indistinguishable from an earlier
    // one.
    QSet<QString> names;
    // Relies on the enumerators being numbered without gaps, with NoDevice first and
    // GatewayRefused last. A kind added after GatewayRefused is visited only once this bound is
    // moved to it.
    for (int kind = int(Kind::NoDevice); kind <= int(Kind::GatewayRefused); ++kind) {
        const QString name = failureName(Kind(kind));
        // An empty name leaves nothing to print, so the message gives the enumerator's number
        // instead.
        QVERIFY2(!name.isEmpty(), qPrintable(QString::number(kind)));
        // Prints the shared name, not the two kinds that have it; the loop stops at the second
        // one.
        QVERIFY2(!names.contains(name), qPrintable(name));
        // Inserted after the check, or each name would find itself.
        names.insert(name);
    }
}

QTEST_GUILESS_MAIN(TestLineFailure)
#include "test_line_failure.moc"
