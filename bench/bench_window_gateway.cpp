// How long the real window takes from a command button's click to the fields
// showing the motor's reply when its port is pinned to a bus behind
// motor485-gateway: Debian's mosquitto on 127.0.0.1, the real gateway and the
// real simulator, the window on the offscreen platform.
//
// The reference, in the same run and the same process: a second window whose
// port is a simulator's own device (the direct line), on a simulator started
// with the same settings. The two windows take turns, one command each, so
// that whatever else the machine does falls on both alike.
//
// Two settings of the simulators, in the same run: a motor that answers at
// once (what the path itself adds), and one as bench/gateway_bench.py plays
// it (20 ms before a reply, paced at 9600 baud).
//
//   bench_window_gateway SIM [COMMANDS]
//
// Prints "name value" lines for scripts/bench; times in microseconds. The
// gateway is the one this build made (MOTOR485_GATEWAY_PATH).
#include "bench/percentile.h"
#include "serial/serial_link.h"
#include "tests/gateway/gateway_fixture.h"
#include "tests/sim/sim_process.h"
#include "ui/logic/process_state.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

using namespace Qt::StringLiterals;
using namespace gateway_fixture;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDefaultCommands = 300;
constexpr int kWarmUp = 20;         // first commands of each window, not counted
constexpr int kReplyLimitMs = 5000; // a command without its reply by then is counted lost
constexpr int kSettleMs = 5;        // after each reply: its repaint and flash start on their own
const QString kMotor = u"010203"_s; // the simulator's one motor; the reply's address

// One window on one port, and the times it took.
struct Path
{
    const char *name;
    int port;
    ProcessState state;
    std::unique_ptr<MainWindow> window;
    std::vector<double> us;
    int lost = 0;

    // Each window has a port file of its own, naming its port.
    bool open(const QString &folder)
    {
        const QString portFile = QDir(folder).filePath(u"端口列表-%1.TXT"_s.arg(port));
        writeFile(portFile, QByteArray::number(port));
        window = std::make_unique<MainWindow>(state, portFile);
        window->onWindowCreated();
        window->show();
        // A bus behind the gateway is reached off the window's thread.
        QElapsedTimer opening;
        opening.start();
        while (!window->serialLink().isOpen() && opening.elapsed() < 5000)
            QTest::qWait(5);
        return window->serialLink().isOpen();
    }

    // From the click on 按钮_停 (which moves nothing) to the reply's address
    // in 编辑框_通读地址, which only a valid reply writes.
    void command(bool counted)
    {
        auto *readBack = window->findChild<QLineEdit *>(u"编辑框_通读地址"_s);
        auto *button = window->findChild<QPushButton *>(u"按钮_停"_s);
        readBack->clear();
        QEventLoop loop;
        Clock::time_point shown{};
        const QMetaObject::Connection watch =
            QObject::connect(readBack, &QLineEdit::textChanged, [&](const QString &text) {
                if (text == kMotor && shown == Clock::time_point{}) {
                    shown = Clock::now();
                    loop.quit();
                }
            });
        QTimer::singleShot(kReplyLimitMs, &loop, &QEventLoop::quit);
        const Clock::time_point clicked = Clock::now();
        QTest::mouseClick(button, Qt::LeftButton);
        // The reply may have come in while the click's handler let events run.
        if (shown == Clock::time_point{})
            loop.exec();
        QObject::disconnect(watch);
        if (shown == Clock::time_point{}) {
            ++lost;
            return;
        }
        if (counted)
            us.push_back(std::chrono::duration<double, std::micro>(shown - clicked).count());
        QTest::qWait(kSettleMs);
    }
};

// One setting of the simulators: both windows, `commands` each, taking turns.
// Prints its lines under `name`; false when something did not start or a
// command went unanswered.
bool measure(const char *name, const QStringList &simSettings, const QString &simPath,
             const Broker &broker, int commands)
{
    // The same simulator twice: one behind the gateway, one for the direct line.
    const QStringList simArgs =
        simSettings + QStringList{u"--motor"_s, kMotor, u"--ports"_s, u"1"_s};
    SimFixture behindGateway(simPath, simArgs);
    SimFixture direct(simPath, simArgs);
    if (!behindGateway.isReady() || !direct.isReady()) {
        std::fprintf(stderr, "%s: the simulators did not start\n", name);
        return false;
    }
    // A bus of its own per setting: the broker keeps the last one's states.
    const QString bus = QString::fromLatin1(name);
    GatewayProcess gateway(broker.port(),
                           u"[%1]\nline=%2\npoll=0\n"_s.arg(bus, behindGateway.port(1)),
                           u"discovery=false\n"_s);
    if (!waitForRetained(broker.port(), u"motor485/%1/state"_s.arg(bus), R"("state":"online")")) {
        std::fprintf(stderr, "%s: the gateway's bus did not come online\n%s\n", name,
                     qPrintable(gateway.errors()));
        return false;
    }

    QTemporaryDir folder;
    QDir(folder.path()).mkpath(u"ports"_s);
    const QString ports = folder.filePath(u"ports"_s);
    QFile::link(QFileInfo(direct.port(1)).canonicalFilePath(), ports + u"/com1"_s);
    writeFile(ports + u"/com2"_s,
              u"mqtt://127.0.0.1:%1/%2\n"_s.arg(broker.port()).arg(bus).toUtf8());
    qputenv("MOTOR485_PORT_DIR", QFile::encodeName(ports));

    Path paths[] = {{"direct", 1, {}, {}, {}, 0}, {"gateway", 2, {}, {}, {}, 0}};
    for (Path &path : paths) {
        if (!path.open(folder.path())) {
            std::fprintf(stderr, "%s: the %s window did not open its port\n", name, path.name);
            return false;
        }
    }
    for (int i = 0; i < kWarmUp + commands; ++i)
        for (Path &path : paths)
            path.command(i >= kWarmUp);

    const Path &d = paths[0];
    const Path &g = paths[1];
    const auto print = [name](const char *what, double value) {
        std::printf("%s_%s %.1f\n", name, what, value);
    };
    print("commands", double(commands));
    print("direct_median_us", percentile(d.us, 0.5));
    print("direct_p99_us", percentile(d.us, 0.99));
    print("gateway_median_us", percentile(g.us, 0.5));
    print("gateway_p99_us", percentile(g.us, 0.99));
    std::printf("%s_median_ratio %.2f\n", name, percentile(g.us, 0.5) / percentile(d.us, 0.5));
    std::printf("%s_p99_ratio %.2f\n", name, percentile(g.us, 0.99) / percentile(d.us, 0.99));
    print("direct_lost", double(d.lost));
    print("gateway_lost", double(g.lost));
    std::fflush(stdout);
    return d.lost + g.lost == 0;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_window_gateway SIM [COMMANDS]\n");
        return 2;
    }
    const QString simPath = QString::fromLocal8Bit(argv[1]);
    const int commands =
        argc > 2 ? std::max(1, QString::fromLocal8Bit(argv[2]).toInt()) : kDefaultCommands;

    // As the README advises: without it mosquitto holds a small packet back
    // until the one before is acknowledged.
    Broker broker(u"allow_anonymous true\nset_tcp_nodelay true\n"_s);
    if (!broker.isReady()) {
        std::fprintf(stderr, "mosquitto did not start\n%s\n", broker.output().constData());
        return 1;
    }
    // A motor that answers at once: what the path itself adds. Then one as
    // the gateway's own benchmark plays it: 20 ms before a reply, paced at
    // 9600 baud.
    const bool quick = measure("window_quick", kQuickSim, simPath, broker, commands);
    const bool paced =
        measure("window_paced", {u"--reply-delay"_s, u"20"_s}, simPath, broker, commands);
    return quick && paced ? 0 : 1;
}
