// textToNumber and toByte against strtod on the same number read by a scanner
// of its own; normaliseByteNumberText against the form its result must take.
#include "fuzz_check.h"
#include "fuzz_text.h"
#include "protocol/number_text.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// Digits, signs, points, exponent letters, blanks, their full-width forms,
// the ideographic space, and look-alikes that must not count (inf, nan, 0x,
// a comma, the no-break space).
const QStringView kAlphabet = u"0123456789+-.eEdD \t\n\r\v\f"
                              u"０１２３４５６７８９＋－．ｅＥｄＤ\u3000"
                              u"xXinfaINFA,_\u00A0\u2007/:";

char16_t folded(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= 0xFF01 && u <= 0xFF5E)
        return char16_t(u - 0xFEE0);
    return u == 0x3000 ? u' ' : u;
}

// The leading number as strtod reads it ("d" exponents as "e"); empty when
// the text has none.
std::string leadingNumber(QStringView text)
{
    std::string ascii;
    for (QChar c : text) {
        const char16_t u = folded(c);
        ascii += u < 0x80 ? char(u) : '?';
    }
    std::size_t i = ascii.find_first_not_of(" \t\n\r\v\f");
    if (i == std::string::npos)
        return {};
    auto digitsFrom = [&](std::size_t &k) {
        std::size_t start = k;
        while (k < ascii.size() && ascii[k] >= '0' && ascii[k] <= '9')
            ++k;
        return k - start;
    };
    std::size_t k = i;
    if (ascii[k] == '+' || ascii[k] == '-')
        ++k;
    std::size_t digits = digitsFrom(k);
    if (k < ascii.size() && ascii[k] == '.') {
        ++k;
        digits += digitsFrom(k);
    }
    if (digits == 0)
        return {};
    std::string number = ascii.substr(i, k - i);
    if (k < ascii.size() && std::string("eEdD").find(ascii[k]) != std::string::npos) {
        std::size_t e = k + 1;
        if (e < ascii.size() && (ascii[e] == '+' || ascii[e] == '-'))
            ++e;
        if (digitsFrom(e) > 0)
            number += 'e' + ascii.substr(k + 1, e - k - 1);
    }
    return number;
}

std::uint8_t expectedByte(double x)
{
    constexpr double kTwoPow63 = 9223372036854775808.0;
    if (x >= kTwoPow63)
        return 0xFF; // the largest 64-bit value, low byte
    if (x < -kTwoPow63)
        return 0x00; // the smallest, low byte
    return static_cast<std::uint8_t>(static_cast<std::int64_t>(x));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = textFromBytes(data, size, kAlphabet);

    const double value = textToNumber(text);
    FUZZ_CHECK(!std::isnan(value));
    const std::string literal = leadingNumber(text);
    const double expected = literal.empty() ? 0.0 : std::strtod(literal.c_str(), nullptr);
    if (value != expected) {
        std::fprintf(stderr, "textToNumber(\"%s\") = %.17g, strtod(\"%s\") = %.17g\n",
                     qPrintable(text), value, literal.c_str(), expected);
        FUZZ_CHECK(value == expected);
    }
    // A character that cannot continue a number changes nothing after the end.
    FUZZ_CHECK(textToNumber(text + u'x') == value);

    const std::uint8_t byte = toByte(value);
    FUZZ_CHECK(byte == expectedByte(value));

    // Cleaned up, a field holds nothing or 1..255 without a leading zero: the
    // whole number after ASCII blanks and a sign, clamped.
    const QString clean = normaliseByteNumberText(text);
    const std::string ascii = text.toStdString(); // only ASCII bytes matter here
    std::size_t k = ascii.find_first_not_of(" \t\n\r\v\f");
    k = k == std::string::npos ? ascii.size() : k;
    const bool negative = k < ascii.size() && ascii[k] == '-';
    if (k < ascii.size() && (ascii[k] == '+' || ascii[k] == '-'))
        ++k;
    while (k < ascii.size() && ascii[k] == '0')
        ++k;
    const std::size_t firstDigit = k;
    while (k < ascii.size() && ascii[k] >= '0' && ascii[k] <= '9')
        ++k;
    const QString digits = QString::fromStdString(ascii.substr(firstDigit, k - firstDigit));
    QString expectedClean;
    if (!negative && !digits.isEmpty())
        expectedClean = digits.size() > 3 || digits.toInt() > 255 ? QStringLiteral("255") : digits;
    FUZZ_CHECK(clean == expectedClean);
    FUZZ_CHECK(normaliseByteNumberText(clean) == clean);
    return 0;
}
