// The program's one ProcessState: created before the window, released after
// the event loop has ended, on the normal road and on the fatal stop alike.
#pragma once

#include "ui/logic/process_state.h"

void createProcessState();
void releaseProcessState();
ProcessState *processState(); // nullptr outside the two calls above

// Creates the state for its lifetime: releasing it on every road out of main.
class ProcessStateGuard
{
public:
    ProcessStateGuard() { createProcessState(); }
    ~ProcessStateGuard() { releaseProcessState(); }
    ProcessStateGuard(const ProcessStateGuard &) = delete;
    ProcessStateGuard &operator=(const ProcessStateGuard &) = delete;
};
