/*
 * Turns an INI file into a GatewayConfig plus a list of texts saying what is wrong with it.
 * readGatewayConfig() first passes the raw bytes to layoutFaults(), and only when that finds
 * nothing does it open the same path with QSettings, which readBroker() and readBus() then walk
 * group by group. Both read values through a SectionReader, and their faults go into one shared
 * list, so a single run can report faults from several sections. The config comes back partly
 * filled even when there are faults, so a caller has to look at `errors` before using it.
 */
#include "gateway/gateway_config.h"

#include "gateway/set_payload.h"
#include "protocol/address_codec.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSettings>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

constexpr int kMaxTimeoutMs = 3'600'000;
constexpr int kMaxRetries = 1000;
// Bounds the read of a password file, of which only the first line is used.
constexpr qint64 kMaxPasswordBytes = 4096;

// Decides only what is reported as unknown: a new key needs an entry here and a read in
// readBroker(). Names are compared with case, so "Host" is unknown.
const QStringList kBrokerKeys = {u"host"_s, u"port"_s,          u"ca"_s,   u"cert"_s,     u"key"_s,
                                 u"user"_s, u"password-file"_s, u"base"_s, u"discovery"_s};
// Motor keys are missing here because readBus() tests for their prefix before it looks at this
// list.
const QStringList kBusKeys = {u"line"_s,    u"queue"_s,   u"poll"_s,
                              u"timeout"_s, u"retries"_s, u"traffic"_s};
const QString kMotorPrefix = u"motor."_s;

// Topic levels of the gateway's own beside a motor's name
// ("<base>/<bus>/<motor>", "<base>/<bus>/<motor>/set"): a motor named so would
// have its retained reply overwrite them, or their messages taken for its.
// The answers' reply space lies under "frames".
const QStringList kReservedMotorNames = {u"state"_s, u"traffic"_s,  u"frames"_s,
                                         u"set"_s,   u"response"_s, u"bridge"_s};
// Levels beside a bus's name ("<base>/bridge/state").
const QStringList kReservedBusNames = {u"bridge"_s};

// Reads one section's values as texts and collects the faults of its keys.
class SectionReader
{
public:
    // Keeps references, so `settings` and `errors` must outlive the reader. `section` serves only
    // the fault texts; the caller must already have opened the group the keys are read from.
    SectionReader(QSettings &settings, const QString &section, QStringList &errors)
        : m_settings(settings), m_section(section), m_errors(errors)
    {
    }

    void fault(const QString &key, const QString &why)
    {
        // The three texts are put in by one arg() call, so a "%2" inside a key or a reason stays
        // as it is instead of being replaced.
        m_errors << QStringLiteral("[%1] %2: %3").arg(m_section, key, why);
    }

    // The value as one text; a value that QSettings read as a list (a comma
    // outside quotes) is a fault.
    std::optional<QString> text(const QString &key)
    {
        // An absent key gives nullopt, which lets callers keep the default; a key that is there
        // but empty gives an empty text, which most of them refuse.
        if (!m_settings.contains(key))
            return std::nullopt;
        const QVariant value = m_settings.value(key);
        if (value.typeId() == QMetaType::QStringList) {
            fault(key, QStringLiteral("one value expected; put it in quotes if it holds a comma"));
            // The key is there, so this is an empty text and not nullopt. A caller that refuses
            // empty values adds its own fault to this one.
            return QString();
        }
        // Blanks at the ends go even when quotes kept them: " a " is read as "a".
        return value.toString().trimmed();
    }

    // Both limits are allowed values. `into` keeps its default when the key is absent or faulty.
    void number(const QString &key, int low, int high, int &into)
    {
        const std::optional<QString> value = text(key);
        if (!value)
            return;
        bool ok = false;
        // Parsed as 64 bits so that a value too large for int still meets the range check:
        // 3000000000 parses and is then refused as above `high`.
        const qint64 n = value->toLongLong(&ok);
        // toLongLong() would accept "+5"; the last test refuses it.
        if (!ok || n < low || n > high || value->startsWith(u'+')) {
            fault(key, QStringLiteral("\"%1\" is not a whole number from %2 to %3")
                           .arg(*value)
                           .arg(low)
                           .arg(high));
            return;
        }
        into = int(n);
    }

    // Only the exact lower-case words count, so "True", "1" and "yes" are faults and leave `into`
    // as it was.
    void flag(const QString &key, bool &into)
    {
        const std::optional<QString> value = text(key);
        if (!value)
            return;
        if (*value == u"true")
            into = true;
        else if (*value == u"false")
            into = false;
        else
            fault(key, QStringLiteral("\"%1\" is neither true nor false").arg(*value));
    }

    // `into` is set only when the file passed the test, so a non-empty path in the config names a
    // file that was readable at that moment.
    void path(const QString &key, QString &into)
    {
        const std::optional<QString> value = text(key);
        if (!value)
            return;
        if (value->isEmpty())
            return fault(key, QStringLiteral("empty"));
        // A relative path is looked up from the process's working directory, not from the
        // configuration file's.
        const QFileInfo info(*value);
        if (!info.isFile() || !info.isReadable())
            return fault(key,
                         QStringLiteral("\"%1\" is not a file this user can read").arg(*value));
        into = *value;
    }

private:
    QSettings &m_settings;
    QString m_section;
    QStringList &m_errors;
};

// The order of the reads matters: cert, key and ca come before the checks that compare them, and
// user comes before password-file, which needs it.
void readBroker(QSettings &settings, BrokerConfig &broker, QStringList &errors)
{
    settings.beginGroup(u"broker"_s);
    SectionReader r(settings, u"broker"_s, errors);
    for (const QString &key : settings.childKeys())
        if (!kBrokerKeys.contains(key))
            r.fault(key, QStringLiteral("unknown key; the broker's keys are %1")
                             .arg(kBrokerKeys.join(u", ")));
    if (const auto host = r.text(u"host"_s)) {
        if (host->isEmpty())
            r.fault(u"host"_s, QStringLiteral("empty"));
        broker.host = *host;
    }
    r.number(u"port"_s, 1, 65535, broker.port);
    r.path(u"ca"_s, broker.ca);
    r.path(u"cert"_s, broker.cert);
    r.path(u"key"_s, broker.key);
    // The lines refuse such a key too: whoever may read it may be the gateway.
    if (!broker.key.isEmpty())
        if (const QString why = passwordFileFault(broker.key); !why.isEmpty())
            r.fault(u"key"_s, why);
    // True when just one of the two is set. The fault goes to the one that is set, since that is
    // the line the user can find in the file. A path refused above counts as not set here.
    if (broker.cert.isEmpty() != broker.key.isEmpty())
        r.fault(broker.cert.isEmpty() ? u"key"_s : u"cert"_s,
                QStringLiteral("a client certificate needs both cert and key"));
    if (!broker.cert.isEmpty() && broker.ca.isEmpty())
        r.fault(u"cert"_s, QStringLiteral("a client certificate goes with TLS: set ca too"));
    if (const auto user = r.text(u"user"_s))
        broker.user = *user;
    if (const auto file = r.text(u"password-file"_s)) {
        if (broker.user.isEmpty())
            r.fault(u"password-file"_s,
                    QStringLiteral("a password goes with a user: set user too"));
        // The mode is checked before the file is opened, so a password others could read is not
        // taken in.
        if (const QString why = passwordFileFault(*file); !why.isEmpty()) {
            r.fault(u"password-file"_s, why);
        } else {
            // Taking the text before the first '\n' drops the newline an editor leaves: "abc\n"
            // gives "abc". Blanks are kept. An empty file gives an empty password, as split()
            // returns one empty part even then.
            QFile f(*file);
            if (!f.open(QIODevice::ReadOnly))
                r.fault(u"password-file"_s, f.errorString());
            else
                broker.password = QString::fromUtf8(f.read(kMaxPasswordBytes).split('\n').front());
        }
    }
    if (const auto base = r.text(u"base"_s)) {
        // split() keeps empty parts, so "a//b" is tested as "a", "" and "b".
        const QStringList levels = base->split(u'/');
        if (!std::all_of(levels.begin(), levels.end(), isTopicName))
            r.fault(u"base"_s,
                    QStringLiteral("\"%1\" is not a topic of letters, digits, '-' and '_' "
                                   "levels parted by '/'")
                        .arg(*base));
        broker.base = *base;
    }
    r.flag(u"discovery"_s, broker.discovery);
    // Back to the top level, on which the caller's childGroups() and the next beginGroup() depend.
    settings.endGroup();
}

// Goes on after a fault, so one pass reports as much as it can about the bus.
BusConfig readBus(QSettings &settings, const QString &name, QStringList &errors)
{
    BusConfig bus;
    bus.name = name;
    settings.beginGroup(name);
    SectionReader r(settings, name, errors);
    if (!isTopicName(name))
        r.fault(u"the section's name"_s,
                QStringLiteral("a bus is named by letters, digits, '-' and '_'"));
    else if (kReservedBusNames.contains(name))
        r.fault(u"the section's name"_s,
                QStringLiteral("\"%1\" is a topic level of the gateway's own (%2 are), "
                               "not a bus's name")
                    .arg(name, kReservedBusNames.join(u", ")));
    // Addresses already given, in upper case, so that "a1b2c3" and "A1B2C3" count as the same one.
    QStringList addresses;
    for (const QString &key : settings.childKeys()) {
        if (key.startsWith(kMotorPrefix)) {
            const QString motor = key.mid(kMotorPrefix.size());
            const QString address = r.text(key).value_or(QString());
            // The first test that fails gives this chain's only fault for the motor. A name that
            // reads as an address is refused because BusConfig::motor() looks up both with one
            // text and could otherwise match two motors.
            if (!isTopicName(motor))
                r.fault(key, QStringLiteral("a motor is named by letters, digits, '-' and '_'"));
            else if (parseAddressText(motor))
                r.fault(key, QStringLiteral(
                                 "a motor's name is not six hex digits: they are an address"));
            else if (kReservedMotorNames.contains(motor))
                r.fault(key, QStringLiteral("\"%1\" is a topic level of the gateway's own (%2 "
                                            "are), not a motor's name")
                                 .arg(motor, kReservedMotorNames.join(u", ")));
            else if (!parseAddressText(address))
                r.fault(key,
                        QStringLiteral("\"%1\" is not an address of six hex digits").arg(address));
            else if (addresses.contains(address.toUpper()))
                r.fault(key,
                        QStringLiteral("address %1 is given to two motors").arg(address.toUpper()));
            else {
                addresses << address.toUpper();
                bus.motors.append({motor, address.toUpper()});
            }
        } else if (!kBusKeys.contains(key)) {
            r.fault(key, QStringLiteral("unknown key; a bus's keys are %1 and motor.NAME")
                             .arg(kBusKeys.join(u", ")));
        }
    }
    // The only key a bus cannot do without; the others keep the defaults of BusConfig.
    if (const auto line = r.text(u"line"_s); !line || line->isEmpty())
        r.fault(u"line"_s, QStringLiteral("missing: a port number, a device path or a URL"));
    else
        bus.line = *line;
    r.number(u"queue"_s, 1, kMaxQueue, bus.queue);
    r.number(u"poll"_s, 0, kMaxPollMs, bus.pollMs);
    r.number(u"timeout"_s, 1, kMaxTimeoutMs, bus.timeoutMs);
    r.number(u"retries"_s, 0, kMaxRetries, bus.retries);
    r.flag(u"traffic"_s, bus.traffic);
    settings.endGroup();
    return bus;
}

// What QSettings would take silently: a section or a key given twice (the
// last would win), a '/' in a section's or a key's name (QSettings makes it a
// subgroup, so the key would be read as none of ours) and a broker section in
// another case (it would be read as a bus). Read from the file's own lines,
// which QSettings does not show.
QStringList layoutFaults(const QByteArray &text)
{
    QStringList faults;
    QHash<QString, int> sectionLines;
    QHash<QString, int> keyLines; // "section\nkey"
    QString section;
    int number = 0;
    // Splitting at '\n' leaves the '\r' of a CRLF file on the line; trimmed() removes it. Skipped
    // lines are counted too, so the numbers match an editor's.
    for (const QByteArray &raw : text.split('\n')) {
        ++number;
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            section = line.mid(1, line.size() - 2).trimmed();
            if (const auto seen = sectionLines.constFind(section); seen != sectionLines.cend())
                faults << QStringLiteral("[%1]: given twice (lines %2 and %3); give each "
                                         "section once")
                              .arg(section)
                              .arg(*seen)
                              .arg(number);
            else
                sectionLines.insert(section, number);
            if (section.contains(u'/') || section.contains(u'\\'))
                faults << QStringLiteral("[%1]: a section's name has no '/' or '\\' "
                                         "(line %2)")
                              .arg(section)
                              .arg(number);
            else if (section != u"broker" && section.compare(u"broker", Qt::CaseInsensitive) == 0)
                faults << QStringLiteral("[%1]: the broker's section is [broker], in lower case "
                                         "(line %2)")
                              .arg(section)
                              .arg(number);
            continue;
        }
        // The first '=' ends the key; later ones belong to the value.
        const qsizetype equals = line.indexOf(u'=');
        if (equals < 0)
            continue; // QSettings skips it too; nothing is taken from it
        const QString key = line.left(equals).trimmed();
        const QString where = section.isEmpty() ? key : QStringLiteral("[%1] %2").arg(section, key);
        if (key.contains(u'/') || key.contains(u'\\'))
            faults << QStringLiteral("%1: unknown key; a key has no '/' or '\\' (line %2)")
                          .arg(where)
                          .arg(number);
        // No line holds a '\n', so joining with it cannot make two different pairs of section and
        // key look alike.
        const QString id = section + u'\n' + key;
        if (const auto seen = keyLines.constFind(id); seen != keyLines.cend())
            faults << QStringLiteral("%1: given twice (lines %2 and %3); give each key once")
                          .arg(where)
                          .arg(*seen)
                          .arg(number);
        else
            keyLines.insert(id, number);
    }
    return faults;
}

} // namespace

// The pointer goes into `motors` and holds only as long as that list is neither changed nor
// destroyed. Names are compared with case, addresses without.
const MotorConfig *BusConfig::motor(const QString &nameOrAddress) const
{
    for (const MotorConfig &m : motors)
        if (m.name == nameOrAddress || m.address.compare(nameOrAddress, Qt::CaseInsensitive) == 0)
            return &m;
    return nullptr;
}

const BusConfig *GatewayConfig::bus(const QString &name) const
{
    for (const BusConfig &b : buses)
        if (b.name == name)
            return &b;
    return nullptr;
}

// Serves the TLS key as well as the password file. Follows symbolic links, so the target's mode is
// what counts.
QString passwordFileFault(const QString &path)
{
    struct stat st = {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("\"%1\" cannot be read: %2")
            .arg(path, QString::fromLocal8Bit(strerror(errno)));
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("\"%1\" is not a regular file").arg(path);
    // Execute bits are not looked at: 0600 and 0400 pass, while 0640 is refused for the group's
    // read bit and shown as "0640".
    if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH))
        return QStringLiteral("\"%1\" may be read or written by others (mode %2): "
                              "chmod 600 it")
            .arg(path)
            .arg(st.st_mode & 07777, 4, 8, QChar(u'0'));
    return {};
}

ReadConfig readGatewayConfig(const QString &path)
{
    ReadConfig read;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        read.errors << QStringLiteral("cannot be read: %1").arg(file.errorString());
        return read;
    }
    // A gateway's file is a few lines; anything near this is not one.
    constexpr qint64 kMaxConfigBytes = 1 << 20;
    // One byte more than the limit is asked for, which tells a file of exactly 1048576 bytes,
    // still accepted, from a larger one.
    const QByteArray text = file.read(kMaxConfigBytes + 1);
    file.close();
    if (text.size() > kMaxConfigBytes) {
        read.errors << QStringLiteral("larger than %1 bytes: not a gateway's configuration")
                           .arg(kMaxConfigBytes);
        return read;
    }
    // The rest of the reading would take these faults for others.
    read.errors = layoutFaults(text);
    if (!read.errors.isEmpty())
        return read;

    // QSettings reads the path again by itself; `text` served only the layout check.
    QSettings settings(path, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        read.errors << u"not an INI file QSettings can read"_s;
        return read;
    }
    // Keys outside every section land in QSettings' "General" group.
    for (const QString &key : settings.childKeys())
        read.errors
            << QStringLiteral("%1: outside every section; put it under [broker] or a bus").arg(key);

    // Also runs when there is no [broker] section; the defaults of BrokerConfig then stand.
    readBroker(settings, read.config.broker, read.errors);
    // An exact comparison is enough, since layoutFaults() has already refused other spellings such
    // as [Broker].
    for (const QString &group : settings.childGroups())
        if (group != u"broker")
            read.config.buses.append(readBus(settings, group, read.errors));
    if (read.config.buses.isEmpty())
        read.errors << u"no bus: add a section such as [a] with line="_s;
    return read;
}
