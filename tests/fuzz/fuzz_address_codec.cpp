// hexTextToNumber and encodeAddressText on arbitrary text: the completion
// only ever prepends zeros, one per write, up to six characters; the bytes
// are the digit pairs of the first six characters.
#include "fuzz_check.h"
#include "fuzz_text.h"
#include "protocol/address_codec.h"
#include "../unit/counting_store.h"

#include <cstdint>

namespace {

// Hex digits of both cases, characters that count 0, and full-width digits,
// which are no hex digits here.
const QStringView kAlphabet = u"0123456789abcdefABCDEFgGxX -+.\u3000０９ａＦ";

std::uint64_t digitValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return 0;
}

// Horner's rule, most significant character first; modulo 2^64 like the
// place-value sum it must equal.
std::uint64_t hornerValue(QStringView text)
{
    std::uint64_t value = 0;
    for (QChar c : text)
        value = value * 16 + digitValue(c);
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString typed = textFromBytes(data, size, kAlphabet);

    FUZZ_CHECK(static_cast<std::uint64_t>(hexTextToNumber(typed)) == hornerValue(typed));

    CountingStore store(typed);
    const DeviceAddress bytes = encodeAddressText(store);
    const QString shown = store.text();
    const qsizetype missing = typed.size() < 6 ? 6 - typed.size() : 0;
    FUZZ_CHECK(shown.size() == typed.size() + missing); // at least six, never shortened
    FUZZ_CHECK(shown == QString(missing, u'0') + typed);
    FUZZ_CHECK(store.writes() == missing);

    const QStringView first6 = QStringView(shown).first(6);
    FUZZ_CHECK(bytes[2] == hornerValue(first6.mid(0, 2))); // A3
    FUZZ_CHECK(bytes[1] == hornerValue(first6.mid(2, 2))); // A2
    FUZZ_CHECK(bytes[0] == hornerValue(first6.mid(4, 2))); // A1

    // Six hex digits come back from the reply side as typed, in uppercase.
    bool allHex = true;
    for (QChar c : first6)
        allHex = allHex && (c == u'0' || digitValue(c) != 0);
    if (allHex)
        FUZZ_CHECK(formatAddressBytes(bytes[0], bytes[1], bytes[2]) == first6.toString().toUpper());
    return 0;
}
