#!/usr/bin/env python3
"""Holding a letter key down with the server's auto-repeat on sends its
command once, on the release: the repeats must not reach the buttons as
releases, or an operator resting on Z would open the motor again and again."""

import time

from e2e_support import check, hex_bytes, run_cases, show_bytes

OPEN = "03 02 01 11 01 02 1A"
STOP = "03 02 01 55 01 02 5E"  # after Open 2 the motor is at 2, the count stays 2
HOLD_S = 1.5  # about 40 repeats at 200 ms delay and 30 a second


def held_key_sends_one_frame(case):
    window = case.start(port_file=b"1")
    desktop = case.desktop
    desktop.xset("r", "on")
    desktop.xset("r", "rate", "200", "30")
    check("auto repeat:  on" in desktop.xset("q"), "the server's auto-repeat is off")
    window.activate()

    desktop.xdotool("keydown", "z")
    time.sleep(HOLD_S)  # the holding itself is what is tested
    during = case.sim.received()
    desktop.xdotool("keyup", "z")
    check(not during, "frames while Z was held: %s" % [show_bytes(f) for f in during])

    data, _ = case.sim.wait_received(1, "the frame of the released Z")
    check(data == hex_bytes(OPEN), "Z sent %s, expected %s" % (show_bytes(data), OPEN))
    # X after it: once its frame is on the bus, everything Z caused is too.
    desktop.key("x")
    case.sim.wait_received(2, "the frame of X")
    received = case.sim.received()
    check(received == [hex_bytes(OPEN), hex_bytes(STOP)],
          "frames: %s, expected Open once then Stop" % [show_bytes(f) for f in received])


if __name__ == "__main__":
    run_cases([held_key_sends_one_frame])
