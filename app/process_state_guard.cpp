/*
 * Keeps the program's single ProcessState in a file-level pointer, which is null before creation
 * and after release.
 */
#include "app/process_state_guard.h"

#include <memory>

namespace {
std::unique_ptr<ProcessState> g_state;
}

void createProcessState()
{
    g_state = std::make_unique<ProcessState>(); // both buffers all zero
}

void releaseProcessState()
{
    g_state.reset();
}

ProcessState *processState()
{
    return g_state.get();
}
