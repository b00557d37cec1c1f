// Turns fuzz input into UTF-16 text. Raw 16-bit units alone would almost never
// hit the characters that matter (digits, signs, full-width forms), so most
// bytes pick from a short alphabet and the rest carry any unit, lone
// surrogates included.
#pragma once

#include <QString>
#include <QStringView>
#include <cstddef>
#include <cstdint>

// Bytes below 0xE0 pick alphabet[byte % size]; 0xE0 and above take the next
// two bytes as one UTF-16 unit.
inline QString textFromBytes(const std::uint8_t *data, std::size_t size, QStringView alphabet)
{
    QString text;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] < 0xE0 || i + 2 >= size) {
            text += alphabet[data[i] % alphabet.size()];
        } else {
            text += QChar(char16_t(data[i + 1] << 8 | data[i + 2]));
            i += 2;
        }
    }
    return text;
}
