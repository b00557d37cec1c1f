/*
 * Converts a device address between its six-digit text and its three wire bytes. The character
 * filter that screens typing also checks whole texts, and both routes from text to bytes cut it
 * into two-digit pairs, the last pair giving A1. encodeAddressText takes whatever its store holds
 * and pads it, while parseAddressText refuses anything but six hex digits.
 */
#include "protocol/address_codec.h"

namespace {

constexpr int kAddressDigits = 6;

unsigned hexDigitValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    return 0;
}

std::uint8_t lowByte(std::int64_t value)
{
    return static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) & 0xFF);
}

} // namespace

int filterAddressChar(int code)
{
    const bool digit = code >= '0' && code <= '9';
    const bool upper = code >= 'A' && code <= 'F';
    const bool lower = code >= 'a' && code <= 'f';
    return (digit || upper || lower || code == 8 || code == 127) ? code : 0;
}

std::int64_t hexTextToNumber(QStringView text)
{
    // Unsigned arithmetic: past sixteen digits the powers of 16 wrap to 0
    // instead of overflowing a signed integer.
    std::uint64_t value = 0;
    std::uint64_t power = 1;
    // Runs from the last digit, so its weight is 1: "1F" adds 15 * 1, then 1 * 16, giving 31.
    for (qsizetype i = text.size() - 1; i >= 0; --i) {
        value += hexDigitValue(text[i]) * power;
        power *= 16;
    }
    return static_cast<std::int64_t>(value);
}

DeviceAddress encodeAddressText(TextStore &store)
{
    // "12" grows to "000012" in four steps and gives A1=12, A2=00, A3=00. A text longer than six
    // stays whole in the store, but only its first six characters are read.
    while (store.text().size() < kAddressDigits)
        store.setText(QLatin1Char('0') + store.text());

    const QString t = store.text();
    const QStringView v(t);
    return {lowByte(hexTextToNumber(v.mid(4, 2))), lowByte(hexTextToNumber(v.mid(2, 2))),
            lowByte(hexTextToNumber(v.mid(0, 2)))};
}

QString formatAddressBytes(std::uint8_t a1, std::uint8_t a2, std::uint8_t a3)
{
    return QString::asprintf("%02X%02X%02X", a3, a2, a1);
}

QString formatAddress(DeviceAddress address)
{
    return formatAddressBytes(address[0], address[1], address[2]);
}

bool isAddressText(QStringView text)
{
    if (text.isEmpty() || text.size() > kAddressTypingLimit)
        return false;
    for (const QChar c : text) {
        const int code = c.unicode();
        // The filter passes 8 and 127 as keystrokes, but neither may stand in a finished text.
        if (code == 8 || code == 127 || filterAddressChar(code) == 0)
            return false;
    }
    return true;
}

std::optional<DeviceAddress> parseAddressText(QStringView text)
{
    // isAddressText also accepts shorter texts, so the exact length is tested here; each pair
    // below then has two digits.
    if (text.size() != kAddressDigits || !isAddressText(text))
        return std::nullopt;
    return DeviceAddress{lowByte(hexTextToNumber(text.mid(4, 2))),
                         lowByte(hexTextToNumber(text.mid(2, 2))),
                         lowByte(hexTextToNumber(text.mid(0, 2)))};
}
