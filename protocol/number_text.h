// Decimal numbers as the operator types them into the channel and count fields.
#pragma once

#include <QString>
#include <QStringView>
#include <cstdint>

// The most digits the operator can type into the channel or count field.
constexpr int kByteNumberTypingLimit = 3;

// Reads the leading decimal number of a text: white space (the ideographic
// space too), a sign, digits with an optional fraction, an optional exponent
// introduced by e, E, d or D. Full-width forms count as their ASCII
// counterparts. Reading stops at the first character that does not fit; no
// number gives 0. A magnitude past the double range gives an infinity.
double textToNumber(QStringView text);

// Truncates toward zero to a 64-bit integer and keeps the low 8 bits.
// Values beyond the 64-bit range saturate to it first and NaN gives 0, so
// "1e999" is 255 and "-1e999" is 0 instead of undefined behaviour.
std::uint8_t toByte(double number);

// The clean-up of a channel or count field when it loses the focus: the
// leading whole number, clamped to 0..255, without sign or leading zeros;
// zero becomes the empty text.
QString normaliseByteNumberText(QStringView text);
