#!/usr/bin/env python3
"""The window on lines as real adapters make them: a two-wire adapter that
hears its own frame, and a USB adapter that holds received bytes for its
16 ms latency timer. Every command puts its exact frame on the bus and its
reply is shown, as on a clean line."""

from e2e_support import PAIR_BUTTON, check, expect_exit, hex_bytes, run_cases, show_bytes
from test_shortcuts import STEPS


def every_command_on(case, line):
    # A motor takes its time: its reply starts after the frame has been heard
    # back in full.
    window = case.start(port_file=b"1", reply_delay_ms=20, line=line)
    desktop = case.desktop
    window.activate()
    for number, ((kind, what), frame) in enumerate(STEPS, start=1):
        step = "%s %s" % (kind, what)
        if kind == "key":
            desktop.key(what)
        elif kind == "shift":
            desktop.xdotool("keydown", "shift", "key", what, "keyup", "shift")
        else:
            window.click(PAIR_BUTTON)
        data, note = case.sim.wait_received(number, "the frame of " + step)
        check(data == hex_bytes(frame), "%s sent %s, expected %s (%s)"
              % (step, show_bytes(data), frame, note))
        window.wait_reply_shown(step)
    desktop.key("Escape")
    expect_exit(case, b"1")


def replies_through_the_adapters_echo(case):
    every_command_on(case, ["--echo"])


def replies_through_echo_and_latency_timer(case):
    every_command_on(case, ["--echo", "--latency", "16"])


if __name__ == "__main__":
    run_cases([replies_through_the_adapters_echo, replies_through_echo_and_latency_timer])
