// CommandRunner lives in bus/, shared with the gateway; motor485ctl's sources
// still include it by its old name until their next rewrite.
#pragma once

#include "bus/command_runner.h"
