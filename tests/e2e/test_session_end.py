#!/usr/bin/env python3
"""The ends of a session: log-out or shut-down (SIGTERM), the terminal that
started the program closing (SIGHUP) and Ctrl-C there (SIGINT) each take the
exit road, with the window shown and hidden in the tray: the tray icon goes,
the port reached is saved, and the status is 0."""

import signal

from e2e_support import (FAILED_TEXT_WIDTH, PORT_DOWN_BUTTON, PORT_UP_BUTTON, TrayHand, check,
                         expect_exit, run_cases, wait_for, wait_hidden)

SESSION_ENDS = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)

# The program starts as a terminal's shell starts it, with these at their
# default action: whatever the test runner itself ignores is not passed on
# (a program keeps a signal ignored that it was started with ignored, as
# nohup asks).
for _sig in SESSION_ENDS:
    signal.signal(_sig, signal.SIG_DFL)


def end_and_check(case, sig, port_file):
    case.program.process.proc.send_signal(sig)
    expect_exit(case, port_file)
    wait_for(lambda: case.desktop.tray_icon() is None,
             "the tray icon to leave trayer after %s" % sig.name)


def session_end(sig):
    def run(case):
        # Shown: a step to port 4, which has no device, so the status line
        # says when the step has been handled.
        window = case.start(port_file=b"3", ports="3")
        TrayHand(case)
        window.click(PORT_UP_BUTTON)
        window.wait_status(FAILED_TEXT_WIDTH, "port 4 failed to start")
        end_and_check(case, sig, b"4")

        # Hidden in the tray: a step down to port 2, then a click on the icon.
        window = case.start_program(port_file=b"3")
        hand = TrayHand(case)
        window.click(PORT_DOWN_BUTTON)
        window.wait_status(FAILED_TEXT_WIDTH, "port 2 failed to start")
        hand.click()
        wait_hidden(case, "a left click on the icon")
        check(case.program.process.running(), "the program ended when hidden")
        end_and_check(case, sig, b"2")

    run.__name__ = "session_end_by_" + sig.name
    return run


if __name__ == "__main__":
    run_cases([session_end(sig) for sig in SESSION_ENDS])
