/*
 * Pins down how field text becomes a number, how a number becomes one byte, and how a byte field's
 * text is tidied. The first table runs both conversions in a row, textToNumber then toByte. The
 * next two take each conversion alone, so a failure shows which half is at fault. The last covers
 * normaliseByteNumberText, which clamps to 255 where toByte wraps: 256 becomes 0 on the wire path
 * but "255" in the tidied text.
 */
#include "protocol/number_text.h"

#include <QtTest>
#include <cmath>

using namespace Qt::StringLiterals;

class TestNumberText : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs each slot with the one of the same name ending in _data and runs it once per
    // row, so the two must be renamed together.
    void textToByte_data();
    void textToByte();
    void textToNumberValue_data();
    void textToNumberValue();
    void toByteEdges_data();
    void toByteEdges();
    void normalise_data();
    void normalise();
};

// What a field's text becomes on the wire: the path every caller takes.
void TestNumberText::textToByte_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("byte");
    QTest::newRow("empty") << u""_s << 0;
    QTest::newRow("1") << u"1"_s << 1;
    QTest::newRow("2.9 truncates") << u"2.9"_s << 2;
    // The fraction goes first, toward zero, and the low eight bits of the whole number remain: -1
    // gives 255, -2.9 gives -2 and so 254, 300 gives 300 - 256 = 44.
    QTest::newRow("-1 wraps") << u"-1"_s << 255;
    QTest::newRow("-2.9 toward zero") << u"-2.9"_s << 254;
    QTest::newRow("300") << u"300"_s << 44;
    QTest::newRow("256") << u"256"_s << 0;
    QTest::newRow("leading blanks") << u"  \t12"_s << 12;
    QTest::newRow("ideographic space") << u"\u300012"_s << 12;
    QTest::newRow("full-width digits") << u"１２"_s << 12;
    QTest::newRow("full-width sign and point") << u"－１．５"_s << 255;
    QTest::newRow("stops at letter") << u"12abc"_s << 12;
    QTest::newRow("abc") << u"abc"_s << 0;
    QTest::newRow("COM5") << u"COM5"_s << 0;
    QTest::newRow("exponent e") << u"1e2"_s << 100;
    // D and d mark an exponent just as e does: 1.5D2 is 150 and 2500d-1 is 250.
    QTest::newRow("exponent D") << u"1.5D2"_s << 150;
    QTest::newRow("exponent d negative") << u"2500d-1"_s << 250;
    // An exponent letter counts only with digits behind it; otherwise reading stops before it and
    // the 7 stands.
    QTest::newRow("bare e is not an exponent") << u"7e"_s << 7;
    QTest::newRow("e with sign only") << u"7e+"_s << 7;
    QTest::newRow("fraction only") << u".9"_s << 0;
    QTest::newRow("plus sign") << u"+7"_s << 7;
    QTest::newRow("blank inside stops") << u"1 2"_s << 1;
    // Beyond the int64 range the number sticks at the nearer end before its low byte is taken: the
    // maximum ends in 0xFF, the minimum in 0x00.
    QTest::newRow("huge saturates high") << u"1e999"_s << 255;
    QTest::newRow("huge negative saturates low") << u"-1e999"_s << 0;
    QTest::newRow("past int64") << u"99999999999999999999"_s << 255;
    QTest::newRow("tiny") << u"1e-999"_s << 0;
    QTest::newRow("exponent with many digits") << u"1e99999999999999999999999"_s << 255;
    // This is 2^63 - 1024, the largest double below 2^63; in hex it ends in FC00, so the low byte
    // is 0 and not the 255 of saturation.
    QTest::newRow("2^63 - 1 fits") << u"9223372036854774784"_s << 0x00;
}

void TestNumberText::textToByte()
{
    QFETCH(QString, text);
    QFETCH(int, byte);
    // QCOMPARE needs both sides of one type, hence the cast to the column's int.
    QCOMPARE(int(toByte(textToNumber(text))), byte);
}

void TestNumberText::textToNumberValue_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("value");
    QTest::newRow("fraction") << u"7.25"_s << 7.25;
    QTest::newRow("leading zeros") << u"007"_s << 7.0;
    QTest::newRow("small fraction") << u"0.005"_s << 0.005;
    QTest::newRow("negative exponent") << u"-12.5e-1"_s << -1.25;
    QTest::newRow("point then exponent") << u"3.e1"_s << 30.0;
}

void TestNumberText::textToNumberValue()
{
    QFETCH(QString, text);
    QFETCH(double, value);
    // QCOMPARE allows doubles a tiny relative error, so rounding in 0.005 does not fail the row.
    QCOMPARE(textToNumber(text), value);
}

void TestNumberText::toByteEdges_data()
{
    QTest::addColumn<double>("number");
    QTest::addColumn<int>("byte");
    // NaN has no nearer end to stick at and is expected as 0.
    QTest::newRow("NaN") << std::nan("") << 0;
    QTest::newRow("+inf") << HUGE_VAL << 255;
    QTest::newRow("-inf") << -HUGE_VAL << 0;
    QTest::newRow("2^63") << 9223372036854775808.0 << 255;
    QTest::newRow("-2^63") << -9223372036854775808.0 << 0;
    QTest::newRow("-0.5") << -0.5 << 0;
    // 511.99 truncates to 511, which is 256 + 255.
    QTest::newRow("511.99") << 511.99 << 255;
}

void TestNumberText::toByteEdges()
{
    QFETCH(double, number);
    QFETCH(int, byte);
    QCOMPARE(int(toByte(number)), byte);
}

void TestNumberText::normalise_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("clean");
    QTest::newRow("007") << u"007"_s << u"7"_s;
    // Leading zeros go, and a value of zero leaves the field empty.
    QTest::newRow("0") << u"0"_s << u""_s;
    QTest::newRow("000") << u"000"_s << u""_s;
    QTest::newRow("256") << u"256"_s << u"255"_s;
    QTest::newRow("999") << u"999"_s << u"255"_s;
    QTest::newRow("empty") << u""_s << u""_s;
    QTest::newRow("255") << u"255"_s << u"255"_s;
    // A negative number is cleared, not wrapped to 251 as toByte would have it.
    QTest::newRow("negative") << u"-5"_s << u""_s;
    QTest::newRow("pasted letters after digits") << u"12ab"_s << u"12"_s;
    QTest::newRow("pasted long number") << u"123456789012345678901234567890"_s << u"255"_s;
    QTest::newRow("blank and plus") << u" +8"_s << u"8"_s;
}

void TestNumberText::normalise()
{
    QFETCH(QString, text);
    QFETCH(QString, clean);
    QCOMPARE(normaliseByteNumberText(text), clean);
}

QTEST_APPLESS_MAIN(TestNumberText)
#include "test_number_text.moc"
