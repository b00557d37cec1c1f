// The device address as the operator types it (six hex digits, A3 first) and
// as the wire carries it (A1 first).
//
//   text:  "01 02 03"      wire:  A1=03  A2=02  A3=01
//           A3 A2 A1
#pragma once

#include "protocol/text_store.h"

#include <QString>
#include <QStringView>
#include <array>
#include <cstdint>
#include <optional>

using DeviceAddress = std::array<std::uint8_t, 3>; // A1, A2, A3 in wire order

// The most characters the operator can type into the address field.
constexpr int kAddressTypingLimit = 6;

// The character filter of the address field: returns the code of a hex digit,
// Backspace (8) or 127 unchanged, and 0 (refused) for every other code.
int filterAddressChar(int code);

// Value of a text of hex digits; any other character counts 0. Sums wrap modulo
// 2^64, so a text of any length has a defined value (callers keep the low byte).
std::int64_t hexTextToNumber(QStringView text);

// Completes the store's text to six characters with leading zeros, one at a
// time and written back each time, then cuts it into A1, A2, A3.
DeviceAddress encodeAddressText(TextStore &store);

// Six uppercase hex digits, A3 first.
QString formatAddressBytes(std::uint8_t a1, std::uint8_t a2, std::uint8_t a3);
QString formatAddress(DeviceAddress address);

// What the operator can type into the address field: one to six hex digits.
bool isAddressText(QStringView text);

// Exactly six hex digits, A3 first, as a motor's address is set and shown;
// nullopt for anything else.
std::optional<DeviceAddress> parseAddressText(QStringView text);
