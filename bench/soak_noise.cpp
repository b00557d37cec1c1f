// Soak: the real window on the offscreen platform takes bytes at the full line
// rate (960 bytes/s at 9600 baud) for N minutes from a pseudo-terminal: valid
// replies mixed with random noise. Prints the resident memory each minute and
// the replies shown against the frames sent. Exit status 1 when a shown reply
// matches no checksum-valid six bytes of the stream.
//
//   soak_noise [--minutes N] [--seed S] [--valid-share P] [--aligned 1]
//
// Noise comes in bursts of 1 to 12 bytes, so the receiver loses its place in
// the stream and finds it again only by chance (there is no pause for the idle
// resync at the full line rate). With --aligned 1 every burst is six bytes
// long: the receiver stays in step and every valid reply should be shown.
#include "app/process_state_guard.h"
#include "tests/serial/pseudo_terminal.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <stdlib.h>
#include <thread>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

constexpr int kBytesPerSecond = 960; // 9600 baud, 10 bits a character
constexpr int kChunkMs = 50;
constexpr std::uint8_t kMarkerA3 = 0xA5; // the first two digits of every address sent here
constexpr int kDrainMs = 2000;           // time for the last bytes to be delivered

struct Options
{
    int minutes = 10;
    std::uint32_t seed = 485;
    double validShare = 0.5; // the share of stream pieces that are valid replies
    bool aligned = false;    // noise in six-byte bursts
};

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QString name = QString::fromLocal8Bit(argv[i]);
        const QString value = QString::fromLocal8Bit(argv[i + 1]);
        if (name == u"--minutes")
            o.minutes = std::max(1, value.toInt());
        else if (name == u"--seed")
            o.seed = value.toUInt();
        else if (name == u"--valid-share")
            o.validShare = std::clamp(value.toDouble(), 0.0, 1.0);
        else if (name == u"--aligned")
            o.aligned = value.toInt() != 0;
    }
    return o;
}

long residentKiB()
{
    QFile statm(u"/proc/self/statm"_s);
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * (::sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// "AABBCC/v": an address as the window shows it and the value byte.
QString replyKey(const std::uint8_t *frame)
{
    return QString::asprintf("%02X%02X%02X/%u", frame[2], frame[1], frame[0], frame[4]);
}

bool checksumHolds(const std::uint8_t *f)
{
    return f[5] == static_cast<std::uint8_t>(f[0] + f[1] + f[2] + f[3] + f[4]);
}

// Plays the device: writes the stream to the master side at the line rate and
// keeps every byte that the pseudo-terminal took.
class NoiseWriter
{
public:
    NoiseWriter(int master, const Options &o) : m_master(master), m_options(o), m_random(o.seed) {}

    void start()
    {
        m_thread = std::thread([this] { run(); });
    }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    const std::vector<std::uint8_t> &written() const { return m_written; }
    long framesSent() const { return m_framesSent; }
    long refusedBytes() const { return m_refused; }

private:
    void run()
    {
        using clock = std::chrono::steady_clock;
        auto next = clock::now();
        std::vector<std::uint8_t> pending;
        while (!m_stop) {
            while (pending.size() < kBytesPerSecond * kChunkMs / 1000)
                append(pending);
            const std::size_t chunk = kBytesPerSecond * kChunkMs / 1000;
            const ssize_t put = ::write(m_master, pending.data(), chunk);
            const std::size_t taken = put > 0 ? std::size_t(put) : 0;
            m_written.insert(m_written.end(), pending.begin(), pending.begin() + long(taken));
            m_refused += long(chunk - taken); // the input queue was full: those bytes are lost
            pending.erase(pending.begin(), pending.begin() + long(chunk));
            next += std::chrono::milliseconds(kChunkMs);
            std::this_thread::sleep_until(next);
        }
    }

    // Either a valid reply with a numbered address or a burst of noise, in
    // proportion to the valid share of bytes.
    void append(std::vector<std::uint8_t> &out)
    {
        std::uniform_real_distribution<double> coin(0.0, 1.0);
        std::uniform_int_distribution<int> byte(0, 255);
        if (coin(m_random) < m_options.validShare) {
            const std::uint16_t n = static_cast<std::uint16_t>(m_framesSent);
            std::uint8_t f[6] = {
                std::uint8_t(n & 0xFF),       std::uint8_t(n >> 8),         kMarkerA3,
                std::uint8_t(byte(m_random)), std::uint8_t(byte(m_random)), 0};
            f[5] = static_cast<std::uint8_t>(f[0] + f[1] + f[2] + f[3] + f[4]);
            out.insert(out.end(), f, f + 6);
            ++m_framesSent;
        } else {
            std::uniform_int_distribution<int> burst(1, 12);
            const int length = m_options.aligned ? 6 : burst(m_random);
            for (int k = 0; k < length; ++k)
                out.push_back(std::uint8_t(byte(m_random)));
        }
    }

    int m_master;
    Options m_options;
    std::mt19937 m_random;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::vector<std::uint8_t> m_written;
    long m_framesSent = 0;
    long m_refused = 0;
};

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const Options options = parse(argc, argv);

    PseudoTerminal device;
    PortFolder ports;
    if (!device.isValid() || !ports.isValid() || !ports.link(1, device.slavePath())) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return 2;
    }
    QTemporaryDir folder; // beside the "program": the port file

    ProcessStateGuard guard;
    auto window = std::make_unique<MainWindow>(*processState(), folder.filePath(u"端口列表.TXT"_s));
    window->onWindowCreated();
    window->show();

    // Each valid reply writes a new address into the read-back field; the
    // value field already holds its value then.
    QStringList shown;
    auto *readBack = window->findChild<QLineEdit *>(u"编辑框_通读地址"_s);
    auto *value = window->findChild<QLineEdit *>(u"编辑框_实际位置"_s);
    QObject::connect(readBack, &QLineEdit::textChanged,
                     [&](const QString &address) { shown.append(address + u'/' + value->text()); });

    std::printf("soak: %d min at %d bytes/s, valid share %.2f, %s noise, seed %u\n",
                options.minutes, kBytesPerSecond, options.validShare,
                options.aligned ? "six-byte" : "1..12-byte", options.seed);
    std::printf("minute  resident KiB  replies shown\n");
    std::printf("%6d  %12ld  %13lld\n", 0, residentKiB(), 0LL);
    std::fflush(stdout);

    NoiseWriter writer(device.master(), options);
    writer.start();
    int minute = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        ++minute;
        std::printf("%6d  %12ld  %13lld\n", minute, residentKiB(), qlonglong(shown.size()));
        std::fflush(stdout);
        if (minute == options.minutes) {
            sampler.stop();
            writer.stop();
            QTimer::singleShot(kDrainMs, &app, &QCoreApplication::quit);
        }
    });
    sampler.start(60'000);
    app.exec();

    // Every six consecutive bytes of the stream with a valid checksum could be
    // shown, depending on where the receiver stood; nothing else may be.
    const std::vector<std::uint8_t> &bytes = writer.written();
    QSet<QString> possible;
    for (std::size_t i = 0; i + 6 <= bytes.size(); ++i)
        if (checksumHolds(&bytes[i]))
            possible.insert(replyKey(&bytes[i]));
    long ours = 0, chance = 0, unexplained = 0;
    const QString marker = QString::asprintf("%02X", kMarkerA3);
    for (const QString &reply : shown) {
        if (!possible.contains(reply))
            ++unexplained;
        else if (reply.startsWith(marker))
            ++ours;
        else
            ++chance;
    }
    std::printf("bytes written %zu, refused by a full queue %ld\n", bytes.size(),
                writer.refusedBytes());
    std::printf("valid replies sent %ld, shown %ld (%.1f%%)\n", writer.framesSent(), ours,
                writer.framesSent() ? 100.0 * double(ours) / double(writer.framesSent()) : 0.0);
    std::printf("checksum-valid noise frames shown %ld, shown replies matching no valid "
                "six bytes of the stream %ld\n",
                chance, unexplained);

    window.reset();
    return unexplained == 0 ? 0 : 1;
}
