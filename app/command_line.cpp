/*
 * Turns the argument list into one CommandLine: an action, plus an error text when that action is
 * Fail. parseCommandLine walks the list once and asks findQtOption about dashed arguments it does
 * not handle itself, so Qt's options are checked and stepped over, not acted upon. It has no case
 * for --log, which must be taken out of the list beforehand or it fails as unknown. versionText
 * and helpText only build their texts; printing is left to the caller.
 */
#include "app/command_line.h"

#include "serial/port_file_place.h"

#include <iterator>

namespace {

// The options that every Qt program takes (QGuiApplication, QApplication and
// the X11 platform), each with one dash or two.
struct QtOption
{
    const char *name;
    bool takesValue;  // the next argument
    bool inlineValue; // also as -name=value
};

constexpr QtOption kQtOptions[] = {
    {"platform", true, false},
    {"platformpluginpath", true, false},
    {"platformtheme", true, false},
    {"plugin", true, false},
    {"qwindowgeometry", true, false},
    {"qwindowicon", true, false},
    {"qwindowtitle", true, false},
    {"session", true, false},
    {"display", true, false},
    {"geometry", true, false},
    {"style", true, true},
    {"stylesheet", true, true},
    {"reverse", false, false},
    {"widgetcount", false, false},
    {"qmljsdebugger", false, true},
};

// Strips the dashes, cuts the name at the first '=' and looks it up in the table. `inlined` is set
// even when nothing is found. For -style=fusion the name is "style" and inlined is true;
// -platform=xcb gives nullptr, since platform has no inline form, and is reported as unknown.
const QtOption *findQtOption(const QString &arg, bool &inlined)
{
    QString name = arg.mid(arg.startsWith(u"--") ? 2 : 1);
    const qsizetype eq = name.indexOf(u'=');
    inlined = eq >= 0;
    if (inlined)
        name.truncate(eq);
    for (const QtOption &option : kQtOptions)
        if (name == QLatin1String(option.name) && (!inlined || option.inlineValue))
            return &option;
    return nullptr;
}

} // namespace

CommandLine parseCommandLine(const QStringList &args)
{
    CommandLine line;
    auto fail = [&line](const QString &error) {
        line.action = CommandLine::Action::Fail;
        line.error = error;
        return line;
    };
    bool help = false;
    bool version = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (arg == u"-h" || arg == u"--help") {
            help = true;
        } else if (arg == u"--version") {
            version = true;
        } else if (arg.startsWith(u'-') && arg.size() > 1) {
            bool inlined = false;
            const QtOption *option = findQtOption(arg, inlined);
            if (!option)
                return fail(QStringLiteral("unknown option '%1'").arg(arg));
            // The increment steps over a value given as its own argument, so the loop never judges
            // it, even if it starts with a dash. For {"-platform", "xcb"} i becomes 1, which is
            // below the size 2; for "-platform" alone it becomes 1, equals the size, and the value
            // is missing.
            if (option->takesValue && !inlined && ++i == args.size())
                return fail(QStringLiteral("%1: a value is missing").arg(arg));
        } else {
            // A lone "-" and an empty argument end here too.
            return fail(QStringLiteral("unexpected argument '%1'").arg(arg));
        }
    }
    // Decided after the loop, so a mistake anywhere in the list wins over --help, and --help wins
    // over --version.
    if (help)
        line.action = CommandLine::Action::ShowHelp;
    else if (version)
        line.action = CommandLine::Action::ShowVersion;
    return line;
}

QString versionText()
{
    // The two literals are joined at compile time, so MOTOR485_VERSION must be a string literal.
    return QStringLiteral("motor485 " MOTOR485_VERSION);
}

QString helpText(const QString &portFile)
{
    // Both places are filled by one arg() call, so a "%2" inside the port file's path is not
    // replaced in turn.
    return QStringLiteral(
               "Usage: motor485 [--log FILE] [--help] [--version]\n"
               "\n"
               "motor485 drives motors on an RS-485 bus through a serial port. Pick the\n"
               "port with COM- and COM+, type a motor's address as six hex digits, a\n"
               "channel and a count byte, and send commands with the buttons or the letter\n"
               "keys. Every text of the window is Chinese.\n"
               "\n"
               "Options:\n"
               "  -h, --help     show this text\n"
               "  --version      show the version\n"
               "  --log FILE     append every frame sent and every byte received to FILE\n"
               "Qt's own options (-platform, -display, -style, -session, ...) are taken too.\n"
               "\n"
               "The port number:\n"
               "  The chosen port number is kept in the file\n"
               "    %1\n"
               "  read at start and written at exit. A copy installed in %2 keeps\n"
               "  it in $XDG_CONFIG_HOME/motor485/ (default ~/.config/motor485/); any other\n"
               "  copy keeps it beside the program.\n"
               "\n"
               "Environment:\n"
               "  MOTOR485_PORT_DIR  a folder whose entry comN is port n, and nothing else\n"
               "                     is (motor485-sim makes such a folder)\n"
               "  MOTOR485_LOG       the traffic log's file when --log names none\n"
               "  XDG_CONFIG_HOME    the configuration folder of an installed copy\n"
               "  DISPLAY            the X display that shows the window\n")
        .arg(portFile, installedProgramDir());
}
