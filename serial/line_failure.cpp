/*
 * Renders a LineFailure in three forms: a fixed name for scripts, a Chinese sentence and an
 * English one. failureName looks at the kind alone, while windowText and englishText first take a
 * copy from shown, with any password removed from two of its texts, and then pick a sentence by
 * kind and fill it from that copy's fields. The helpers in the unnamed namespace supply words that
 * go into the middle of those sentences: a line setting, a TLS file, or the faulty part of an
 * address. Nothing is kept between calls, so the functions may be called in any order.
 */
#include "serial/line_failure.h"

#include "serial/line_url.h"
#include "serial/mqtt_url.h"

using Kind = LineFailure::Kind;

namespace {

// Gives a fragment for the middle of windowText's SettingRefused sentence, which has no spaces
// around it, so the words here carry none either.
QString chineseSetting(LineSetting setting)
{
    switch (setting) {
    case LineSetting::BaudRate: return QStringLiteral("波特率");
    case LineSetting::DataBits: return QStringLiteral("数据位");
    case LineSetting::Parity: return QStringLiteral("校验");
    case LineSetting::StopBits: return QStringLiteral("停止位");
    case LineSetting::FlowControl: return QStringLiteral("流控");
    case LineSetting::Rts: return QStringLiteral("RTS");
    }
    // Reached only by a value that none of the cases names. The function must still return
    // something there, and the empty string merely leaves a gap in the sentence. The other
    // switches in this file end the same way.
    return {};
}

// The article belongs to the fragment because RTS takes none: the caller writes "set %2 to %3",
// which gives "set the baud rate to 9600" but "set RTS to ...".
QString englishSetting(LineSetting setting)
{
    switch (setting) {
    case LineSetting::BaudRate: return QStringLiteral("the baud rate");
    case LineSetting::DataBits: return QStringLiteral("the data bits");
    case LineSetting::Parity: return QStringLiteral("the parity");
    case LineSetting::StopBits: return QStringLiteral("the stop bits");
    case LineSetting::FlowControl: return QStringLiteral("the flow control");
    case LineSetting::Rts: return QStringLiteral("RTS");
    }
    return {};
}

// These words already contain the Chinese for "file", unlike the English ones, so windowText puts
// the path right after them.
QString chineseTlsFile(LineFailure::TlsFile file)
{
    switch (file) {
    case LineFailure::TlsFile::Ca: return QStringLiteral("CA 证书文件");
    case LineFailure::TlsFile::Certificate: return QStringLiteral("客户端证书文件");
    case LineFailure::TlsFile::Key: return QStringLiteral("私钥文件");
    case LineFailure::TlsFile::Password: return QStringLiteral("密码文件");
    }
    return {};
}

// Holds neither the article nor the word "file". englishText adds both as the sentence needs: "CA
// certificate file X not found", but "cannot read the CA certificate file X".
QString englishTlsFile(LineFailure::TlsFile file)
{
    switch (file) {
    case LineFailure::TlsFile::Ca: return QStringLiteral("CA certificate");
    case LineFailure::TlsFile::Certificate: return QStringLiteral("client certificate");
    case LineFailure::TlsFile::Key: return QStringLiteral("key");
    case LineFailure::TlsFile::Password: return QStringLiteral("password");
    }
    return {};
}

// What is wrong with a serial server's address: one row per part, the
// window's words and the English ones; %1 is the part as written. A row
// for no detail comes before the part's other row.
struct UrlPartText
{
    LineFailure::UrlPart part;
    bool noDetail;
    const char16_t *window;
    const char16_t *english;
};

using Part = LineFailure::UrlPart;
// urlPartText searches this table from the top and takes the first row that fits. Part::Whole has
// no row, which is how it comes to add no words. A new UrlPart without a row would behave the same
// way, silently. The Chinese and the English text of a row must agree on whether they hold %1.
constexpr UrlPartText kUrlPartTexts[] = {
    {Part::Scheme, false, u"协议 %1 无法识别", u"the scheme %1 is not known"},
    {Part::Password, false, u"密码不能写在地址里", u"a password never goes in the address"},
    {Part::UserInfo, false, u"地址中不能有用户名（%1）", u"a user (%1) has no place in it"},
    {Part::Host, true, u"缺少主机", u"it names no host"},
    {Part::Host, false, u"主机 %1 不是有效的主机名或地址",
     u"the host %1 is not a name or an address"},
    {Part::Port, true, u"缺少端口", u"it names no port"},
    {Part::Port, false, u"端口 %1 不是 1 到 65535 之间的数字",
     u"the port %1 is not a number from 1 to 65535"},
    {Part::Path, false, u"多余的路径 %1", u"the path %1 has no place in it"},
    {Part::Fragment, false, u"多余的片段 #%1", u"the fragment #%1 has no place in it"},
    {Part::PlainQuery, false, u"只有 +tls 地址才能带查询参数（?%1）",
     u"a query (?%1) belongs only on a +tls address"},
    {Part::QueryItem, false, u"查询参数 %1 不是 ca=路径、cert=路径 或 key=路径",
     u"the query item %1 is none of ca=PATH, cert=PATH and key=PATH"},
    {Part::QueryTwice, false, u"%1= 重复出现", u"%1= is given twice"},
    {Part::CertWithoutKey, false, u"cert= 和 key= 必须同时给出", u"cert= and key= go together"},
};

// `separator` and the words for what is wrong with a BadUrl failure's
// address; empty when no part is singled out.
QString urlPartText(const LineFailure &f, bool window, const QString &separator)
{
    for (const UrlPartText &row : kUrlPartTexts) {
        // For Host with an empty detail the first Host row fits and gives "it names no host". With
        // the detail "a_b" that row is skipped and the second one gives "the host a_b is not a
        // name or an address". With the two rows swapped, the general one would also catch the
        // empty detail and leave a hole where the host should be.
        if (row.part != f.urlPart || (row.noDetail && !f.detail.isEmpty()))
            continue;
        // The table holds plain UTF-16 arrays, so they become a QString only here; without a
        // length given, fromUtf16 reads up to the terminating zero.
        const QString text = QString::fromUtf16(window ? row.window : row.english);
        // Some rows have no marker, such as those for a password or a missing port. Calling arg on
        // them would make Qt print a warning about a missing place marker, so they are returned as
        // they are and the detail is left out. The separator comes with the words, so that a
        // failure without a singled-out part doesn't end up with a dangling colon.
        return separator + (text.contains(u"%1") ? text.arg(f.detail) : text);
    }
    return {};
}

// Never a password, whatever put one into a failure's texts.
LineFailure shown(LineFailure f)
{
    // f is the function's own copy, so the caller's failure keeps its texts. Only where and detail
    // are filtered; user, group, owner, asked, applied and bus are rendered as stored, so text
    // taken from an address belongs in these two fields.
    f.where = withoutPassword(f.where);
    f.detail = withoutPassword(f.detail);
    return f;
}

} // namespace

// Scripts compare these strings, so renaming one breaks them even when the enumerator keeps its
// meaning. The switch has no default label, which lets a compiler that checks enum switches warn
// when a new Kind is left out.
QString failureName(Kind kind)
{
    switch (kind) {
    case Kind::None: return {};
    case Kind::NoDevice: return QStringLiteral("no-device");
    case Kind::DeviceMissing: return QStringLiteral("device-missing");
    case Kind::NoPermission: return QStringLiteral("no-permission");
    case Kind::InUse: return QStringLiteral("in-use");
    case Kind::NotSerialPort: return QStringLiteral("not-serial-port");
    case Kind::OpenFailed: return QStringLiteral("open-failed");
    // Differs by one letter from "setting-refused" below. This one is a local device that opened
    // but took no settings; the other is a serial server that applied a different value from the
    // one asked.
    case Kind::SettingsRefused: return QStringLiteral("settings-refused");
    case Kind::DeviceLost: return QStringLiteral("device-lost");
    case Kind::BadUrl: return QStringLiteral("bad-url");
    case Kind::NoNetworkLines: return QStringLiteral("no-network-lines");
    case Kind::HostNotFound: return QStringLiteral("host-not-found");
    case Kind::LookupTimeout: return QStringLiteral("lookup-timeout");
    case Kind::ConnectionRefused: return QStringLiteral("connection-refused");
    case Kind::ConnectTimeout: return QStringLiteral("connect-timeout");
    case Kind::NetworkError: return QStringLiteral("network-error");
    case Kind::ServerClosed: return QStringLiteral("server-closed");
    case Kind::ServerInUse: return QStringLiteral("server-in-use");
    case Kind::ServerNoDevice: return QStringLiteral("server-no-device");
    case Kind::NoNegotiation: return QStringLiteral("no-negotiation");
    case Kind::NotComPortServer: return QStringLiteral("not-com-port-server");
    case Kind::BinaryRefused: return QStringLiteral("binary-refused");
    case Kind::SettingRefused: return QStringLiteral("setting-refused");
    case Kind::ConnectionLost: return QStringLiteral("connection-lost");
    case Kind::ServerSilent: return QStringLiteral("server-silent");
    case Kind::TlsFileMissing: return QStringLiteral("tls-file-missing");
    case Kind::TlsFileUnreadable: return QStringLiteral("tls-file-unreadable");
    case Kind::KeyReadableByOthers: return QStringLiteral("key-readable-by-others");
    case Kind::UntrustedCertificate: return QStringLiteral("untrusted-certificate");
    case Kind::NameMismatch: return QStringLiteral("name-mismatch");
    case Kind::ClientCertificateMissing: return QStringLiteral("client-certificate-missing");
    case Kind::ClientCertificateRefused: return QStringLiteral("client-certificate-refused");
    case Kind::TlsNotSpoken: return QStringLiteral("tls-not-spoken");
    case Kind::TlsHandshakeStalled: return QStringLiteral("tls-handshake-stalled");
    case Kind::ClientKeyMismatch: return QStringLiteral("client-key-mismatch");
    case Kind::OptionStorm: return QStringLiteral("option-storm");
    case Kind::ServerNotReading: return QStringLiteral("server-not-reading");
    case Kind::BrokerUnreachable: return QStringLiteral("broker-unreachable");
    case Kind::NotAuthorised: return QStringLiteral("not-authorised");
    case Kind::BusUnknown: return QStringLiteral("bus-unknown");
    case Kind::BusOffline: return QStringLiteral("bus-offline");
    case Kind::GatewayOffline: return QStringLiteral("gateway-offline");
    case Kind::GatewayRefused: return QStringLiteral("gateway-refused");
    }
    // A kind without a case gets the same empty name as None, so a script could not tell such a
    // failure from success.
    return {};
}

// Has the same cases, branches and markers as englishText. A new Kind, or a field added to a
// sentence, has to go into both, or the window and the logs will tell different things.
QString windowText(const LineFailure &failure)
{
    // Everything below reads f and never failure, because only f has been through shown.
    const LineFailure f = shown(failure);
    switch (f.kind) {
    case Kind::None:
        return {};
    case Kind::NoDevice:
        return QStringLiteral("没有与此编号对应的串口设备");
    case Kind::DeviceMissing:
        return QStringLiteral("找不到设备 %1").arg(f.where);
    case Kind::NoPermission:
        // The group decides which advice is given. With user "op" and group "dialout" the text
        // ends in "sudo usermod -aG dialout op". Markers are numbered by argument, not by place in
        // the text, and each occurrence is replaced, so %2 and %3 can appear twice and in either
        // order. Without a group, joining one would not help, and the owner is named instead.
        if (!f.group.isEmpty())
            return QStringLiteral("没有权限使用 %1。请把用户 %2 加入 %3 组：sudo usermod -aG %3 "
                                  "%2，然后重新登录")
                .arg(f.where, f.user, f.group);
        return QStringLiteral("没有权限使用 %1：只有 %2 能读写它").arg(f.where, f.owner);
    // The braces limit the scope of text; without them the later case labels would jump past its
    // initialisation, which C++ does not allow.
    case Kind::InUse: {
        const QString text = QStringLiteral("%1 正被另一个程序占用").arg(f.where);
        // A holderPid of 0 or less means the process is not known. Name and number are each
        // optional, which gives four endings, from no parentheses at all to "prog" with 4211. The
        // arg call binds tighter than the +, so it fills only the part in parentheses and a
        // percent sign in the device name is not taken for a marker.
        if (f.holderPid <= 0)
            return f.detail.isEmpty() ? text : text + QStringLiteral("（%1）").arg(f.detail);
        if (f.detail.isEmpty())
            return text + QStringLiteral("（进程号 %1）").arg(f.holderPid);
        return text + QStringLiteral("（%1，进程号 %2）").arg(f.detail).arg(f.holderPid);
    }
    case Kind::NotSerialPort:
        return QStringLiteral("%1 不是串口设备").arg(f.where);
    case Kind::OpenFailed:
        // windowsError 0 stands for no Windows code, and then detail has the reason. When a code
        // is set, detail is not shown, so the two are alternatives.
        if (f.windowsError != 0)
            return QStringLiteral("无法打开 %1（Windows 错误 %2）").arg(f.where).arg(f.windowsError);
        return QStringLiteral("无法打开 %1：%2").arg(f.where, f.detail);
    case Kind::SettingsRefused:
        // The failure has no field for the line settings, so the text describes a
        // default-constructed LineSettings. The two strings fill %1 and %2 together; the number
        // needs a call of its own and goes to the lowest marker left, %3.
        return QStringLiteral("%1 不接受 %2 的设置（Windows 错误 %3）")
            .arg(f.where, LineSettings().text())
            .arg(f.windowsError);
    case Kind::DeviceLost:
        return QStringLiteral("串口设备 %1 已断开").arg(f.where);
    case Kind::BadUrl:
        // An MQTT address gets the gateway's address form and nothing more: urlPart and detail are
        // not used on this branch, so setting them there has no visible effect.
        if (MqttUrl::isMqtt(f.where))
            return QStringLiteral("%1 不是网关总线的地址（应为 mqtt://[用户名@]主机[:端口]/总线 或 "
                                  "mqtts://[用户名@]主机[:端口]/总线，可带 ?base=主题&password-file=路径，"
                                  "mqtts 还可带 &ca=路径&cert=路径&key=路径；密码不能写在地址里，请用 "
                                  "password-file=）")
                .arg(f.where);
        // Both strings go in with one arg call, which replaces the markers in a single pass. An
        // address may well contain sequences such as %20, and with chained calls these could be
        // taken for markers by the second call. The part's words follow the address directly, with
        // their own colon, and are empty for UrlPart::Whole.
        return QStringLiteral("%1 不是串口服务器的地址%2（应为 rfc2217://主机:端口、tcp://主机:端口、"
                              "rfc2217+tls://主机:端口 或 tcp+tls://主机:端口；+tls 地址可带 "
                              "?ca=路径&cert=路径&key=路径）")
            .arg(f.where, urlPartText(f, true, QStringLiteral("：")));
    case Kind::NoNetworkLines:
        // Here where is the module that did not load, not a host or a server.
        return QStringLiteral("缺少串口服务器模块 %1，无法连接串口服务器（%2）").arg(f.where, f.detail);
    case Kind::HostNotFound:
        return QStringLiteral("找不到主机 %1").arg(f.where);
    case Kind::LookupTimeout:
        return QStringLiteral("查找主机 %1 超时").arg(f.where);
    case Kind::ConnectionRefused:
        return QStringLiteral("串口服务器 %1 拒绝连接（服务没有运行？）").arg(f.where);
    case Kind::ConnectTimeout:
        return QStringLiteral("连接串口服务器 %1 超时").arg(f.where);
    case Kind::NetworkError:
        return QStringLiteral("无法连接串口服务器 %1：%2").arg(f.where, f.detail);
    case Kind::ServerClosed:
        // The server's first words are optional; without them the parentheses are dropped rather
        // than left empty.
        if (f.detail.isEmpty())
            return QStringLiteral("串口服务器 %1 没有开始服务就断开了连接").arg(f.where);
        return QStringLiteral("串口服务器 %1 没有开始服务就断开了连接（%2）").arg(f.where, f.detail);
    case Kind::ServerInUse:
        return QStringLiteral("串口服务器 %1 正被另一个客户端占用").arg(f.where);
    case Kind::ServerNoDevice:
        return QStringLiteral("串口服务器 %1 打不开它的串口设备（%2）").arg(f.where, f.detail);
    case Kind::NoNegotiation:
        return QStringLiteral("串口服务器 %1 没有完成 RFC 2217 协商").arg(f.where);
    case Kind::NotComPortServer:
        return QStringLiteral("串口服务器 %1 不支持 RFC 2217 的串口设置").arg(f.where);
    case Kind::BinaryRefused:
        return QStringLiteral("串口服务器 %1 不接受 Telnet 二进制传输（BINARY），字节无法原样传送")
            .arg(f.where);
    case Kind::SettingRefused:
        // asked and applied are strings, so one sentence serves numbers and words alike. All three
        // of setting, asked and applied must be set by whoever builds the failure, since
        // LineFailure::of fills only kind, where and detail; setting would otherwise read as the
        // baud rate.
        return QStringLiteral("串口服务器 %1 把%2设为 %3，而不是 %4")
            .arg(f.where, chineseSetting(f.setting), f.applied, f.asked);
    case Kind::ConnectionLost:
        return QStringLiteral("与串口服务器 %1 的连接已断开").arg(f.where);
    case Kind::ServerSilent:
        return QStringLiteral("串口服务器 %1 停止了应答").arg(f.where);
    case Kind::TlsFileMissing:
        // tlsFile starts out as Ca, so a failure built with LineFailure::of about a key or
        // password file must have it set afterwards, or the sentence names the CA certificate.
        return QStringLiteral("%1 %2 不存在").arg(chineseTlsFile(f.tlsFile), f.where);
    case Kind::TlsFileUnreadable:
        switch (f.fileProblem) {
        case LineFailure::FileProblem::Content:
            // Leaves the inner switch only and goes on to the PEM sentence after it; the other
            // cases return. Content is also the field's initial value, so a failure whose
            // fileProblem was never set gets that sentence.
            break;
        case LineFailure::FileProblem::NotRegular:
            return QStringLiteral("%1 %2 不是普通文件，不予读取").arg(chineseTlsFile(f.tlsFile), f.where);
        case LineFailure::FileProblem::TooLarge:
            // The limit is taken from the constant and printed as a plain number, 1048576, so the
            // text follows if the constant changes.
            return QStringLiteral("%1 %2 超过 %3 字节，不予读取")
                .arg(chineseTlsFile(f.tlsFile), f.where)
                .arg(LineFailure::kLongestTlsFile);
        case LineFailure::FileProblem::TooSlow:
            return QStringLiteral("%1 %2 没能在启动时限内读完").arg(chineseTlsFile(f.tlsFile), f.where);
        case LineFailure::FileProblem::OpenError:
            return QStringLiteral("%1 %2 无法读取：%3").arg(chineseTlsFile(f.tlsFile), f.where, f.detail);
        }
        return QStringLiteral("%1 %2 无法读取（应为 PEM 格式，私钥不能设密码）")
            .arg(chineseTlsFile(f.tlsFile), f.where);
    case Kind::KeyReadableByOthers:
        // The path is used twice, the second time inside the command to run, and detail has the
        // file's mode, for example 644.
        return QStringLiteral("%1 %2 其他用户也能读取（权限 %3），不予使用：请执行 chmod 600 %2")
            .arg(chineseTlsFile(f.tlsFile), f.where, f.detail);
    case Kind::UntrustedCertificate:
        return QStringLiteral("串口服务器 %1 的证书不可信（%2）").arg(f.where, f.detail);
    case Kind::NameMismatch:
        return QStringLiteral("串口服务器 %1 的证书属于 %2，与地址中的主机不符").arg(f.where, f.detail);
    case Kind::ClientCertificateMissing:
        return QStringLiteral("串口服务器 %1 要求客户端证书：请在地址中加上 cert= 和 key=").arg(f.where);
    case Kind::ClientCertificateRefused:
        return QStringLiteral("串口服务器 %1 不接受客户端证书 %2").arg(f.where, f.detail);
    case Kind::TlsNotSpoken:
        return QStringLiteral("串口服务器 %1 的这个端口不使用 TLS").arg(f.where);
    case Kind::TlsHandshakeStalled:
        return QStringLiteral("串口服务器 %1 在 TLS 握手中停止了应答（服务器停住了，或这个端口不使用 TLS）")
            .arg(f.where);
    case Kind::ClientKeyMismatch:
        // Both fields are files here: where is the key and detail the certificate.
        return QStringLiteral("私钥文件 %1 与客户端证书 %2 不配对").arg(f.where, f.detail);
    case Kind::OptionStorm:
        // The limit arrives as text in detail; no constant in this file has to be kept in step
        // with it.
        return QStringLiteral("串口服务器 %1 不停地更改 Telnet 选项（超过 %2 次），连接已放弃")
            .arg(f.where, f.detail);
    case Kind::ServerNotReading:
        return QStringLiteral("串口服务器 %1 不再接收发给它的数据，连接已放弃").arg(f.where);
    case Kind::BrokerUnreachable:
        return QStringLiteral("无法连接 MQTT 服务器 %1：%2").arg(f.where, f.detail);
    case Kind::NotAuthorised:
        return QStringLiteral("MQTT 服务器 %1 不允许登录：%2（请检查地址中的用户名和 password-file=）")
            .arg(f.where, f.detail);
    case Kind::BusUnknown:
        return QStringLiteral("MQTT 服务器 %1 上的网关没有总线 %2").arg(f.where, f.detail);
    case Kind::BusOffline:
        // Names the bus from f.bus, not from where. LineFailure::of does not set that field, so it
        // has to be assigned separately or the name comes out blank; GatewayRefused needs the
        // same.
        return QStringLiteral("网关的总线 %1 已离线：%2").arg(f.bus, f.detail);
    case Kind::GatewayOffline:
        return QStringLiteral("MQTT 服务器 %1 上没有在线的网关（主题 %2）").arg(f.where, f.detail);
    case Kind::GatewayRefused:
        return QStringLiteral("网关拒绝了发往总线 %1 的命令：%2").arg(f.bus, f.detail);
    }
    return {};
}

// Works from the same failure as windowText and can be called without it, since each makes its own
// filtered copy. Its wording is for reading only; programs should decide by failureName or the
// kind.
QString englishText(const LineFailure &failure)
{
    const LineFailure f = shown(failure);
    switch (f.kind) {
    case Kind::None:
        return {};
    case Kind::NoDevice:
        return QStringLiteral("no serial device has this port number");
    case Kind::DeviceMissing:
        return QStringLiteral("device %1 not found").arg(f.where);
    case Kind::NoPermission:
        if (!f.group.isEmpty())
            return QStringLiteral("no permission to use %1: add the user %2 to the group %3 "
                                  "(sudo usermod -aG %3 %2), then log in again")
                .arg(f.where, f.user, f.group);
        return QStringLiteral("no permission to use %1: only %2 may read and write it")
            .arg(f.where, f.owner);
    case Kind::InUse: {
        const QString text = QStringLiteral("%1 is in use by another program").arg(f.where);
        if (f.holderPid <= 0)
            return f.detail.isEmpty() ? text : text + QStringLiteral(" (%1)").arg(f.detail);
        // A pid alone gives "(pid 4211)", a name alone "(prog)". The last return handles both: the
        // name goes to %1, and the pid, being a number, follows in a second call for %2.
        if (f.detail.isEmpty())
            return text + QStringLiteral(" (pid %1)").arg(f.holderPid);
        return text + QStringLiteral(" (%1, pid %2)").arg(f.detail).arg(f.holderPid);
    }
    case Kind::NotSerialPort:
        return QStringLiteral("%1 is not a serial device").arg(f.where);
    case Kind::OpenFailed:
        if (f.windowsError != 0)
            return QStringLiteral("cannot open %1 (Windows error %2)").arg(f.where).arg(f.windowsError);
        return QStringLiteral("cannot open %1: %2").arg(f.where, f.detail);
    case Kind::SettingsRefused:
        return QStringLiteral("%1 does not take the settings %2 (Windows error %3)")
            .arg(f.where, LineSettings().text())
            .arg(f.windowsError);
    case Kind::DeviceLost:
        return QStringLiteral("the serial device %1 went away").arg(f.where);
    case Kind::BadUrl:
        if (MqttUrl::isMqtt(f.where))
            return QStringLiteral("%1 is not the address of a bus behind a gateway "
                                  "(mqtt://[USER@]HOST[:PORT]/BUS or mqtts://[USER@]HOST[:PORT]/BUS, "
                                  "which may end in ?base=TOPIC&password-file=PATH, mqtts also in "
                                  "&ca=PATH&cert=PATH&key=PATH; a password never goes in the "
                                  "address: password-file=)")
                .arg(f.where);
        return QStringLiteral("%1 is not a serial server's address%2 (rfc2217://HOST:PORT, "
                              "tcp://HOST:PORT, rfc2217+tls://HOST:PORT or tcp+tls://HOST:PORT; "
                              "a +tls one may end in ?ca=PATH&cert=PATH&key=PATH)")
            .arg(f.where, urlPartText(f, false, QStringLiteral(": ")));
    case Kind::NoNetworkLines:
        return QStringLiteral("serial servers cannot be reached: the module %1 did not load (%2)")
            .arg(f.where, f.detail);
    case Kind::HostNotFound:
        return QStringLiteral("host %1 not found").arg(f.where);
    case Kind::LookupTimeout:
        return QStringLiteral("looking up host %1 timed out").arg(f.where);
    case Kind::ConnectionRefused:
        return QStringLiteral("serial server %1 refused the connection (is it running?)").arg(f.where);
    case Kind::ConnectTimeout:
        return QStringLiteral("connecting to serial server %1 timed out").arg(f.where);
    case Kind::NetworkError:
        // detail is put in untranslated here and in the other sentences that use it, so words from
        // the system or a server appear in the same language in both renderings.
        return QStringLiteral("cannot reach serial server %1: %2").arg(f.where, f.detail);
    case Kind::ServerClosed:
        if (f.detail.isEmpty())
            return QStringLiteral("serial server %1 closed the connection before serving").arg(f.where);
        return QStringLiteral("serial server %1 closed the connection before serving (%2)")
            .arg(f.where, f.detail);
    case Kind::ServerInUse:
        return QStringLiteral("serial server %1 is in use by another client").arg(f.where);
    case Kind::ServerNoDevice:
        return QStringLiteral("serial server %1 cannot open its serial device (%2)").arg(f.where, f.detail);
    case Kind::NoNegotiation:
        return QStringLiteral("serial server %1 did not complete the RFC 2217 negotiation").arg(f.where);
    case Kind::NotComPortServer:
        return QStringLiteral("serial server %1 does not take RFC 2217 serial settings").arg(f.where);
    case Kind::BinaryRefused:
        // Outside BINARY mode Telnet treats some bytes specially, a carriage return for instance,
        // which would alter the data of a serial protocol. That is why a refusal ends the attempt
        // instead of being a warning.
        return QStringLiteral("serial server %1 refuses Telnet BINARY: bytes cannot pass unchanged")
            .arg(f.where);
    case Kind::SettingRefused:
        // With setting BaudRate, applied "9600" and asked "115200" this gives "set the baud rate
        // to 9600, not 115200". The order is applied first, then asked; swapping them would turn
        // the meaning round.
        return QStringLiteral("serial server %1 set %2 to %3, not %4")
            .arg(f.where, englishSetting(f.setting), f.applied, f.asked);
    case Kind::ConnectionLost:
        return QStringLiteral("the connection to serial server %1 was lost").arg(f.where);
    case Kind::ServerSilent:
        return QStringLiteral("serial server %1 stopped answering").arg(f.where);
    case Kind::TlsFileMissing:
        return QStringLiteral("%1 file %2 not found").arg(englishTlsFile(f.tlsFile), f.where);
    case Kind::TlsFileUnreadable:
        // A new FileProblem without a case here falls through to the PEM sentence below, which
        // would give the wrong reason, so it needs its own case in both languages.
        switch (f.fileProblem) {
        case LineFailure::FileProblem::Content:
            break;
        case LineFailure::FileProblem::NotRegular:
            return QStringLiteral("the %1 file %2 is not a regular file and is not read")
                .arg(englishTlsFile(f.tlsFile), f.where);
        case LineFailure::FileProblem::TooLarge:
            return QStringLiteral("the %1 file %2 is larger than %3 bytes and is not read")
                .arg(englishTlsFile(f.tlsFile), f.where)
                .arg(LineFailure::kLongestTlsFile);
        case LineFailure::FileProblem::TooSlow:
            return QStringLiteral("the %1 file %2 could not be read within the start's time limit")
                .arg(englishTlsFile(f.tlsFile), f.where);
        case LineFailure::FileProblem::OpenError:
            return QStringLiteral("cannot read the %1 file %2: %3")
                .arg(englishTlsFile(f.tlsFile), f.where, f.detail);
        }
        // Covers both a file without usable PEM content and a key protected by a passphrase, since
        // FileProblem::Content does not tell the two apart.
        return QStringLiteral("cannot read the %1 file %2 (PEM expected, a key without a passphrase)")
            .arg(englishTlsFile(f.tlsFile), f.where);
    case Kind::KeyReadableByOthers:
        return QStringLiteral("%1 file %2 is readable by others (mode %3) and is not used: "
                              "chmod 600 %2")
            .arg(englishTlsFile(f.tlsFile), f.where, f.detail);
    case Kind::UntrustedCertificate:
        return QStringLiteral("the certificate of serial server %1 is not trusted (%2)")
            .arg(f.where, f.detail);
    case Kind::NameMismatch:
        return QStringLiteral("the certificate of serial server %1 is for %2, not for the host "
                              "of the address")
            .arg(f.where, f.detail);
    case Kind::ClientCertificateMissing:
        return QStringLiteral("serial server %1 requires a client certificate: add cert= and key= "
                              "to the address")
            .arg(f.where);
    case Kind::ClientCertificateRefused:
        return QStringLiteral("serial server %1 refused the client certificate %2").arg(f.where, f.detail);
    case Kind::TlsNotSpoken:
        return QStringLiteral("serial server %1 does not speak TLS on this port").arg(f.where);
    case Kind::TlsHandshakeStalled:
        // Names two possible causes because silence in the handshake does not show which one
        // applies. TlsNotSpoken above is the kind for a port that is known not to use TLS.
        return QStringLiteral("serial server %1 stopped answering in the TLS handshake (the server "
                              "is stopped, or this port does not speak TLS)")
            .arg(f.where);
    case Kind::ClientKeyMismatch:
        return QStringLiteral("the key file %1 is not the key of the client certificate %2")
            .arg(f.where, f.detail);
    case Kind::OptionStorm:
        return QStringLiteral("serial server %1 keeps changing Telnet options (more than %2 "
                              "changes): the line is given up")
            .arg(f.where, f.detail);
    case Kind::ServerNotReading:
        return QStringLiteral("serial server %1 does not read what is sent to it: the line is "
                              "given up")
            .arg(f.where);
    case Kind::BrokerUnreachable:
        return QStringLiteral("MQTT broker %1 cannot be reached: %2").arg(f.where, f.detail);
    case Kind::NotAuthorised:
        return QStringLiteral("MQTT broker %1 does not let us in: %2 (check the address's user and "
                              "password-file=)")
            .arg(f.where, f.detail);
    case Kind::BusUnknown:
        return QStringLiteral("the gateway on MQTT broker %1 has no bus %2").arg(f.where, f.detail);
    case Kind::BusOffline:
        return QStringLiteral("bus %1 of the gateway is offline: %2").arg(f.bus, f.detail);
    case Kind::GatewayOffline:
        // detail is the base topic the gateway was looked for under, not a reason as in the
        // neighbouring broker kinds.
        return QStringLiteral("no gateway is online on MQTT broker %1 (topics %2)")
            .arg(f.where, f.detail);
    case Kind::GatewayRefused:
        return QStringLiteral("the gateway refused the frame for bus %1: %2").arg(f.bus, f.detail);
    }
    // An unhandled kind gives an empty text, just like None, so a caller can't take an empty
    // string as proof that nothing failed; isFailure answers that.
    return {};
}
