#!/usr/bin/env python3
"""Start-up and the Esc key: the window's title, frame, place and allowed
actions as the window manager sees them, and the port file after Esc. In a
session without a D-Bus bus, start-up launches no bus daemon."""

import os
import re
import stat

from e2e_support import (FRAME_HEIGHT, FRAME_WIDTH, SCREEN_HEIGHT, SCREEN_WIDTH,
                         STARTED_TEXT_WIDTH, WINDOW_TITLE, check, expect_exit, run_cases)


def window_as_designed_and_esc_saves_port(case):
    window = case.start(port_file=b"3")
    desktop = case.desktop

    props = desktop.xprop(window.id, "_NET_WM_NAME")
    m = re.search(r'_NET_WM_NAME\(UTF8_STRING\) = "(.*)"', props)
    check(m and m.group(1) == WINDOW_TITLE, "title: %s" % props.strip())

    # Frame and client together, as openbox reports the decorations...
    extents = desktop.xprop(window.id, "_NET_FRAME_EXTENTS")
    m = re.search(r"= (\d+), (\d+), (\d+), (\d+)", extents)
    check(m, "no _NET_FRAME_EXTENTS: %s" % extents)
    left, right, top, bottom = (int(v) for v in m.groups())
    x, y, w, h = window.geometry()
    outer = (w + left + right, h + top + bottom)
    check(outer == (FRAME_WIDTH, FRAME_HEIGHT),
          "client %dx%d with extents %s makes a %dx%d frame, expected %dx%d"
          % (w, h, m.groups(), outer[0], outer[1], FRAME_WIDTH, FRAME_HEIGHT))
    # ...and the frame window itself, centred on the screen.
    frame = window.frame()
    expected = ((SCREEN_WIDTH - FRAME_WIDTH) // 2, (SCREEN_HEIGHT - FRAME_HEIGHT) // 2,
                FRAME_WIDTH, FRAME_HEIGHT)
    check(frame == expected, "frame %s, expected %s (x, y, w, h)" % (frame, expected))

    actions = desktop.xprop(window.id, "_NET_WM_ALLOWED_ACTIONS")
    check("_NET_WM_ACTION_MINIMIZE" in actions, "cannot be minimised: %s" % actions)
    for forbidden in ("_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT",
                      "_NET_WM_ACTION_RESIZE"):
        check(forbidden not in actions, "%s allowed: %s" % (forbidden, actions))
    hints = desktop.xprop(window.id, "WM_NORMAL_HINTS")
    check("minimum size: %d by %d" % (w, h) in hints and "maximum size: %d by %d" % (w, h) in hints,
          "the size is not fixed at %dx%d: %s" % (w, h, hints))

    window.wait_status(STARTED_TEXT_WIDTH, "port 3 started")
    case.save_screenshot("window.png", frame)

    window.activate()
    desktop.key("Escape")
    expect_exit(case, b"3")


def missing_port_file_is_written_at_exit(case):
    window = case.start(port_file=None)
    window.activate()
    case.desktop.key("Escape")
    expect_exit(case, b"1")


def no_session_bus_launches_none(case):
    # Without a bus address, libdbus would run dbus-launch from PATH; this
    # one only leaves a mark.
    tools = os.path.join(case.work_dir, "tools")
    os.makedirs(tools)
    mark = os.path.join(case.work_dir, "dbus-launch-ran")
    launcher = os.path.join(tools, "dbus-launch")
    with open(launcher, "w") as f:
        f.write("#!/bin/sh\necho \"$@\" >> '%s'\nexit 1\n" % mark)
    os.chmod(launcher, stat.S_IRWXU)
    window = case.start(port_file=b"2", program_env={
        "DBUS_SESSION_BUS_ADDRESS": None,
        "PATH": tools + os.pathsep + os.environ.get("PATH", "")})
    window.wait_status(STARTED_TEXT_WIDTH, "port 2 started")  # the window is built and shown
    window.activate()
    case.desktop.key("Escape")
    expect_exit(case, b"2")
    check(not os.path.exists(mark), "start-up ran dbus-launch %s" % (
        open(mark).read().strip() if os.path.exists(mark) else ""))


if __name__ == "__main__":
    run_cases([window_as_designed_and_esc_saves_port, missing_port_file_is_written_at_exit,
               no_session_bus_launches_none])
