/*
 * Checks the conversion between hex text and a three-byte address in both directions, and the hex
 * parser on its own. Table-driven tests take their rows from the matching _data slot. Encoding
 * works on a text store rather than a plain string, because it may pad the field as well as return
 * bytes; CountingStore shows both the resulting text and how many writes it took.
 */
#include "protocol/address_codec.h"
#include "counting_store.h"

#include <QtTest>

using namespace Qt::StringLiterals;

class TestAddressCodec : public QObject
{
    Q_OBJECT

private slots:
    void hexValue_data();
    void hexValue();
    void encode_data();
    void encode();
    void encodeCompletesOneZeroAtATime();
    void sixCharactersAreNotWrittenBack();
    void format_data();
    void format();
    void roundTripIsUppercase();
};

void TestAddressCodec::hexValue_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("value");
    QTest::newRow("0A") << u"0A"_s << qint64(10);
    QTest::newRow("a0") << u"a0"_s << qint64(160);
    QTest::newRow("FF") << u"FF"_s << qint64(255);
    QTest::newRow("1G: G counts 0") << u"1G"_s << qint64(16);
    QTest::newRow("G1") << u"G1"_s << qint64(1);
    QTest::newRow("blank then 5") << u" 5"_s << qint64(5);
    // A character that is no hex digit still takes up a place: the trailing blank moves the 5 up,
    // 5 * 16 + 0 = 80, while the leading blank above adds nothing.
    QTest::newRow("5 then blank") << u"5 "_s << qint64(80);
    QTest::newRow("empty") << u""_s << qint64(0);
    QTest::newRow("non-ASCII counts 0") << u"１F"_s << qint64(15);
    // Past sixteen digits the high digits fall off instead of overflowing.
    QTest::newRow("17 digits wrap") << u"1FFFFFFFFFFFFFFFF"_s << qint64(-1);
    // Sixteen F already fill all 64 bits, which a qint64 reads as -1, so further ones change
    // nothing.
    QTest::newRow("255 digits") << QString(255, u'F') << qint64(-1);
}

void TestAddressCodec::hexValue()
{
    QFETCH(QString, text);
    QFETCH(qint64, value);
    QCOMPARE(hexTextToNumber(text), value);
}

void TestAddressCodec::encode_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");   // the field after completion
    QTest::addColumn<QByteArray>("wire"); // A1 A2 A3
    // The text has the high byte first, the wire the low byte: 01 02 03 goes out as 03 02 01.
    QTest::newRow("start value") << u"010203"_s << u"010203"_s << QByteArray::fromHex("030201");
    QTest::newRow("empty") << u""_s << u"000000"_s << QByteArray::fromHex("000000");
    QTest::newRow("one digit") << u"1"_s << u"000001"_s << QByteArray::fromHex("010000");
    QTest::newRow("five digits") << u"12345"_s << u"012345"_s << QByteArray::fromHex("452301");
    QTest::newRow("lower case kept") << u"abcdef"_s << u"abcdef"_s << QByteArray::fromHex("efcdab");
    // The bytes come from the first six characters, 12 ab 34; the seventh stays in the field.
    QTest::newRow("seventh ignored")
        << u"12ab34c"_s << u"12ab34c"_s << QByteArray::fromHex("34ab12");
    QTest::newRow("G counts 0") << u"0G0001"_s << u"0G0001"_s << QByteArray::fromHex("010000");
}

void TestAddressCodec::encode()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(QByteArray, wire);
    CountingStore store(typed);
    const DeviceAddress a = encodeAddressText(store);
    QCOMPARE(store.text(), shown);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(a.data()), 3), wire);
}

void TestAddressCodec::encodeCompletesOneZeroAtATime()
{
    CountingStore store(u"1"_s);
    encodeAddressText(store);
    // Each added zero is a write of its own, so going from one character to six takes five.
    QCOMPARE(store.writes(), 5);
}

void TestAddressCodec::sixCharactersAreNotWrittenBack()
{
    CountingStore store(u"ABCDEF"_s);
    encodeAddressText(store);
    QCOMPARE(store.writes(), 0);
}

void TestAddressCodec::format_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QString>("text");
    QTest::newRow("worked example") << QByteArray::fromHex("030201") << u"010203"_s;
    QTest::newRow("single digits padded") << QByteArray::fromHex("0aff00") << u"00FF0A"_s;
    QTest::newRow("zeros") << QByteArray::fromHex("000000") << u"000000"_s;
    QTest::newRow("all ones") << QByteArray::fromHex("ffffff") << u"FFFFFF"_s;
}

void TestAddressCodec::format()
{
    QFETCH(QByteArray, wire);
    QFETCH(QString, text);
    // QByteArray yields char, which may be signed; the cast keeps ff at 255 instead of -1.
    const auto b = [&](int i) { return static_cast<std::uint8_t>(wire[i]); };
    QCOMPARE(formatAddressBytes(b(0), b(1), b(2)), text);
}

void TestAddressCodec::roundTripIsUppercase()
{
    CountingStore store(u"abcdef"_s);
    const DeviceAddress a = encodeAddressText(store);
    // The bytes carry no letter case: abcdef is encoded as ef cd ab and comes back as ABCDEF.
    QCOMPARE(formatAddressBytes(a[0], a[1], a[2]), u"ABCDEF"_s);
}

QTEST_APPLESS_MAIN(TestAddressCodec)
#include "test_address_codec.moc"
