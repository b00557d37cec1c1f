// Motor replies: six bytes recognised by position alone, checked by their sum.
//
//   byte:  1    2    3    4       5      6
//         A1   A2   A3   (any)   value  (sum of bytes 1..5) mod 256
//
// A valid reply shows its value and address and flashes the three result
// fields green until the flash timer ticks. Every command, every complete
// frame and the third idle tick without a byte put the collector back at the
// start of a frame.
#pragma once

#include "ui/logic/process_state.h"
#include "protocol/status_frame.h"

#include <QString>
#include <cstdint>

constexpr int kFlashPeriodMs = 500;
constexpr std::uint8_t kIdleTicksToResync = 3;

// The window as the receiver sees it.
class StatusDisplay
{
public:
    enum class Field { ReadBackAddress, Address, Value };
    enum class Colour { FlashGreen, DefaultControl };

    virtual ~StatusDisplay() = default;
    virtual void setValueText(const QString &text) = 0;
    virtual void setAddressText(const QString &text) = 0;
    virtual QString addressText() const = 0;
    virtual void setReadBackText(const QString &text) = 0;
    virtual void setFieldColour(Field field, Colour colour) = 0;
    // 0 stops the flash timer; the period it already has changes nothing.
    virtual void setFlashPeriod(int ms) = 0;
    // Lets every event already queued run, then returns. Handlers, this
    // receiver's own included, may run inside it.
    virtual void processPendingEvents() = 0;
};

// The work of the window's onStatusByte, onIdleTick and onFlashTick.
void receiveStatusByte(ProcessState &state, std::uint8_t byte, StatusDisplay &display);
void countIdleTick(ProcessState &state);
// Whether a tick of the idle timer can still change anything. Once no frame
// is half in and three ticks have passed since the last byte, a tick only
// counts idleTicks on, and the next byte sets it back to 0 anyway: the timer
// can rest until that byte starts it again.
bool idleTickMatters(const ProcessState &state);
void endFlash(StatusDisplay &display);
