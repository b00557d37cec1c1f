#include "protocol/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace {

// Full-width ASCII (U+FF01..U+FF5E) and the ideographic space fold to ASCII.
char16_t foldWidth(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= 0xFF01 && u <= 0xFF5E)
        return static_cast<char16_t>(u - 0xFEE0);
    if (u == 0x3000)
        return u' ';
    return u;
}

bool isBlank(char16_t u)
{
    return u == u' ' || u == u'\t' || u == u'\n' || u == u'\r' || u == u'\v' || u == u'\f';
}

bool isDigit(char16_t u)
{
    return u >= u'0' && u <= u'9';
}

// An exponent far past the double range means the same as a huge one; this
// keeps the saturated value small enough to print.
constexpr long kExponentCap = 100000;

} // namespace

double textToNumber(QStringView text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    auto at = [&](qsizetype k) { return k < n ? foldWidth(text[k]) : u'\0'; };

    while (i < n && isBlank(at(i)))
        ++i;

    bool negative = false;
    if (at(i) == u'+' || at(i) == u'-') {
        negative = at(i) == u'-';
        ++i;
    }

    std::string mantissa; // digits without the point, leading zeros dropped
    long pointShift = 0;  // digits of the mantissa that lie after the point
    bool sawDigit = false;
    while (isDigit(at(i))) {
        sawDigit = true;
        if (!mantissa.empty() || at(i) != u'0')
            mantissa += static_cast<char>(at(i));
        ++i;
    }
    if (at(i) == u'.') {
        ++i;
        while (isDigit(at(i))) {
            sawDigit = true;
            if (!mantissa.empty() || at(i) != u'0')
                mantissa += static_cast<char>(at(i));
            if (pointShift < kExponentCap)
                ++pointShift;
            ++i;
        }
    }
    if (!sawDigit)
        return 0.0;

    long exponent = 0;
    const char16_t e = at(i);
    if (e == u'e' || e == u'E' || e == u'd' || e == u'D') {
        qsizetype j = i + 1;
        bool expNegative = false;
        if (at(j) == u'+' || at(j) == u'-') {
            expNegative = at(j) == u'-';
            ++j;
        }
        if (isDigit(at(j))) {
            while (isDigit(at(j))) {
                if (exponent < kExponentCap)
                    exponent = exponent * 10 + (at(j) - u'0');
                ++j;
            }
            if (expNegative)
                exponent = -exponent;
        }
    }

    if (mantissa.empty())
        return negative ? -0.0 : 0.0;

    const long scale = exponent - pointShift;
    const std::string literal = mantissa + 'e' + std::to_string(scale);
    double value = 0.0;
    const auto [end, error] =
        std::from_chars(literal.data(), literal.data() + literal.size(), value);
    (void)end;
    if (error == std::errc::result_out_of_range) {
        // Out of range: too large gives infinity, too small gives zero.
        const long magnitude = static_cast<long>(mantissa.size()) + scale;
        value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return negative ? -value : value;
}

std::uint8_t toByte(double number)
{
    if (std::isnan(number))
        return 0;
    // 2^63 is exactly representable; anything at or past it saturates.
    constexpr double kTwoPow63 = 9223372036854775808.0;
    std::int64_t whole;
    if (number >= kTwoPow63)
        whole = std::numeric_limits<std::int64_t>::max();
    else if (number < -kTwoPow63)
        whole = std::numeric_limits<std::int64_t>::min();
    else
        whole = static_cast<std::int64_t>(number); // truncates toward zero
    return static_cast<std::uint8_t>(static_cast<std::uint64_t>(whole) & 0xFF);
}

QString normaliseByteNumberText(QStringView text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && isBlank(text[i].unicode()))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    int value = 0; // saturates at 256: anything above 255 clamps the same
    while (i < n && isDigit(text[i].unicode())) {
        value = std::min(value * 10 + (text[i].unicode() - u'0'), 256);
        ++i;
    }
    if (negative || value == 0)
        return {};
    return QString::number(std::min(value, 255));
}
