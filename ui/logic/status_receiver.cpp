#include "ui/logic/status_receiver.h"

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

void receiveStatusByte(ProcessState &state, std::uint8_t byte, StatusDisplay &display)
{
    state.idleTicks = 0;
    const std::optional<StatusFrame> frame = state.rxBuffer.push(byte);
    if (!frame)
        return;

    if (frame->checksumHolds()) {
        display.setValueText(QString::number(frame->value()));
        const DeviceAddress address = frame->address();
        display.setAddressText(formatAddressBytes(address[0], address[1], address[2]));
        display.setReadBackText(display.addressText());
        display.processPendingEvents(); // lets the new texts paint
        display.setFlashPeriod(kFlashPeriodMs);
        paintResultFields(display, Colour::FlashGreen);
        // Bytes handled in here start a frame of their own; a frame that
        // is only partly in by the time this returns is dropped just below.
        display.processPendingEvents();
    }
    state.rxBuffer.reset();
}

void countIdleTick(ProcessState &state)
{
    ++state.idleTicks; // wraps from 255 to 0
    if (state.idleTicks >= kIdleTicksToResync)
        state.rxBuffer.reset(); // a half-received reply is dropped after three idle ticks
}

bool idleTickMatters(const ProcessState &state)
{
    return !state.rxBuffer.empty() || state.idleTicks < kIdleTicksToResync;
}

void endFlash(StatusDisplay &display)
{
    display.setFlashPeriod(0);
    paintResultFields(display, Colour::DefaultControl);
    display.processPendingEvents();
}
