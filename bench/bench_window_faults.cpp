// How long the real window's event loop is held while its line runs through a
// network that fails: the window on the offscreen platform, its port 1 pinned
// to a raw serial server (Debian's ser2net in front of the simulator) reached
// through the fault proxy of the network tests. A command goes out every
// 100 ms; a lost line is stepped away from and back to, as an operator does.
// A 1 ms timer on the window's thread measures every gap between its ticks.
//
// Two more phases step onto a port whose line keeps the start waiting for its
// whole limit: a serial server that does not answer the connection (a
// listener whose queue is full: the kernel drops the SYN) and a broker that
// takes the connection and never answers; the operator stays there until the
// start has ended, then steps back.
//
// The reference, in the same run: the same window on the same line with the
// proxy passing everything at once.
//
//   bench_window_faults SIM PROXY_SCRIPT [SECONDS_PER_PHASE]
//
// Prints "name value" lines for scripts/bench; times in milliseconds.
#include "bench/percentile.h"
#include "serial/serial_link.h"
#include "tests/network/ser2net_server.h"
#include "ui/logic/process_state.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// Every gap between the ticks of a 1 ms timer, from start() to take().
class LoopWatch : public QObject
{
public:
    LoopWatch()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_gaps.push_back(double(now - m_last) / 1e6);
            m_last = now;
        });
    }
    void start()
    {
        m_gaps.clear();
        m_clock.start();
        m_last = 0;
        m_timer.start();
    }
    std::vector<double> take()
    {
        m_timer.stop();
        return std::move(m_gaps);
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    std::vector<double> m_gaps;
};

// A listener on 127.0.0.1 that never accepts. `full`: its one place in the
// queue is taken, so the kernel answers no further SYN (a dark host);
// otherwise connections complete and nothing answers what they say.
class DeafListener
{
public:
    explicit DeafListener(bool full)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            ::listen(m_fd, full ? 0 : 8) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        if (full) {
            m_filler = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(m_filler, reinterpret_cast<sockaddr *>(&address), length) != 0)
                m_port = 0;
        }
    }
    ~DeafListener()
    {
        if (m_filler >= 0)
            ::close(m_filler);
        ::close(m_fd);
    }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_filler = -1;
    int m_port = 0;
};

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_window_faults SIM PROXY_SCRIPT [SECONDS_PER_PHASE]\n");
        return 2;
    }
    const int phaseMs = (argc > 3 ? QString::fromLocal8Bit(argv[3]).toInt() : 8) * 1000;

    QTemporaryDir folder;
    QProcess sim;
    sim.setProcessChannelMode(QProcess::MergedChannels);
    sim.start(QString::fromLocal8Bit(argv[1]),
              {u"--port-dir"_s, folder.filePath(u"sim"_s), u"--ports"_s, u"1"_s});
    QByteArray simOut;
    QElapsedTimer waited;
    waited.start();
    while (!simOut.contains("# ready") && waited.elapsed() < 20000) {
        sim.waitForReadyRead(100);
        simOut += sim.readAll();
    }
    const QString device = QFileInfo(folder.filePath(u"sim/com1"_s)).canonicalFilePath();
    Ser2netServer server(Ser2netServer::Mode::Raw, device);
    if (device.isEmpty() || !server.start()) {
        std::fprintf(stderr, "the simulator or ser2net did not start\n");
        return 1;
    }

    QProcess proxy;
    proxy.start(u"python3"_s,
                {QString::fromLocal8Bit(argv[2]), u"--serve"_s, QString::number(server.port())});
    QByteArray proxyOut;
    waited.restart();
    while (!proxyOut.contains('\n') && waited.elapsed() < 10000) {
        proxy.waitForReadyRead(100);
        proxyOut += proxy.readAllStandardOutput();
    }
    const quint16 proxyPort = proxyOut.trimmed().split(' ').value(1).toUShort();
    if (proxyPort == 0) {
        std::fprintf(stderr, "the proxy did not start\n");
        return 1;
    }
    const auto fault = [&proxy](const char *line) {
        proxy.write(QByteArray(line) + '\n');
        proxy.waitForBytesWritten(1000);
    };

    QDir(folder.path()).mkpath(u"ports"_s);
    QFile pin(folder.filePath(u"ports/com1"_s));
    if (!pin.open(QIODevice::WriteOnly))
        return 1;
    pin.write(u"tcp://127.0.0.1:%1\n"_s.arg(proxyPort).toUtf8());
    pin.close();
    qputenv("MOTOR485_PORT_DIR", folder.filePath(u"ports"_s).toLocal8Bit());

    ProcessState state;
    MainWindow window(state, folder.filePath(u"端口列表.TXT"_s));
    window.onWindowCreated();
    window.show();
    QApplication::setActiveWindow(&window);
    const bool active = QTest::qWaitForWindowActive(&window);
    // The server is reached off the window's thread.
    QElapsedTimer opening;
    opening.start();
    while (!window.serialLink().isOpen() && opening.elapsed() < 5000)
        QTest::qWait(10);
    if (!active || !window.serialLink().isOpen()) {
        std::fprintf(stderr, "the window did not open its line\n");
        return 1;
    }
    // The simulator's motor, as the operator types it.
    window.findChild<QLineEdit *>(u"编辑框_目标地址"_s)->setText(u"010203"_s);
    auto *command = window.findChild<QPushButton *>(u"按钮_停"_s); // moves nothing
    auto *down = window.findChild<QPushButton *>(u"按钮_COM减"_s);
    auto *up = window.findChild<QPushButton *>(u"按钮_COM加"_s);
    int bytes = 0;
    QObject::connect(&window.serialLink(), &SerialLink::byteReceived, [&bytes] { ++bytes; });

    // A command every 100 ms; a lost line stepped away from and back to, one
    // press in each turn of the hand, as no operator presses two buttons in
    // the same instant.
    int commands = 0;
    int steps = 0;
    bool steppedAway = false;
    QElapsedTimer away; // valid while the operator waits on a port that is starting
    QTimer operatorHand;
    operatorHand.setInterval(100);
    QObject::connect(&operatorHand, &QTimer::timeout, [&] {
        if (away.isValid()) {
            if (window.serialLink().isStarting() && away.elapsed() < 2 * SerialLink::kStartLimitMs)
                return;
            away.invalidate();
        }
        if (window.serialLink().isOpen() && !steppedAway) {
            command->click();
            ++commands;
        } else if (!steppedAway) {
            QTest::mousePress(up, Qt::LeftButton);
            QTest::mouseRelease(up, Qt::LeftButton);
            steppedAway = true;
        } else {
            QTest::mousePress(down, Qt::LeftButton);
            QTest::mouseRelease(down, Qt::LeftButton);
            steppedAway = false;
            ++steps;
        }
    });

    // Port 2, stepped up to from port 1, leads to a line that keeps its start
    // waiting while a dark phase runs, and to nothing otherwise.
    DeafListener darkHost(true);
    DeafListener deafBroker(false);
    if (darkHost.port() == 0 || deafBroker.port() == 0) {
        std::fprintf(stderr, "the deaf listeners did not start\n");
        return 1;
    }
    const QString secondPin = folder.filePath(u"ports/com2"_s);
    const auto stepOnto = [&](const QString &url) {
        QFile second(secondPin);
        if (second.open(QIODevice::WriteOnly))
            second.write((url + u"\n"_s).toUtf8());
        second.close();
        QTimer::singleShot(1000, [&] {
            QTest::mousePress(up, Qt::LeftButton);
            QTest::mouseRelease(up, Qt::LeftButton);
            steppedAway = true;
            away.start();
        });
    };

    struct Phase
    {
        const char *name;
        std::function<void()> arm;
    };
    const std::vector<Phase> phases = {
        {"clean", [] {}},
        {"delay_jitter", [&] { fault("delay 5 60"); }},
        {"split", [&] { fault("split"); }},
        {"stall", [&] { QTimer::singleShot(1000, [&] { fault("stall 3"); }); }},
        {"reset", [&] { QTimer::singleShot(1000, [&] { fault("reset 3"); }); }},
        {"restart",
         [&] {
             QTimer::singleShot(1000, [&] {
                 server.stop();
                 QTimer::singleShot(500, [&] { server.start(); });
             });
         }},
        {"dark_host", [&] { stepOnto(u"rfc2217://127.0.0.1:%1"_s.arg(darkHost.port())); }},
        {"dark_broker", [&] { stepOnto(u"mqtt://127.0.0.1:%1/a"_s.arg(deafBroker.port())); }},
    };

    LoopWatch watch;
    double worstFaulty = 0;
    double cleanMax = 0;
    operatorHand.start();
    for (const Phase &phase : phases) {
        fault("clear");
        QFile::remove(secondPin);
        const int commandsBefore = commands;
        const int bytesBefore = bytes;
        const int stepsBefore = steps;
        watch.start();
        phase.arm();
        QTest::qWait(phaseMs);
        const std::vector<double> gaps = watch.take();
        const double max = gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end());
        std::printf("phase_%s_max_ms %.1f\n", phase.name, max);
        std::printf("phase_%s_p99_ms %.2f\n", phase.name, percentile(gaps, 0.99));
        std::printf("phase_%s_commands %d\n", phase.name, commands - commandsBefore);
        std::printf("phase_%s_replies %d\n", phase.name, (bytes - bytesBefore) / 6);
        std::printf("phase_%s_port_steps %d\n", phase.name, steps - stepsBefore);
        if (std::string(phase.name) == "clean")
            cleanMax = max;
        else
            worstFaulty = std::max(worstFaulty, max);
    }
    operatorHand.stop();
    std::printf("window_faults_max_block_ms %.1f\n", worstFaulty);
    std::printf("window_clean_max_block_ms %.1f\n", cleanMax);
    proxy.closeWriteChannel();
    proxy.waitForFinished(3000);
    if (proxy.state() != QProcess::NotRunning)
        proxy.kill();
    server.stop();
    sim.terminate();
    sim.waitForFinished(5000);
    return 0;
}
