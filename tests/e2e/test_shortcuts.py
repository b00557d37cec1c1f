#!/usr/bin/env python3
"""Letter keys and a click, each putting exactly its frame on the bus.

The simulator's motor 010203 starts at position 0 and answers every frame
with its position, which the program writes into the count field, so each
frame carries the position that the one before it left:

    byte:  1    2    3    4     5        6      7
          A1   A2   A3   code  channel  count  (sum of bytes 1..6) mod 256
"""

from e2e_support import PAIR_BUTTON, check, hex_bytes, run_cases, show_bytes

# What the operator does, the frame that must go out, and where the motor is
# afterwards (its reply's value, the next frame's count byte).
STEPS = [
    (("key", "z"), "03 02 01 11 01 02 1A"),  # Open 2 -> 2
    (("key", "c"), "03 02 01 11 01 02 1A"),  # Open 2 -> 4
    (("key", "x"), "03 02 01 55 01 04 60"),  # Stop -> 4
    (("key", "v"), "03 02 01 55 01 04 60"),  # Stop -> 4
    (("key", "n"), "03 02 01 55 01 04 60"),  # Stop -> 4
    (("key", "b"), "03 02 01 33 01 04 3E"),  # Close 4 -> 0
    (("key", "f"), "03 02 01 1E 01 00 25"),  # FullSpeedOpen -> 255
    (("key", "s"), "03 02 01 04 01 FF 0A"),  # Proportional 255 -> 255
    (("key", "d"), "03 02 01 00 01 FF 06"),  # ReadPosition -> 255
    (("key", "a"), "00 00 00 20 01 FF 20"),  # ReadAddress, broadcast -> 255
    (("shift", "z"), "03 02 01 11 01 FF 17"),  # Shift+Z: Open 255 -> 255
    (("key", "g"), "03 02 01 3C 01 FF 42"),  # FullSpeedClose -> 0
    (("key", "m"), "03 02 01 33 01 00 3A"),  # Close 0 -> 0
    (("click", "对码"), "03 02 01 CC 01 00 D3"),  # Pair -> 0
]


def every_shortcut_and_the_pair_button_send_their_frame(case):
    for _, frame in STEPS:
        data = hex_bytes(frame)
        check(sum(data[:6]) & 0xFF == data[6], "bad checksum in the table: " + frame)

    window = case.start(port_file=b"1")
    window.activate()
    every_step(case, window)
    received = case.sim.received()
    check(len(received) == len(STEPS), "%d frames on the bus, expected %d"
          % (len(received), len(STEPS)))


def every_step(case, window, line=""):
    """Each step of STEPS in turn: its frame on the bus, its reply shown.
    line: how the bus is reached, for the messages."""
    desktop = case.desktop
    for number, ((kind, what), frame) in enumerate(STEPS, start=1):
        step = "%s %s%s" % (kind, what, line)
        if kind == "key":
            desktop.key(what)
        elif kind == "shift":
            # Shift stays down until the letter is released, as a person types it.
            desktop.xdotool("keydown", "shift", "key", what, "keyup", "shift")
        else:
            window.click(PAIR_BUTTON)
        data, note = case.sim.wait_received(number, "the frame of " + step)
        check(data == hex_bytes(frame), "%s sent %s, expected %s (%s)"
              % (step, show_bytes(data), frame, note))
        window.wait_reply_shown(step)


if __name__ == "__main__":
    run_cases([every_shortcut_and_the_pair_button_send_their_frame])
