// The line's echo set aside: bytes that repeat the frame just written, whole
// or its tail, before anything else; never a reply, however much of it
// coincides with the frame.
#include "serial/echo_filter.h"

#include <QtTest>

using namespace Qt::Literals::StringLiterals;

namespace {

QByteArray hex(const QString &text)
{
    return QByteArray::fromHex(text.toLatin1());
}

// "E:03 02|D:19": echo and data pieces in order.
QString shown(const std::vector<EchoFilter::Piece> &pieces)
{
    QStringList parts;
    for (const EchoFilter::Piece &piece : pieces)
        parts << (piece.echo ? u"E:"_s : u"D:"_s) + QString::fromLatin1(piece.bytes.toHex(' '));
    return parts.join(u'|');
}

// Joins runs of one kind, whatever call decided them.
QString merged(const QString &text)
{
    QStringList out;
    for (const QString &part : text.split(u'|', Qt::SkipEmptyParts)) {
        if (!out.isEmpty() && out.last().left(2) == part.left(2))
            out.last() += u' ' + part.mid(2);
        else
            out << part;
    }
    return out.join(u'|');
}

} // namespace

class TestEchoFilter : public QObject
{
    Q_OBJECT

private slots:
    void pieces_data();
    void pieces();
    void nextFrameStartsAfresh();
};

void TestEchoFilter::pieces_data()
{
    QTest::addColumn<QString>("frame");       // written, one byte at a time
    QTest::addColumn<QStringList>("bursts");  // received, as the line hands them over
    QTest::addColumn<QString>("beforeQuiet"); // decided by the bytes alone
    QTest::addColumn<QString>("all");         // once the line is quiet too

    const QString open = u"03 02 01 11 01 02 1a"_s; // Open, channel 1, count 2
    QTest::newRow("whole echo, then the reply")
        << open << QStringList{u"03 02 01 11 01 02 1a 03 02 01 11 04 1b"_s}
        << u"E:03 02 01 11 01 02 1a|D:03 02 01 11 04 1b"_s
        << u"E:03 02 01 11 01 02 1a|D:03 02 01 11 04 1b"_s;
    QTest::newRow("echo tail (the first echoes purged), then the reply")
        << open << QStringList{u"02 1a"_s, u"03 02 01 11 04 1b"_s}
        << u"E:02 1a|D:03 02 01 11 04 1b"_s << u"E:02 1a|D:03 02 01 11 04 1b"_s;
    QTest::newRow("last byte echoed alone")
        << open << QStringList{u"1a 03 02 01 11 04 1b"_s} << u"E:1a|D:03 02 01 11 04 1b"_s
        << u"E:1a|D:03 02 01 11 04 1b"_s;
    QTest::newRow("echo split by an adapter's latency timer")
        << open << QStringList{u"03 02 01 11"_s, u"01 02 1a 03 02 01"_s, u"11 04 1b"_s}
        << u"E:03 02 01 11 01 02 1a|D:03 02 01 11 04 1b"_s
        << u"E:03 02 01 11 01 02 1a|D:03 02 01 11 04 1b"_s;
    QTest::newRow("echo only: the motor is silent")
        << open << QStringList{u"03 02 01 11 01 02 1a"_s} << u"E:03 02 01 11 01 02 1a"_s
        << u"E:03 02 01 11 01 02 1a"_s;

    // No echo: a reply repeats the frame's first four bytes, then leaves it.
    QTest::newRow("no echo: value differs from the channel")
        << open << QStringList{u"03 02 01 11 04 1b"_s} << u"D:03 02 01 11 04 1b"_s
        << u"D:03 02 01 11 04 1b"_s;
    QTest::newRow("no echo: value equals the channel")
        << open << QStringList{u"03 02 01 11 01 18"_s} << u"D:03 02 01 11 01 18"_s
        << u"D:03 02 01 11 01 18"_s;
    QTest::newRow("no echo: value equals the channel, checksum the count")
        << u"03 02 01 11 01 18 30"_s << QStringList{u"03 02 01 11 01 18"_s} << QString()
        << u"D:03 02 01 11 01 18"_s;
    QTest::newRow("no echo: reply in single bytes")
        << open << QStringList{u"03"_s, u"02"_s, u"01"_s, u"11"_s, u"04"_s, u"1b"_s}
        << u"D:03 02 01 11 04 1b"_s << u"D:03 02 01 11 04 1b"_s;
    QTest::newRow("no echo: broadcast reply whose checksum is the frame's last byte")
        << u"00 00 00 20 01 02 23"_s << QStringList{u"0c 0b 0a 20 00 23"_s}
        << u"D:0c 0b 0a 20 00 23"_s << u"D:0c 0b 0a 20 00 23"_s;
    QTest::newRow("no echo: reply, then stray bytes from the frame")
        << open << QStringList{u"03 02 01 11 04 1b 02 1a"_s} << u"D:03 02 01 11 04 1b 02 1a"_s
        << u"D:03 02 01 11 04 1b 02 1a"_s;
    QTest::newRow("echo stopping short is data")
        << open << QStringList{u"03 02 01 11 01"_s} << QString() << u"D:03 02 01 11 01"_s;
    QTest::newRow("a byte from nowhere, then the echo is not taken for one")
        << open << QStringList{u"55 03 02 01 11 01 02 1a"_s}
        << u"D:55 03 02 01 11 01 02 1a"_s << u"D:55 03 02 01 11 01 02 1a"_s;
}

void TestEchoFilter::pieces()
{
    QFETCH(QString, frame);
    QFETCH(QStringList, bursts);
    QFETCH(QString, beforeQuiet);
    QFETCH(QString, all);

    EchoFilter filter;
    for (const char byte : hex(frame))
        filter.written(std::uint8_t(byte));
    QString decided;
    for (const QString &burst : bursts) {
        const QString part = shown(filter.received(hex(burst)));
        if (!part.isEmpty())
            decided += (decided.isEmpty() ? QString() : u"|"_s) + part;
    }
    QCOMPARE(merged(decided), beforeQuiet);
    QCOMPARE(filter.holding(), beforeQuiet != all);
    const QString rest = shown(filter.decide());
    if (!rest.isEmpty())
        decided += (decided.isEmpty() ? QString() : u"|"_s) + rest;
    QCOMPARE(merged(decided), all);
    QVERIFY(!filter.holding());
}

// After the reply, the next command's echo is recognised against the new
// frame, not the old one.
void TestEchoFilter::nextFrameStartsAfresh()
{
    EchoFilter filter;
    for (const char byte : hex(u"03 02 01 11 01 02 1a"_s))
        filter.written(std::uint8_t(byte));
    QCOMPARE(shown(filter.received(hex(u"03 02 01 11 01 02 1a 03 02 01 11 04 1b"_s))),
             u"E:03 02 01 11 01 02 1a|D:03 02 01 11 04 1b"_s);
    for (const char byte : hex(u"03 02 01 00 01 04 0b"_s))
        filter.written(std::uint8_t(byte));
    QCOMPARE(shown(filter.received(hex(u"03 02 01 00 01 04 0b 03 02 01 00 04 0a"_s))),
             u"E:03 02 01 00 01 04 0b|D:03 02 01 00 04 0a"_s);
}

QTEST_GUILESS_MAIN(TestEchoFilter)
#include "test_echo_filter.moc"
