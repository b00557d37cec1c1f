/*
 * Pairs each command word with its code and finds a code by scanning the table from the top; the
 * match is exact, so case and hyphens count and Open finds nothing.
 */
#include "bus/command_words.h"

#include <QLatin1String>

const CommandWord kCommandWords[9] = {
    {"open", CommandCode::Open},
    {"stop", CommandCode::Stop},
    {"close", CommandCode::Close},
    {"full-open", CommandCode::FullSpeedOpen},
    {"full-close", CommandCode::FullSpeedClose},
    {"proportional", CommandCode::Proportional},
    {"read-position", CommandCode::ReadPosition},
    {"read-address", CommandCode::ReadAddress},
    {"pair", CommandCode::Pair},
};

std::optional<CommandCode> commandForWord(QStringView word)
{
    for (const CommandWord &c : kCommandWords)
        if (word == QLatin1String(c.word))
            return c.code;
    return std::nullopt;
}
