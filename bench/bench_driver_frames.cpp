// What one seven-byte frame costs through SerialLink on a real kernel driver:
// run inside the hardware-in-the-loop guest (tests/hil/run_hil.py --bench) on
// the 8250 UART and the FTDI adapter, or on any port of a real machine.
//
//   bench_driver_frames PORT [FRAMES]
//
// The frames go to address FF FF FF, which no motor answers, so only the
// writes are timed. A run whose frames fail or take over a second stops early.
#include "protocol/command_frame.h"
#include "serial/port_naming.h"
#include "serial/serial_link.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kDefaultFrames = 200;
constexpr qint64 kGiveUpAfterNs = 1'000'000'000; // a frame this slow ends the run

double percentile(std::vector<double> sorted, double share)
{
    if (sorted.empty())
        return 0;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, size_t(share * double(sorted.size())))];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_driver_frames PORT [FRAMES]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int frames = argc > 2 ? std::atoi(argv[2]) : kDefaultFrames;
    const QString device = deviceForPort(port, portNamingFromEnvironment());

    SerialLink link;
    link.setPortNumber(port);
    if (link.start() != 1) {
        std::fprintf(stderr, "port %d (%s) did not open\n", port, qPrintable(device));
        return 1;
    }
    const CommandFrame frame = buildCommandFrame({0xFF, 0xFF, 0xFF}, CommandCode::Stop, 1, 2);
    std::vector<double> ms;
    int failedFrames = 0;
    for (int i = 0; i < frames; ++i) {
        QElapsedTimer clock;
        clock.start();
        bool ok = true;
        for (std::uint8_t byte : frame.bytes)
            ok = link.writeByte(byte) && ok;
        const qint64 ns = clock.nsecsElapsed();
        ms.push_back(double(ns) / 1e6);
        failedFrames += ok ? 0 : 1;
        QCoreApplication::processEvents();
        if (ns > kGiveUpAfterNs)
            break;
    }
    std::printf("%-14s %5zu frames  median %8.3f ms  p99 %8.3f ms  max %8.3f ms  failed %d\n",
                qPrintable(device), ms.size(), percentile(ms, 0.5), percentile(ms, 0.99),
                percentile(ms, 1.0), failedFrames);
    return failedFrames == 0 ? 0 : 1;
}
