/*
 * Feeds bytes with made-up timestamps to a FrameAssembler and compares the events it returns:
 * whole frames, frames with a wrong checksum, and partial ones given up after silence. Time is
 * passed in as microseconds, so no test sleeps and the limits can be checked to the exact value.
 * Silence is noticed in two ways, by push() when a late byte arrives and by expire() when none
 * does.
 */
#include "sim/frame_assembler.h"
#include "sim/simulator.h"

#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

constexpr std::int64_t kByteGapUs = 1'000; // within a chunk, about one 9600-baud character

// Gives the form the expected events use, such as "bad 03 02 01 11 01 02 1B".
QString describe(const AssemblerEvent &event)
{
    const char *kind = event.kind == AssemblerEvent::Kind::Frame         ? "frame"
                       : event.kind == AssemblerEvent::Kind::BadChecksum ? "bad"
                                                                         : "incomplete";
    return QString::fromLatin1(kind) + u' ' + QString::fromStdString(hexBytes(event.bytes));
}

} // namespace

class TestFrameAssembler : public QObject
{
    Q_OBJECT

private slots:
    void assemble_data();
    void assemble();
    void deadlineFollowsLastByte();
};

void TestFrameAssembler::assemble_data()
{
    // Each chunk is "pause-in-ms:hex bytes": its first byte comes that long
    // after the previous byte, the rest 1 ms apart. A chunk without bytes is
    // the event loop waking up after that pause.
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QStringList>("events");

    // Seven bytes make a frame, the last being the sum of the others: 03+02+01+11+01+02 = 1A in
    // hex.
    QTest::newRow("one frame") << QStringList{u"0:0302011101021a"_s}
                               << QStringList{u"frame 03 02 01 11 01 02 1A"_s};
    QTest::newRow("wrong sum ignored")
        << QStringList{u"0:0302011101021b"_s} << QStringList{u"bad 03 02 01 11 01 02 1B"_s};
    QTest::newRow("two frames back to back")
        << QStringList{u"0:0302011101021a00000020010223"_s}
        << QStringList{u"frame 03 02 01 11 01 02 1A"_s, u"frame 00 00 00 20 01 02 23"_s};
    // The bad frame is consumed whole, so the next byte starts a new one even though 5 ms is too
    // short to count as silence.
    QTest::newRow("frame after a bad one")
        << QStringList{u"0:0302011101021b"_s, u"5:0302011101021a"_s}
        << QStringList{u"bad 03 02 01 11 01 02 1B"_s, u"frame 03 02 01 11 01 02 1A"_s};
    // The late byte does two things: it ends the old partial frame and becomes the first byte of
    // the next.
    QTest::newRow("50 ms silence resyncs")
        << QStringList{u"0:030201"_s, u"50:0302011101021a"_s}
        << QStringList{u"incomplete 03 02 01"_s, u"frame 03 02 01 11 01 02 1A"_s};
    QTest::newRow("49 ms is no silence") << QStringList{u"0:030201"_s, u"49:1101021a"_s}
                                         << QStringList{u"frame 03 02 01 11 01 02 1A"_s};
    // The first seven bytes, FF included, are judged as a frame and fail. The leftover 1A stays
    // pending and yields no event, as no more time passes.
    QTest::newRow("extra byte without pause shifts the frame")
        << QStringList{u"0:ff0302011101021a"_s} << QStringList{u"bad FF 03 02 01 11 01 02"_s};
    QTest::newRow("extra byte then pause recovers")
        << QStringList{u"0:ff"_s, u"60:0302011101021a"_s}
        << QStringList{u"incomplete FF"_s, u"frame 03 02 01 11 01 02 1A"_s};
    QTest::newRow("silence alone drops a partial frame")
        << QStringList{u"0:0302011101"_s, u"50:"_s} << QStringList{u"incomplete 03 02 01 11 01"_s};
    // The two pauses add up to 40 ms since the last byte, still under the limit; a wake-up neither
    // drops the bytes nor counts as traffic.
    QTest::newRow("short wake-up keeps a partial frame")
        << QStringList{u"0:0302011101"_s, u"20:"_s, u"20:021a"_s}
        << QStringList{u"frame 03 02 01 11 01 02 1A"_s};
    QTest::newRow("silence after a whole frame drops nothing")
        << QStringList{u"0:0302011101021a"_s, u"500:"_s}
        << QStringList{u"frame 03 02 01 11 01 02 1A"_s};
}

void TestFrameAssembler::assemble()
{
    QFETCH(QStringList, chunks);
    QFETCH(QStringList, events);

    FrameAssembler assembler;
    QStringList seen;
    std::int64_t now = 1'000'000;
    for (const QString &chunk : chunks) {
        const qsizetype colon = chunk.indexOf(u':');
        // The pause is in milliseconds, the clock in microseconds.
        now += chunk.left(colon).toLongLong() * 1000;
        const QByteArray bytes = QByteArray::fromHex(chunk.mid(colon + 1).toLatin1());
        if (bytes.isEmpty()) {
            // An empty chunk pushes nothing and only asks whether the time is up; without a
            // partial frame there is no event.
            if (const auto event = assembler.expire(now))
                seen << describe(*event);
            continue;
        }
        for (qsizetype i = 0; i < bytes.size(); ++i) {
            // The first byte arrives right after the chunk's pause, so a pause of 50 means exactly
            // 50 ms of silence.
            if (i > 0)
                now += kByteGapUs;
            for (const AssemblerEvent &event : assembler.push(std::uint8_t(bytes[i]), now))
                seen << describe(event);
        }
    }
    QCOMPARE(seen, events);
}

void TestFrameAssembler::deadlineFollowsLastByte()
{
    FrameAssembler assembler;
    QVERIFY(!assembler.deadline());
    assembler.push(0x03, 1'000);
    assembler.push(0x02, 2'000);
    // Counted from the second byte at 2'000, not from the start of the frame.
    QCOMPARE(assembler.deadline(), std::optional<std::int64_t>(2'000 + kResyncSilenceUs));
    // One microsecond early nothing happens; at the deadline itself the partial frame is dropped,
    // and with it the deadline.
    QVERIFY(!assembler.expire(2'000 + kResyncSilenceUs - 1));
    QVERIFY(assembler.expire(2'000 + kResyncSilenceUs));
    QVERIFY(!assembler.deadline());
}

QTEST_GUILESS_MAIN(TestFrameAssembler)
#include "test_frame_assembler.moc"
