#!/usr/bin/env python3
"""The port buttons: a press on COM+ stops the port and starts the next one;
the number reached is saved at exit, whether its port started or not."""

from e2e_support import (FAILED_TEXT_WIDTH, PORT_UP_BUTTON, STARTED_TEXT_WIDTH, check,
                         expect_exit, hex_bytes, run_cases, show_bytes)

OPEN = "03 02 01 11 01 02 1A"


def step_up_to_a_port_that_exists(case):
    window = case.start(port_file=b"1", ports="1,2")
    desktop = case.desktop
    window.wait_status(STARTED_TEXT_WIDTH, "port 1 started")
    window.activate()

    window.click(PORT_UP_BUTTON)
    # The press left the focus on COM+, one of the buttons that take letters;
    # the key comes after the press, so it goes out on port 2.
    desktop.key("z")
    data, _ = case.sim.wait_received(1, "the frame of Z on port 2")
    window.wait_status(STARTED_TEXT_WIDTH, "port 2 started")
    check(data == hex_bytes(OPEN), "Z sent %s, expected %s" % (show_bytes(data), OPEN))
    window.wait_reply_shown("Open")
    case.save_screenshot("port2_started.png", window.frame())

    desktop.key("Escape")
    expect_exit(case, b"2")


def step_up_to_a_port_without_device(case):
    window = case.start(port_file=b"1", ports="1")
    desktop = case.desktop
    window.activate()

    window.wait_status(STARTED_TEXT_WIDTH, "port 1 started")
    window.click(PORT_UP_BUTTON)
    window.wait_status(FAILED_TEXT_WIDTH, "port 2 failed to start")
    desktop.key("z")
    case.save_screenshot("port2_failed.png", window.frame())
    # Esc is handled after Z, so once the program has ended, Z has been
    # handled; the marker then shows everything before it has been logged.
    desktop.key("Escape")
    expect_exit(case, b"2")
    marker = case.sim.barrier()
    received = case.sim.received()
    check(received == [marker], "frames sent with no port open: %s"
          % [show_bytes(f) for f in received if f != marker])


if __name__ == "__main__":
    run_cases([step_up_to_a_port_that_exists, step_up_to_a_port_without_device])
