// How long the real window takes from a key release to the seventh byte of its
// command at the device, and from the last byte of a reply to the fields that
// show it, and how many replies a second it can take: on the offscreen
// platform, with a pseudo-terminal playing the motor bus behind port 1.
// The reply rate is set against the same flood, in the same run, through a
// bare receiver: a SerialLink on port 2 (a second pseudo-terminal) whose bytes
// go to the window's collector and a display without widgets.
//
// Prints "name value" lines for scripts/bench; times in microseconds.
// Replies are timed three ways in one run: alone on the line, after our frame
// to the motor that replies (each reply begins as that frame did, so the link
// must tell it from the frame's echo), and after our frame and its echo.
// Arguments pick some of the three (command, reply, receiver), to profile one.
#include "protocol/address_codec.h"
#include "serial/serial_link.h"
#include "tests/serial/pseudo_terminal.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCommandFrames = 2000;
constexpr int kReplies = 2000;
constexpr int kWarmUp = 100; // first rounds of each kind, not counted
constexpr int kCommandBytes = 7;
constexpr int kReplyBytes = 6;
// One character on the 9600 baud line: the gap before a reply's last byte.
constexpr auto kCharacterTime = std::chrono::microseconds(1042);
// After a reply's handler returns: lets its repaint finish, so that each reply
// is measured on its own.
constexpr auto kReplyPause = std::chrono::milliseconds(2);
constexpr auto kFloodWarmUp = std::chrono::milliseconds(500);
constexpr auto kFloodMeasure = std::chrono::seconds(3);
// Frames written but not yet shown during the flood: enough that the window
// never waits for bytes, few enough that the link's read buffer stays small.
constexpr long long kFloodBacklogFrames = 1000;

long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

struct Spread
{
    double medianUs = 0;
    double p99Us = 0;
};

// Nearest-rank percentiles.
Spread spreadOf(std::vector<long long> ns)
{
    Spread s;
    if (ns.empty())
        return s;
    std::sort(ns.begin(), ns.end());
    const auto rank = [&](double p) {
        const auto index = std::size_t(p * double(ns.size()) + 0.999999) - 1;
        return double(ns[std::min(index, ns.size() - 1)]) / 1000.0;
    };
    s.medianUs = rank(0.50);
    s.p99Us = rank(0.99);
    return s;
}

void print(const char *name, double value)
{
    std::printf("%s %.3f\n", name, value);
    std::fflush(stdout);
}

QByteArray replyFrame(int n)
{
    QByteArray frame;
    frame.append(char(n & 0xFF)); // A1: each reply shows another address
    frame.append(char(0x02)).append(char(0x03)).append(char(0x11));
    frame.append(char((n * 7 + 1) & 0xFF)); // the value
    int sum = 0;
    for (char b : frame)
        sum += quint8(b);
    return frame.append(char(sum & 0xFF));
}

bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put > 0) {
            data += put;
            size -= std::size_t(put);
            continue;
        }
        if (put < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd room{fd, POLLOUT, 0};
        ::poll(&room, 1, 100);
    }
    return true;
}

// The device side of command frames: stamps the moment each seventh byte
// can be read.
class FrameListener
{
public:
    explicit FrameListener(int fd) : m_fd(fd), m_thread([this] { run(); }) {}
    ~FrameListener()
    {
        m_stop = true;
        m_thread.join();
    }

    // Waits until frame `index` is complete; its stamp, or -1 after a second.
    long long waitForFrame(int index)
    {
        std::unique_lock lock(m_mutex);
        const bool done = m_changed.wait_for(lock, std::chrono::seconds(1),
                                             [&] { return int(m_stamps.size()) > index; });
        return done ? m_stamps[std::size_t(index)] : -1;
    }

private:
    void run()
    {
        std::array<char, 256> chunk{};
        long long bytes = 0;
        while (!m_stop) {
            pollfd ready{m_fd, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const ssize_t got = ::read(m_fd, chunk.data(), chunk.size());
            const long long stamp = nowNs();
            if (got <= 0)
                continue;
            const long long framesBefore = bytes / kCommandBytes;
            bytes += got;
            const long long framesAfter = bytes / kCommandBytes;
            if (framesAfter == framesBefore)
                continue;
            {
                std::lock_guard lock(m_mutex);
                for (long long f = framesBefore; f < framesAfter; ++f)
                    m_stamps.push_back(stamp);
            }
            m_changed.notify_all();
        }
    }

    int m_fd;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<long long> m_stamps;
    std::thread m_thread;
};

// Counts the replies that the receiver would show; no widget, no painting.
// Lets queued events run where the window does, so the byte delivery and the
// nested dispatch cost what they cost in the window.
class BareDisplay final : public StatusDisplay
{
public:
    explicit BareDisplay(std::atomic<long long> &shown) : m_shown(shown) {}
    void setValueText(const QString &) override {}
    void setAddressText(const QString &text) override { m_address = text; }
    QString addressText() const override { return m_address; }
    void setReadBackText(const QString &) override
    {
        m_shown.fetch_add(1, std::memory_order_relaxed);
    }
    void setFieldColour(Field, Colour) override {}
    void setFlashPeriod(int) override {}
    void processPendingEvents() override { QCoreApplication::processEvents(QEventLoop::AllEvents); }

private:
    std::atomic<long long> &m_shown;
    QString m_address;
};

struct FloodResult
{
    double framesPerSecond = 0;
    long long written = 0;
    long long shown = 0;
};

// Replies as fast as the receiver behind `fd` takes them: 256 frames with 256
// addresses over and over, so consecutive frames always change the fields.
// Counts what `shown` counts over kFloodMeasure after kFloodWarmUp, then lets
// the backlog drain, to check that no frame was lost on the way.
FloodResult flood(int fd, const std::atomic<long long> &shown)
{
    QByteArray stream;
    for (int n = 0; n < 256; ++n)
        stream += replyFrame(n);

    QEventLoop loop;
    long long framesWritten = 0, counted = 0;
    double seconds = 0;
    std::thread device([&] {
        long long written = 0;
        long long shownAtStart = -1;
        Clock::time_point measureStart;
        const auto begin = Clock::now();
        for (;;) {
            const auto now = Clock::now();
            if (shownAtStart < 0 && now - begin >= kFloodWarmUp) {
                shownAtStart = shown.load();
                measureStart = now;
            }
            if (shownAtStart >= 0 && now - measureStart >= kFloodMeasure) {
                counted = shown.load() - shownAtStart;
                seconds = std::chrono::duration<double>(now - measureStart).count();
                break;
            }
            if (written / kReplyBytes - shown.load() >= kFloodBacklogFrames) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            const auto offset = std::size_t(written % stream.size());
            const ssize_t put =
                ::write(fd, stream.constData() + offset, std::size_t(stream.size()) - offset);
            if (put > 0) {
                written += put;
                continue;
            }
            pollfd room{fd, POLLOUT, 0};
            ::poll(&room, 1, 20);
        }
        framesWritten = written / kReplyBytes;
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    device.join();

    long long last = -1;
    while (last != shown.load()) {
        last = shown.load();
        QTest::qWait(200);
    }
    return {seconds > 0 ? double(counted) / seconds : 0, framesWritten, shown.load()};
}

// What comes before each reply on the line.
enum class ReplyRound
{
    Alone,      // no frame of ours: the link has nothing to compare bytes with
    AfterFrame, // our frame to the replying motor, no echo: the reply begins as
                // the frame did, and the link must tell it from an echo
    AfterEcho,  // our frame, its echo, then the reply: the echo is set aside
};

class Bench
{
public:
    bool setUp();
    void commandPath();
    void replyPath(ReplyRound round, const char *prefix);
    void receiverHeadroom();

private:
    QTemporaryDir m_folder;  // the port file goes here
    QTemporaryDir m_portDir; // MOTOR485_PORT_DIR: com1 -> the pseudo-terminal
    PseudoTerminal m_pty;
    ProcessState m_state;
    std::unique_ptr<MainWindow> m_window;
};

bool Bench::setUp()
{
    if (!m_folder.isValid() || !m_portDir.isValid() || !m_pty.isValid())
        return false;
    qputenv("MOTOR485_PORT_DIR", m_portDir.path().toLocal8Bit());
    QFile::link(m_pty.slavePath(), m_portDir.filePath(u"com1"_s));

    // Start-up as the program does it: create, the created event, show.
    m_window = std::make_unique<MainWindow>(m_state, m_folder.filePath(u"端口列表.TXT"_s));
    m_window->onWindowCreated();
    m_window->show();
    QApplication::setActiveWindow(m_window.get());
    if (!QTest::qWaitForWindowActive(m_window.get()) || !m_window->serialLink().isOpen())
        return false;
    QTest::qWait(100);
    return true;
}

void Bench::commandPath()
{
    auto *open = m_window->findChild<QPushButton *>(u"按钮_开"_s);
    open->setFocus();
    QCoreApplication::processEvents();
    m_pty.takeReceived();

    std::vector<long long> took;
    {
        FrameListener listener(m_pty.master());
        for (int i = 0; i < kWarmUp + kCommandFrames; ++i) {
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_Z, Qt::NoModifier, u"z"_s);
            const long long start = nowNs();
            QApplication::sendEvent(open, &release);
            const long long seventh = listener.waitForFrame(i);
            if (seventh < 0) {
                std::fprintf(stderr, "command frame %d never arrived\n", i);
                return;
            }
            if (i >= kWarmUp)
                took.push_back(seventh - start);
            // Whatever the release left queued (a repaint) runs between frames,
            // as it would while the operator's finger moves.
            QCoreApplication::processEvents();
        }
    }
    const Spread s = spreadOf(took);
    print("command_frames", double(took.size()));
    print("command_median_us", s.medianUs);
    print("command_p99_us", s.p99Us);
}

void Bench::replyPath(ReplyRound round, const char *prefix)
{
    auto *readBack = m_window->findChild<QLineEdit *>(u"编辑框_通读地址"_s);
    auto *target = m_window->findChild<QLineEdit *>(u"编辑框_目标地址"_s);
    auto *open = m_window->findChild<QPushButton *>(u"按钮_开"_s);
    std::vector<long long> lastByte(kWarmUp + kReplies), shown(lastByte.size()),
        returned(lastByte.size());
    std::atomic<int> shownCount{0}, returnedCount{0};

    // The read-back field is the last of the three that a reply writes.
    QObject hooks;
    QObject::connect(readBack, &QLineEdit::textChanged, &hooks, [&] {
        const int n = shownCount.load();
        if (n < int(shown.size()))
            shown[std::size_t(n)] = nowNs();
        shownCount.store(n + 1);
    });
    // Connected after the window's own handler: runs once it has returned.
    int bytesSeen = 0;
    QObject::connect(&m_window->serialLink(), &SerialLink::byteReceived, &hooks, [&] {
        if (++bytesSeen % kReplyBytes != 0)
            return;
        const int n = returnedCount.load();
        if (n < int(returned.size()))
            returned[std::size_t(n)] = nowNs();
        returnedCount.store(n + 1);
    });
    // The operator's open (Z) to the motor whose reply comes next.
    const auto sendOpenTo = [&](const QByteArray &reply) {
        target->setText(formatAddressBytes(std::uint8_t(reply[0]), std::uint8_t(reply[1]),
                                           std::uint8_t(reply[2])));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Z, Qt::NoModifier, u"z"_s);
        QApplication::sendEvent(open, &release);
    };
    m_pty.takeReceived();

    QEventLoop loop;
    QString failure;
    std::thread device([&] {
        for (int i = 0; i < int(lastByte.size()) && failure.isEmpty(); ++i) {
            const QByteArray frame = replyFrame(i + 1);
            if (round != ReplyRound::Alone) {
                QMetaObject::invokeMethod(&loop, [&, frame] { sendOpenTo(frame); }, Qt::QueuedConnection);
                QByteArray command;
                const auto deadline = Clock::now() + std::chrono::seconds(1);
                while (command.size() < kCommandBytes && Clock::now() < deadline) {
                    pollfd ready{m_pty.master(), POLLIN, 0};
                    if (::poll(&ready, 1, 20) <= 0)
                        continue;
                    char chunk[16];
                    const ssize_t got = ::read(m_pty.master(), chunk, sizeof chunk);
                    if (got > 0)
                        command.append(chunk, int(got));
                }
                // The reply must begin as the command did, or the round
                // measures nothing the link has to decide.
                if (command.size() != kCommandBytes || command.left(4) != frame.left(4)) {
                    failure = u"command %1 did not match reply %2"_s.arg(
                        QString::fromLatin1(command.toHex(' ')), QString::fromLatin1(frame.toHex(' ')));
                    break;
                }
                if (round == ReplyRound::AfterEcho) {
                    writeAll(m_pty.master(), command.constData(), kCommandBytes);
                    std::this_thread::sleep_for(kCharacterTime);
                }
            }
            writeAll(m_pty.master(), frame.constData(), kReplyBytes - 1);
            std::this_thread::sleep_for(kCharacterTime);
            lastByte[std::size_t(i)] = nowNs();
            writeAll(m_pty.master(), frame.constData() + kReplyBytes - 1, 1);
            const auto deadline = Clock::now() + std::chrono::seconds(1);
            while (returnedCount.load() <= i && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            if (returnedCount.load() <= i || shownCount.load() <= i)
                failure = u"%1 shown, %2 handled"_s.arg(shownCount.load()).arg(returnedCount.load());
            std::this_thread::sleep_for(kReplyPause);
        }
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    device.join();
    if (!failure.isEmpty()) {
        std::fprintf(stderr, "%s: a reply was not shown (%s)\n", prefix, qPrintable(failure));
        return;
    }

    std::vector<long long> toShown, toReturned;
    for (std::size_t i = kWarmUp; i < lastByte.size(); ++i) {
        toShown.push_back(shown[i] - lastByte[i]);
        toReturned.push_back(returned[i] - lastByte[i]);
    }
    const Spread s = spreadOf(toShown), r = spreadOf(toReturned);
    const auto named = [&](const char *what) { return std::string(prefix) + what; };
    print(named("count").c_str(), double(toShown.size()));
    print(named("shown_median_us").c_str(), s.medianUs);
    print(named("shown_p99_us").c_str(), s.p99Us);
    print(named("handled_median_us").c_str(), r.medianUs);
    print(named("handled_p99_us").c_str(), r.p99Us);
}

void Bench::receiverHeadroom()
{
    auto *readBack = m_window->findChild<QLineEdit *>(u"编辑框_通读地址"_s);
    std::atomic<long long> windowShown{0};
    QObject hook;
    QObject::connect(readBack, &QLineEdit::textChanged, &hook,
                     [&] { windowShown.fetch_add(1, std::memory_order_relaxed); });
    const FloodResult window = flood(m_pty.master(), windowShown);

    // The reference, with the window idle beside it.
    PseudoTerminal barePty;
    QFile::link(barePty.slavePath(), m_portDir.filePath(u"com2"_s));
    SerialLink bareLink;
    bareLink.setPortNumber(2);
    if (!barePty.isValid() || bareLink.start() != 1) {
        std::fprintf(stderr, "the bare receiver's port did not open\n");
        return;
    }
    std::atomic<long long> bareShown{0};
    BareDisplay display(bareShown);
    ProcessState bareState;
    QObject::connect(&bareLink, &SerialLink::byteReceived, &hook,
                     [&](quint8 byte) { receiveStatusByte(bareState, byte, display); });
    const FloodResult bare = flood(barePty.master(), bareShown);
    bareLink.stop();

    print("receiver_frames_per_s", window.framesPerSecond);
    print("receiver_frames_written", double(window.written));
    print("receiver_frames_shown", double(window.shown));
    print("receiver_bare_frames_per_s", bare.framesPerSecond);
    print("receiver_bare_frames_written", double(bare.written));
    print("receiver_bare_frames_shown", double(bare.shown));
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    Bench bench;
    if (!bench.setUp()) {
        std::fprintf(stderr, "the window did not come up with its port open\n");
        return 1;
    }
    const QStringList picked = QCoreApplication::arguments().mid(1);
    const auto wanted = [&](const QString &name) {
        return picked.isEmpty() || picked.contains(name);
    };
    if (wanted(u"command"_s))
        bench.commandPath();
    if (wanted(u"reply"_s)) {
        bench.replyPath(ReplyRound::Alone, "reply_");
        bench.replyPath(ReplyRound::AfterFrame, "reply_after_frame_");
        bench.replyPath(ReplyRound::AfterEcho, "reply_after_echo_");
    }
    if (wanted(u"receiver"_s))
        bench.receiverHeadroom();
    return 0;
}
