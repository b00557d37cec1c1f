/*
 * Turns the command line into options or one error text, in two stages. The first reads the
 * arguments from left to right, checks each value by itself and sets plain words aside; the second
 * takes the action from the one word left and refuses options that do not fit it. Options may
 * therefore stand on either side of the word. The first problem found ends the parse. Nothing here
 * opens a port or sends.
 */
#include "ctl/ctl_options.h"

#include "serial/port_naming.h"

#include "protocol/address_codec.h"
#include "protocol/number_text.h"

#include <iterator>

namespace {

enum class Opt { Port, Device, Address, Channel, Count, Timeout, Retries, Repeat, Interval, Json, Echo };

struct OptionRow
{
    const char *name;
    Opt opt;
    bool takesValue;
};

// The order matters for errors: misplaced options are looked for in row order, not in the order
// typed.
constexpr OptionRow kOptionRows[] = {
    {"--port", Opt::Port, true},         {"--device", Opt::Device, true},
    {"--address", Opt::Address, true},   {"--channel", Opt::Channel, true},
    {"--count", Opt::Count, true},       {"--timeout", Opt::Timeout, true},
    {"--retries", Opt::Retries, true},   {"--repeat", Opt::Repeat, true},
    {"--interval", Opt::Interval, true}, {"--json", Opt::Json, false},
    {"--echo", Opt::Echo, true},
};

// Decimal digits only, within [low, high].
std::optional<int> wholeNumber(const QString &text, int low, int high)
{
    // Ten digits are enough for the largest int, 2147483647, and can never overflow the 64-bit
    // conversion below. Leading zeros count towards the ten.
    if (text.isEmpty() || text.size() > 10)
        return std::nullopt;
    // Checked by hand because toLongLong would also take a sign or surrounding spaces, as in "+5".
    for (QChar c : text)
        if (c < u'0' || c > u'9')
            return std::nullopt;
    const qint64 value = text.toLongLong();
    if (value < low || value > high)
        return std::nullopt;
    return int(value);
}

// What a channel or count field holds once the operator has typed it and
// left it: up to three digits, 0..255.
bool isByteNumberText(const QString &text)
{
    // The length is a rule of its own: with three digits allowed, 007 passes and 0007 does not,
    // though both are in range.
    return text.size() <= kByteNumberTypingLimit && wholeNumber(text, 0, 255).has_value();
}

QString quoted(const QString &text)
{
    return u'"' + text + u'"';
}

} // namespace

ParsedCtlOptions parseCtlOptions(const QStringList &args)
{
    ParsedCtlOptions parsed;
    CtlOptions &o = parsed.options;
    // A failed result still carries the options read up to then, so the error has to be looked at
    // before them.
    auto fail = [&parsed](const QString &error) {
        parsed.error = error;
        return parsed;
    };

    bool help = false;
    bool version = false;
    QStringList words;
    // Which options were typed, whatever their values. It catches repeats during the scan and,
    // once the command word is known, options that do not go with it.
    QList<Opt> given;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        // Help and version have no row in the table, so they may be repeated and stand beside any
        // command.
        if (arg == u"-h" || arg == u"--help") {
            help = true;
            continue;
        }
        if (arg == u"--version") {
            version = true;
            continue;
        }
        // A lone dash counts as a word, so it ends up as an unknown command rather than an unknown
        // option.
        if (!arg.startsWith(u'-') || arg == u"-") {
            words << arg;
            continue;
        }

        QString name = arg;
        std::optional<QString> value;
        if (const qsizetype eq = arg.indexOf(u'='); eq > 0) {
            name = arg.left(eq);
            value = arg.mid(eq + 1);
        }
        const auto row =
            std::find_if(std::begin(kOptionRows), std::end(kOptionRows),
                         [&](const OptionRow &r) { return name == QLatin1String(r.name); });
        if (row == std::end(kOptionRows))
            return fail(QStringLiteral("unknown option %1").arg(quoted(name)));
        // Both spellings count as the same option, so --port 1 --port=2 is refused.
        if (given.contains(row->opt))
            return fail(QStringLiteral("%1 given twice").arg(name));
        given << row->opt;
        if (!row->takesValue) {
            if (value)
                return fail(QStringLiteral("%1 takes no value").arg(name));
        } else if (!value) {
            if (i + 1 == args.size())
                return fail(QStringLiteral("%1 needs a value").arg(name));
            // The next argument is the value even when it begins with a dash: in --port --json,
            // the text --json is tried as a port number and fails. Advancing i keeps the loop from
            // reading it again as an option.
            value = args[++i];
        }

        // An option that takes a value has one by now, so the cases below may dereference it;
        // Json, the only one without, does not.
        switch (row->opt) {
        case Opt::Port:
            o.port = wholeNumber(*value, 1, 255);
            if (!o.port)
                return fail(QStringLiteral("--port: %1 is not a port number from 1 to 255")
                                .arg(quoted(*value)));
            break;
        case Opt::Echo: {
            const std::optional<EchoSetting> echo = echoSettingFromText(*value);
            if (!echo)
                return fail(QStringLiteral("--echo: %1 is not auto, on or off").arg(quoted(*value)));
            o.echo = *echo;
            break;
        }
        case Opt::Device:
            // Only an empty text is refused here; whether the path or URL leads anywhere is not
            // checked.
            if (value->isEmpty())
                return fail(QStringLiteral("--device needs a path or a URL"));
            o.device = *value;
            break;
        case Opt::Address:
            if (!isAddressText(*value))
                return fail(QStringLiteral("--address: %1 is not 1 to 6 hexadecimal digits")
                                .arg(quoted(*value)));
            o.address = *value;
            break;
        // The text is stored as typed once it passes, not the number: 007 stays 007.
        case Opt::Channel:
        case Opt::Count:
            if (!isByteNumberText(*value))
                return fail(QStringLiteral("%1: %2 is not a number from 0 to 255")
                                .arg(name, quoted(*value)));
            (row->opt == Opt::Channel ? o.channel : o.count) = *value;
            break;
        case Opt::Timeout:
            if (const auto ms = wholeNumber(*value, 1, kMaxTimeoutMs))
                o.timeoutMs = *ms;
            else
                return fail(QStringLiteral("--timeout: %1 is not a time from 1 to %2 ms")
                                .arg(quoted(*value))
                                .arg(kMaxTimeoutMs));
            break;
        case Opt::Retries:
            // Counts the sends after the first: 0 means a single try, 2 up to three.
            if (const auto n = wholeNumber(*value, 0, kMaxRetries))
                o.retries = *n;
            else
                return fail(QStringLiteral("--retries: %1 is not a number from 0 to %2")
                                .arg(quoted(*value))
                                .arg(kMaxRetries));
            break;
        case Opt::Repeat:
            if (const auto n = wholeNumber(*value, 0, std::numeric_limits<int>::max()))
                o.repeat = *n;
            else
                return fail(QStringLiteral("--repeat: %1 is not a count (0 repeats until "
                                           "interrupted)")
                                .arg(quoted(*value)));
            // Kept apart from the count so that the --interval check below can tell that --repeat
            // was typed, whatever its number.
            o.repeatGiven = true;
            break;
        case Opt::Interval:
            // Zero is accepted here, unlike for --timeout: it means no pause between commands.
            if (const auto ms = wholeNumber(*value, 0, kMaxTimeoutMs))
                o.intervalMs = *ms;
            else
                return fail(QStringLiteral("--interval: %1 is not a time from 0 to %2 ms")
                                .arg(quoted(*value))
                                .arg(kMaxTimeoutMs));
            break;
        case Opt::Json:
            o.json = true;
            break;
        }
    }

    // Comes before the checks on words, so --help needs no command and hides a wrong one. Errors
    // from the scan still win: --help --port 0 fails on the port. With both flags, help goes
    // before version.
    if (help) {
        o.action = CtlOptions::Action::Help;
        return parsed;
    }
    if (version) {
        o.action = CtlOptions::Action::Version;
        return parsed;
    }
    if (words.isEmpty())
        return fail(QStringLiteral("no command given"));
    // Also catches a value given to a flag: --json true open leaves the words true and open.
    if (words.size() > 1)
        return fail(QStringLiteral("one command at a time, not %1").arg(words.join(u", ")));

    o.word = words.front();
    // Each action adds its own options to this list; ports adds none and so takes only --json.
    QList<Opt> allowed{Opt::Json};
    if (o.word == u"monitor") {
        o.action = CtlOptions::Action::Monitor;
        allowed << Opt::Port << Opt::Device << Opt::Echo;
    } else if (o.word == u"ports") {
        o.action = CtlOptions::Action::Ports;
    } else if (o.word == u"diagnose") {
        o.action = CtlOptions::Action::Diagnose;
        allowed << Opt::Port << Opt::Device << Opt::Address << Opt::Echo;
    } else {
        // Reached only when the word is none of the three above, so a table entry with one of
        // those names would never be found.
        const auto command =
            std::find_if(std::begin(kCommandWords), std::end(kCommandWords),
                         [&](const CommandWord &c) { return o.word == QLatin1String(c.word); });
        if (command == std::end(kCommandWords))
            return fail(QStringLiteral("unknown command %1").arg(quoted(o.word)));
        o.action = CtlOptions::Action::Command;
        o.code = command->code;
        // With --json this makes every row of the option table. A new option has to be added here
        // as well, or commands refuse it.
        allowed << Opt::Port << Opt::Device << Opt::Address << Opt::Channel << Opt::Count
                << Opt::Timeout << Opt::Retries << Opt::Repeat << Opt::Interval << Opt::Echo;
    }
    // Has to wait until the word is known. For ports --count 2 --port 1 the error names --port,
    // whose row comes first.
    for (const OptionRow &row : kOptionRows)
        if (given.contains(row.opt) && !allowed.contains(row.opt))
            return fail(
                QStringLiteral("%1 does not go with %2").arg(QLatin1String(row.name), o.word));

    if (o.port && !o.device.isEmpty())
        return fail(QStringLiteral("--port and --device name the port twice: give one"));
    // Follows the check above, so monitor --interval 5 is told that --interval does not go with
    // monitor, not that --repeat is absent.
    if (given.contains(Opt::Interval) && !o.repeatGiven)
        return fail(QStringLiteral("--interval goes with --repeat"));
    return parsed;
}

QString ctlVersionText()
{
    // The macro has to be a string literal: it is joined to the name at compile time.
    return QStringLiteral("motor485ctl " MOTOR485_VERSION);
}

QString ctlHelpText()
{
    // Written by hand, not built from the tables: a change to a command word, an option, a range
    // or a default has to be repeated here.
    return QStringLiteral(
        "Usage: motor485ctl [--port N | --device PATH|URL] [--address HEX] [--channel N]\n"
        "                   [--count N] [--timeout MS] [--retries N] [--echo auto|on|off]\n"
        "                   [--repeat N [--interval MS]] [--json] COMMAND\n"
        "       motor485ctl [--port N | --device PATH|URL] [--echo auto|on|off] [--json] monitor\n"
        "       motor485ctl [--json] ports\n"
        "       motor485ctl [--port N | --device PATH|URL] [--address HEX] [--echo auto|on|off]\n"
        "                   [--json] diagnose\n"
        "\n"
        "Sends motor485's commands from a script: the same frames, byte for byte,\n"
        "as the window's buttons, on the same serial port, under the same lock.\n"
        "\n"
        "Commands:\n"
        "  open, stop, close          open (11), stop (55), close (33)\n"
        "  full-open, full-close      full-speed open (1E) and close (3C)\n"
        "  proportional               proportional control (04), to the count\n"
        "  read-position              read the current position (00)\n"
        "  read-address               the broadcast address read (20, address 000000)\n"
        "  pair                       pairing (CC)\n"
        "  monitor                    print every frame seen on the line, sending\n"
        "                             nothing, until Ctrl-C\n"
        "  ports                      the port numbers that name a device or a serial\n"
        "                             server, and whether each opens, or why not\n"
        "  diagnose                   why a motor does not answer: the line, what comes\n"
        "                             back to a read-position and to the broadcast, one\n"
        "                             verdict and what to do\n"
        "\n"
        "Options:\n"
        "  --port N          port number 1..255, numbered as the window numbers them\n"
        "                    (default: the port the window remembers, else 1)\n"
        "  --device PATH|URL a serial device by its path instead, or a serial server:\n"
        "                    rfc2217://HOST:PORT (RFC 2217) or tcp://HOST:PORT (raw);\n"
        "                    in TLS rfc2217+tls:// or tcp+tls://, with\n"
        "                    ?ca=PATH&cert=PATH&key=PATH (without ca: the system's CAs)\n"
        "  --echo auto|on|off whether the adapter hears its own frames: on, off, or\n"
        "                    auto (default, or what the port's pin says): learnt from\n"
        "                    the traffic. Six bytes equal to the frame's own first six\n"
        "                    are never taken for a reply unless the line does not echo\n"
        "  --address HEX     the motor's address, 1 to 6 hex digits, as typed in the\n"
        "                    window; completed with leading zeros (default 010203)\n"
        "  --channel N       channel number 0..255 (default 1)\n"
        "  --count N         count byte 0..255 (default 2)\n"
        "  --timeout MS      how long to wait for a valid reply (default 500)\n"
        "  --retries N       how often to send again without one (default 2). A motor\n"
        "                    whose reply was lost has carried the command out: open and\n"
        "                    close sent again move it again\n"
        "  --repeat N        send the command N times (0: until Ctrl-C), then a summary\n"
        "  --interval MS     pause between the repeated commands (default 0)\n"
        "  --json            one JSON object per line instead of text\n"
        "  -h, --help        show this text\n"
        "  --version         show the version\n"
        "\n"
        "Each command prints one line: the frame sent, the reply, the motor's address\n"
        "and value, and the round trip. A reply is valid when its checksum holds and it\n"
        "carries the motor's address and the command's code; to the broadcast, when\n"
        "its checksum holds and the line stays quiet for 20 ms after its sixth byte.\n"
        "\n"
        "Exit status:\n"
        "  0  a valid reply (with --repeat: to every command)\n"
        "  1  no valid reply after the retries (diagnose: a verdict other than ok)\n"
        "  2  bad arguments; nothing was sent\n"
        "  3  the port cannot be opened, or closed under way\n"
        "\n"
        "Environment:\n"
        "  MOTOR485_PORT_DIR  a folder whose entry comN is port n, and nothing else is\n");
}
