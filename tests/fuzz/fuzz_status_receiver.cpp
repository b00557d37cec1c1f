// Arbitrary byte streams into the status receiver, interleaved with idle
// ticks, commands and events queued for its nested dispatch. A model of the
// collector kept here (the bytes gathered since the last reset, in a plain
// vector) decides which frames must be shown; the display checks every call
// against it, and the collector's pending bytes must be the model's.
//
// Input, one opcode byte (low three bits) and its operands at a time:
//   0, 1  deliver the next byte now          2  queue the next byte
//   3     idle tick now                      4  queue an idle tick
//   5     command now (bit 3: queue it)      6  deliver a valid frame built
//   7     queue a valid frame built             from the next five bytes
//         from the next five bytes
#include "fuzz_check.h"
#include "protocol/command_frame.h"
#include "ui/logic/status_receiver.h"
#include "protocol/text_store.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace {

using Frame = std::array<std::uint8_t, kStatusFrameBytes>;

enum class Kind { Byte, IdleTick, Command };

struct Event
{
    Kind kind;
    std::uint8_t byte = 0;
};

bool checksumHolds(const Frame &f)
{
    return f[5] == static_cast<std::uint8_t>(f[0] + f[1] + f[2] + f[3] + f[4]);
}

// Six uppercase hex digits, A3 first, written out here rather than borrowed
// from the codec under test.
QString addressDigits(const Frame &f)
{
    static const char digits[] = "0123456789ABCDEF";
    QString text;
    for (int slot : {2, 1, 0}) {
        text += QLatin1Char(digits[f[slot] >> 4]);
        text += QLatin1Char(digits[f[slot] & 0xF]);
    }
    return text;
}

// Takes a command's bytes, checking that the half reply was dropped first.
struct EmptyAtFirstByte final : ByteSink
{
    explicit EmptyAtFirstByte(const StatusFrameCollector &c) : collector(c) {}
    bool writeByte(std::uint8_t) override
    {
        if (written++ == 0)
            FUZZ_CHECK(collector.empty());
        return true;
    }
    const StatusFrameCollector &collector;
    int written = 0;
};

// What the display received during one receiveStatusByte call, nested calls excluded.
struct Delivery
{
    int valueWrites = 0;
    int addressWrites = 0;
    int readBackWrites = 0;
    int greenFields = 0;
    int dispatches = 0;
    int flashPeriod = -1;
    QString value;
    QString address;
    QString readBack;
};

class Harness final : public StatusDisplay
{
public:
    void run(const std::uint8_t *data, std::size_t size)
    {
        std::size_t i = 0;
        auto next = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
        while (i < size) {
            const std::uint8_t op = next();
            switch (op & 7) {
            case 0:
            case 1:
                deliver(next());
                break;
            case 2:
                m_queue.push_back({Kind::Byte, next()});
                break;
            case 3:
                idleTick();
                break;
            case 4:
                m_queue.push_back({Kind::IdleTick});
                break;
            case 5:
                if (op & 8)
                    m_queue.push_back({Kind::Command});
                else
                    command();
                break;
            case 6:
            case 7: {
                Frame f{};
                for (int k = 0; k < 5; ++k)
                    f[k] = next();
                f[5] = static_cast<std::uint8_t>(f[0] + f[1] + f[2] + f[3] + f[4]);
                for (std::uint8_t b : f) {
                    if ((op & 7) == 6)
                        deliver(b);
                    else
                        m_queue.push_back({Kind::Byte, b});
                }
                break;
            }
            }
        }
        // The event loop dispatches whatever is still queued.
        drainQueue();
        FUZZ_CHECK(m_depth == 0);
    }

    // StatusDisplay
    void setValueText(const QString &text) override
    {
        current().value = text;
        ++current().valueWrites;
    }
    void setAddressText(const QString &text) override
    {
        current().address = text;
        ++current().addressWrites;
    }
    QString addressText() const override { return m_deliveries.back().address; }
    void setReadBackText(const QString &text) override
    {
        current().readBack = text;
        ++current().readBackWrites;
    }
    void setFieldColour(Field, Colour colour) override
    {
        FUZZ_CHECK(colour == Colour::FlashGreen); // the flash tick is not driven here
        ++current().greenFields;
    }
    void setFlashPeriod(int ms) override { current().flashPeriod = ms; }
    void processPendingEvents() override
    {
        ++current().dispatches;
        ++m_depth;
        drainQueue();
        --m_depth;
    }

private:
    Delivery &current()
    {
        FUZZ_CHECK(!m_deliveries.empty()); // the display is only touched from receiveStatusByte
        return m_deliveries.back();
    }

    // The collector holds what the model holds; reset() hands those bytes out,
    // so it is checked on a copy.
    void checkCollector() const
    {
        FUZZ_CHECK(m_state.rxBuffer.pendingCount() >= 0 &&
                   m_state.rxBuffer.pendingCount() < kStatusFrameBytes);
        StatusFrameCollector copy = m_state.rxBuffer;
        FUZZ_CHECK(copy.reset() == m_collected);
    }

    void drainQueue()
    {
        while (!m_queue.empty()) {
            const Event e = m_queue.front();
            m_queue.pop_front();
            switch (e.kind) {
            case Kind::Byte:
                deliver(e.byte);
                break;
            case Kind::IdleTick:
                idleTick();
                break;
            case Kind::Command:
                command();
                break;
            }
        }
    }

    void deliver(std::uint8_t byte)
    {
        checkCollector();
        m_idleTicks = 0;
        m_collected.push_back(byte);
        const bool completes = m_collected.size() == kStatusFrameBytes;
        Frame frame{};
        if (completes) {
            std::copy(m_collected.begin(), m_collected.end(), frame.begin());
            m_collected.clear(); // bytes handled inside the frame's dispatch start anew
        }

        m_deliveries.emplace_back();
        receiveStatusByte(m_state, byte, *this);
        const Delivery d = m_deliveries.back();
        m_deliveries.pop_back();

        const bool shown = completes && checksumHolds(frame);
        if (shown) {
            FUZZ_CHECK(d.valueWrites == 1 && d.addressWrites == 1 && d.readBackWrites == 1);
            FUZZ_CHECK(d.value == QString::number(frame[4]));
            FUZZ_CHECK(d.address == addressDigits(frame));
            FUZZ_CHECK(d.readBack == d.address);
            FUZZ_CHECK(d.flashPeriod == kFlashPeriodMs);
            FUZZ_CHECK(d.greenFields == 3);
            FUZZ_CHECK(d.dispatches == 2);
        } else {
            FUZZ_CHECK(d.valueWrites == 0 && d.addressWrites == 0 && d.readBackWrites == 0);
            FUZZ_CHECK(d.greenFields == 0 && d.dispatches == 0 && d.flashPeriod == -1);
        }
        if (completes)
            m_collected.clear(); // a frame only partly in after the dispatch is dropped
        checkCollector();
    }

    void idleTick()
    {
        checkCollector();
        ++m_idleTicks;
        if (m_idleTicks >= kIdleTicksToResync)
            m_collected.clear();
        countIdleTick(m_state);
        FUZZ_CHECK(m_state.idleTicks == m_idleTicks);
        checkCollector();
    }

    // A command, as the window sends it: the frame goes to a sink that takes
    // every byte; the collector must be empty before the first one is written.
    void command()
    {
        checkCollector();
        StringStore address(QStringLiteral("010203")), channel(QStringLiteral("1")),
            count(QStringLiteral("2"));
        EmptyAtFirstByte sink(m_state.rxBuffer);
        sendCommand(m_state.rxBuffer, CommandCode::Stop, {address, channel, count}, sink);
        FUZZ_CHECK(sink.written == kCommandFrameBytes);
        m_collected.clear();
    }

    ProcessState m_state;
    std::deque<Event> m_queue;
    std::vector<Delivery> m_deliveries; // one per receiveStatusByte on the stack
    std::vector<std::uint8_t> m_collected;
    std::uint8_t m_idleTicks = 0;
    int m_depth = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Harness harness;
    harness.run(data, size);
    return 0;
}
