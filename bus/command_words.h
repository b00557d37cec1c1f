// The nine commands by the words that motor485ctl takes on its command line
// and the gateway in its payloads.
#pragma once

#include "protocol/command_frame.h"

#include <QStringView>
#include <optional>

struct CommandWord
{
    const char *word;
    CommandCode code;
};
// In the order motor485ctl's help lists them.
extern const CommandWord kCommandWords[9];

// The code of a command word ("open", "read-address"), or none.
std::optional<CommandCode> commandForWord(QStringView word);
