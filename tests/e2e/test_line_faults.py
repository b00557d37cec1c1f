#!/usr/bin/env python3
"""The window on lines as real adapters make them: a two-wire adapter that
hears its own frame, and a USB adapter that holds received bytes for its
16 ms latency timer. Every command puts its exact frame on the bus and its
reply is shown, as on a clean line."""

from e2e_support import expect_exit, run_cases
from test_shortcuts import every_step


def every_command_on(case, line):
    # A motor takes its time: its reply starts after the frame has been heard
    # back in full.
    window = case.start(port_file=b"1", reply_delay_ms=20, line=line)
    window.activate()
    every_step(case, window, " on a line with " + " ".join(line))
    case.desktop.key("Escape")
    expect_exit(case, b"1")


def replies_through_the_adapters_echo(case):
    every_command_on(case, ["--echo"])


def replies_through_echo_and_latency_timer(case):
    every_command_on(case, ["--echo", "--latency", "16"])


if __name__ == "__main__":
    run_cases([replies_through_the_adapters_echo, replies_through_echo_and_latency_timer])
