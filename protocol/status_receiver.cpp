#include "protocol/status_receiver.h"

#include "protocol/address_codec.h"

namespace {

using Field = StatusDisplay::Field;
using Colour = StatusDisplay::Colour;

void paintResultFields(StatusDisplay &display, Colour colour)
{
    for (Field field : {Field::ReadBackAddress, Field::Address, Field::Value})
        display.setFieldColour(field, colour);
}

} // namespace

void onStatusByte(ProcessState &state, std::uint8_t byte, StatusDisplay &display)
{
    auto &slot = state.rxBuffer; // slot k is slot[k - 1]
    state.idleTicks = 0;
    // rxIndex stays in 1..6 between events; the guard keeps a stray value
    // from writing past the buffer.
    if (state.rxIndex < 1 || state.rxIndex > kStatusFrameBytes)
        state.rxIndex = 1;
    slot[state.rxIndex - 1] = byte;
    ++state.rxIndex;
    if (state.rxIndex < kStatusFrameBytes + 1)
        return;
    state.rxIndex = 1;

    if (statusChecksumHolds(slot.data())) {
        display.setValueText(QString::number(slot[4]));
        display.setAddressText(formatAddressBytes(slot[0], slot[1], slot[2]));
        display.setReadBackText(display.addressText());
        display.processPendingEvents(); // lets the new texts paint
        display.setFlashPeriod(kFlashPeriodMs);
        paintResultFields(display, Colour::FlashGreen);
        // Bytes handled in here start a frame of their own; a frame that
        // is only partly in by the time this returns is dropped just below.
        display.processPendingEvents();
    }
    state.rxIndex = 1;
}

void onIdleTick(ProcessState &state)
{
    ++state.idleTicks; // wraps from 255 to 0
    if (state.idleTicks >= kIdleTicksToResync)
        state.rxIndex = 1;
}

bool idleTickMatters(const ProcessState &state)
{
    return state.rxIndex != 1 || state.idleTicks < kIdleTicksToResync;
}

void onFlashTick(StatusDisplay &display)
{
    display.setFlashPeriod(0);
    paintResultFields(display, Colour::DefaultControl);
    display.processPendingEvents();
}
