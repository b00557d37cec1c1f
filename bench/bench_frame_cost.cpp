// What one seven-byte command frame costs through SerialLink on a
// pseudo-terminal (a peer thread reads the master side), and how busy the
// process is once the device has gone, with and without the link's handling.
#include "protocol/command_frame.h"
#include "serial/serial_link.h"
#include "tests/serial/process_cpu.h"
#include "tests/serial/pseudo_terminal.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSerialPort>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <numeric>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kFrames = 10'000;
// Sent ahead of the measured frames and left out of the costs, though their bytes and failed
// writes still count.
constexpr int kWarmUpFrames = 200;
constexpr int kIdleMeasureMs = 1000;

// The device side: reads whatever the link writes.
class Peer
{
public:
    explicit Peer(int fd) : m_thread([this, fd] { run(fd); }) {}
    ~Peer()
    {
        // The thread sees the flag once its current poll returns, so the join takes about 20 ms at
        // most when no data comes.
        m_stop = true;
        m_thread.join();
    }
    long long bytes() const { return m_bytes; }

private:
    void run(int fd)
    {
        char chunk[256];
        while (!m_stop) {
            pollfd ready{fd, POLLIN, 0};
            // The timeout lets the loop look at m_stop again while the line is silent; a plain
            // blocking read could keep the destructor waiting for ever.
            if (::poll(&ready, 1, 20) <= 0)
                continue;
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got > 0)
                m_bytes += got;
        }
    }

    std::atomic<bool> m_stop{false};
    std::atomic<long long> m_bytes{0};
    // Declared last because the thread starts while the members are being built, and it uses the
    // flag and the counter above.
    std::thread m_thread;
};

// Share of one core the process uses while its event loop runs for a second.
double idleCpuShare()
{
    QElapsedTimer wall;
    const double before = cpuSeconds();
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(kIdleMeasureMs, &loop, &QEventLoop::quit);
    loop.exec();
    // CPU time divided by the measured wall time, not by the nominal second, as the loop may quit
    // late. 0.05 s of CPU in 1 s gives 0.05, printed as 5.0 % of a core.
    return (cpuSeconds() - before) / (double(wall.nsecsElapsed()) / 1e9);
}

// Keeps events flowing, so that signals and notifiers are served during the wait, which a plain
// sleep would not do.
void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Takes the nearest rank; `sorted` must be ascending and not empty, since size() - 1 is unsigned.
// With 10,000 costs, a share of 0.99 gives 9899.01 + 0.5, cut down to index 9899.
double percentile(const std::vector<qint64> &sorted, double share)
{
    const auto index = std::size_t(share * double(sorted.size() - 1) + 0.5);
    return double(sorted[index]) / 1000.0; // microseconds
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    // Port 1 is tied to the slave path before the link starts, because the link is given only a
    // number.
    PortFolder ports;
    PseudoTerminal device;
    if (!ports.isValid() || !device.isValid() || !ports.link(1, device.slavePath())) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return 1;
    }

    SerialLink link;
    link.setPortNumber(1);
    if (link.start() != 1) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(device.slavePath()));
        return 1;
    }

    const CommandFrame frame =
        buildCommandFrame(DeviceAddress{0x03, 0x02, 0x01}, CommandCode::Open, 1, 2);
    std::vector<qint64> costs;
    costs.reserve(kFrames);
    int failedWrites = 0;
    {
        // Lives only in this block, so its thread has ended before closeMaster() takes away the
        // descriptor it polls.
        Peer peer(device.master());
        QElapsedTimer clock;
        for (int i = 0; i < kWarmUpFrames + kFrames; ++i) {
            clock.start();
            // The clock covers the separate writeByte calls of a whole frame, not the peer's
            // reading.
            for (const std::uint8_t byte : frame.bytes)
                failedWrites += link.writeByte(byte) ? 0 : 1;
            const qint64 ns = clock.nsecsElapsed();
            if (i >= kWarmUpFrames)
                costs.push_back(ns);
        }
        // 10,200 frames of 7 bytes make 71,400 bytes. The peer may lag behind the last write, so
        // it gets up to two seconds to catch up, outside the timing.
        const long long expected = (kWarmUpFrames + kFrames) * qint64(frame.bytes.size());
        QElapsedTimer settle;
        settle.start();
        while (peer.bytes() < expected && settle.elapsed() < 2000)
            std::this_thread::yield();
        if (peer.bytes() != expected)
            std::fprintf(stderr, "peer read %lld of %lld bytes\n", peer.bytes(), expected);
    }

    std::vector<qint64> sorted = costs;
    std::sort(sorted.begin(), sorted.end());
    const double mean = double(std::accumulate(sorted.begin(), sorted.end(), qint64(0))) /
                        double(sorted.size()) / 1000.0;

    std::printf("One 7-byte frame through SerialLink on a pseudo-terminal (%d frames)\n", kFrames);
    std::printf("  %-10s %10s\n", "", "us/frame");
    std::printf("  %-10s %10.1f\n", "median", percentile(sorted, 0.50));
    std::printf("  %-10s %10.1f\n", "p99", percentile(sorted, 0.99));
    std::printf("  %-10s %10.1f\n", "mean", mean);
    std::printf("  %-10s %10.1f\n", "max", double(sorted.back()) / 1000.0);
    std::printf("  failed writes: %d\n\n", failedWrites);

    // Device loss: the pseudo-terminal's master goes away.
    device.closeMaster();
    // The event loop must run here for the link to be told of the loss; the wait ends when it
    // closes or after two seconds.
    QElapsedTimer waitClosed;
    waitClosed.start();
    while (link.isOpen() && waitClosed.elapsed() < 2000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Taken before the idle measurement, so a link that closes only during that second still
    // counts as "no".
    const bool closedItself = !link.isOpen();
    const double linkShare = idleCpuShare();

    // The same loss under a bare QSerialPort, for comparison.
    PseudoTerminal bareDevice;
    QSerialPort bare;
    bare.setPortName(bareDevice.slavePath());
    // Stays at -1, printed as -100.0, when the bare port cannot be opened.
    double bareShare = -1;
    int bareErrors = 0;
    QObject::connect(&bare, &QSerialPort::errorOccurred, &bare,
                     [&](QSerialPort::SerialPortError error) {
                         // The signal can also carry NoError, when the error state is cleared, and
                         // that is not counted.
                         if (error != QSerialPort::NoError)
                             ++bareErrors;
                     });
    if (bare.open(QIODevice::ReadWrite)) {
        bareDevice.closeMaster();
        runFor(100);
        // The first 100 ms after the loss are dropped, so the count covers the same second as the
        // CPU share.
        bareErrors = 0;
        bareShare = idleCpuShare();
        bare.close();
    }

    std::printf("CPU after device loss, over %d ms\n", kIdleMeasureMs);
    std::printf("  %-34s %8s\n", "", "% core");
    std::printf("  %-34s %8.1f  (closed itself: %s)\n", "SerialLink", 100.0 * linkShare,
                closedItself ? "yes" : "no");
    std::printf("  %-34s %8.1f  (%d error signals)\n", "bare QSerialPort, for comparison",
                100.0 * bareShare, bareErrors);
    return 0;
}
