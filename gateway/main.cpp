// motor485-gateway: the serial buses of this machine on an MQTT broker, for
// every program of the plant at once. QtCore, the serial port and
// libmosquitto; no display.
#include "gateway/gateway.h"
#include "gateway/gateway_check.h"
#include "gateway/gateway_config.h"
#include "posix/signal_bridge.h"

#include <QCoreApplication>
#include <csignal>
#include <cstdio>

namespace {

// Three ends share this status: an argument main() cannot use, a configuration with errors and a
// base that another gateway serves. printHelp() and --check's users know it as the number 2, so a
// change here has to reach that text too.
constexpr int kExitUsage = 2;
const char *const kDefaultConfig = "/etc/motor485/gateway.conf";
constexpr int kCheckBrokerLimitMs = 10'000;

void printHelp()
{
    std::printf("Usage: motor485-gateway [--config FILE] [--check]\n"
                "\n"
                "Owns the serial buses that FILE names and takes their motors' commands\n"
                "from an MQTT broker, one at a time per bus, answering each.\n"
                "\n"
                "  --config FILE  the configuration (default %s); secrets such as the\n"
                "                 broker's password are read from the files it names\n"
                "  --check        read the configuration, try the broker and each bus\n"
                "                 once, say what answered and why not, and exit: 0 all\n"
                "                 answered, 1 not, 2 the configuration is refused\n"

                "  -h, --help     show this text\n"
                "  --version      show the version\n"
                "\n"
                "Ends with status 2 at start, publishing nothing, when another gateway\n"
                "is online on the configured base and answers a ping; an online state\n"
                "that no gateway answers for within 3 s is taken over.\n",
                kDefaultConfig);
}

} // namespace

int main(int argc, char *argv[])
{
    QString configPath = QString::fromUtf8(kDefaultConfig);
    bool check = false;
    // The arguments are read before the application object exists, so --help and --version answer
    // without a configuration, a broker or a bus. They act as soon as they are met: "--check
    // --version" prints the version and checks nothing.
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            printHelp();
            return 0;
        }
        if (arg == "--version") {
            std::printf("motor485-gateway %s\n", MOTOR485_VERSION);
            return 0;
        }
        if (arg == "--check") {
            check = true;
        } else if (arg == "--config" && i + 1 < argc) {
            // ++i consumes the file's name, so the loop does not take it for an option next. A
            // "--config" in last place has no name to consume and falls through to the usage
            // error, which words its message for that case. When the option is repeated, the last
            // one counts.
            configPath = QString::fromLocal8Bit(argv[++i]);
        } else if (arg.startsWith("--config=")) {
            configPath = QString::fromLocal8Bit(arg.mid(9));
        } else {
            std::fprintf(stderr, "motor485-gateway: %s %s\nTry 'motor485-gateway --help'.\n",
                         arg == "--config" ? "--config needs a file:" : "unknown argument",
                         arg == "--config" ? "" : arg.constData());
            return kExitUsage;
        }
    }

    QCoreApplication app(argc, argv);
    const ReadConfig read = readGatewayConfig(configPath);
    // Every error is printed, not just the first, and no Gateway has been made yet.
    if (!read.errors.isEmpty()) {
        for (const QString &error : read.errors)
            std::fprintf(stderr, "motor485-gateway: %s: %s\n", configPath.toUtf8().constData(),
                         error.toUtf8().constData());
        return kExitUsage;
    }

    if (check) {
        // A check ends here: it never constructs a Gateway and never enters the event loop.
        const CheckReport report = checkGateway(read.config, kCheckBrokerLimitMs);
        for (const QString &line : report.lines)
            std::printf("%s\n", line.toUtf8().constData());
        return report.allOk ? 0 : 1;
    }

    // Declared after app and before signals_, so it outlives the bridge whose handler refers to it
    // and is destroyed before the application object.
    Gateway gateway(read.config);
    SignalBridge signals_({SIGTERM, SIGINT, SIGHUP});
    QObject::connect(&signals_, &SignalBridge::caught, &app, [&gateway, &app] {
        // Stopped before the loop is told to end. quit() makes exec() return 0, so an end by
        // signal counts as success.
        gateway.stop();
        app.quit();
    });
    // Another gateway serves the base: status 2, which the service does not
    // restart on, as for a configuration it cannot use.
    // Queued: it is told from inside the broker connection's own call.
    QObject::connect(
        &gateway, &Gateway::refusedToStart, &app,
        [&gateway, &app] {
            gateway.stop();
            // Becomes exec()'s return value. exit() has no effect before the loop runs, so the
            // queued connection also covers a refusal told during start().
            app.exit(kExitUsage);
        },
        Qt::QueuedConnection);
    // Last, once both handlers are connected, so that nothing it emits goes unheard.
    gateway.start();
    return app.exec();
}
