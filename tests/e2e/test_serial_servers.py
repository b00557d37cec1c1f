#!/usr/bin/env python3
"""The window and motor485ctl on a bus behind Debian's ser2net, in RFC 2217
and raw TCP modes: port 3 is pinned to the server by a file in the port
folder, every command puts its exact frame on the simulator's line and the
reply is shown; motor485ctl parses replies through the server, those whose
checksum is FF included. The motors answer after 20 ms, as real ones take
their time: a server that has just opened its port for a new client may
still be setting it up when an instant answer comes."""

REPLY_DELAY_MS = 20

import json
import os
import subprocess

from e2e_support import Ser2net, check, expect_exit, run_cases, show_bytes
from test_shortcuts import STEPS, every_step


def pin_port_3(case, mode):
    """The server in front of the simulator's terminal, and ports/com3 naming it."""
    def prepare(port_dir):
        device = os.path.realpath(os.path.join(port_dir, "com1"))
        server = Ser2net(device, mode, case.work_dir, case.desktop.env)
        case.servers.append(server)
        with open(os.path.join(port_dir, "com3"), "w") as f:
            f.write(server.url + "\n")
    return prepare


def every_command_through(case, mode):
    window = case.start(port_file=b"3", ports="1", prepare=pin_port_3(case, mode),
                        reply_delay_ms=REPLY_DELAY_MS)
    window.activate()
    every_step(case, window, " through " + mode)
    case.desktop.key("Escape")
    expect_exit(case, b"3")
    received = case.sim.received()
    check(len(received) == len(STEPS), "%d frames on the bus, expected %d"
          % (len(received), len(STEPS)))


def window_over_rfc2217(case):
    every_command_through(case, "rfc2217")


def window_over_raw_tcp(case):
    every_command_through(case, "tcp")


def ctl(case, *argv):
    program = os.path.join(os.path.dirname(case.args.program), "motor485ctl")
    return subprocess.run([program] + list(argv), capture_output=True, text=True, timeout=30,
                          env=dict(case.desktop.env, MOTOR485_PORT_DIR=case.sim.port_dir))


def ctl_through_both_modes(case):
    # Motor 0000FF is FF 00 00 on the wire: its reply at position 0 is
    # FF 00 00 00 00 FF, whose checksum is FF, and so is every address byte
    # of the frames to it.
    case.start(port_file=b"1", ports="1", motors=["0000FF", "010203"],
               reply_delay_ms=REPLY_DELAY_MS)
    device = os.path.realpath(os.path.join(case.sim.port_dir, "com1"))
    tries = 0
    for mode in ("rfc2217", "tcp"):
        server = Ser2net(device, mode, case.work_dir, case.desktop.env)
        case.servers.append(server)
        # A ser2net just started, on a busy machine, has been seen to lose the
        # replies of its first second: ctl may need more tries than usual.
        done = ctl(case, "--device", server.url, "--address", "0000FF", "--retries", "6",
                   "--json", "read-position")
        check(done.returncode == 0, "%s: status %d\n%s%s"
              % (mode, done.returncode, done.stdout, done.stderr))
        result = json.loads(done.stdout.splitlines()[-1])
        tries += result.get("tries", 0)
        check(result.get("reply") == "FF 00 00 00 00 FF",
              "%s: reply %s" % (mode, result.get("reply")))
        check(result.get("value") == 0 and result.get("address") == "0000FF",
              "%s: parsed %s" % (mode, result))
        server.stop()
    # One frame per mode, or more where ctl tried again: every try is the
    # same frame, and ctl's own lines account for each.
    frames = [show_bytes(f) for f in case.sim.received()]
    check(len(frames) == tries and set(frames) == {"FF 00 00 00 01 02 02"},
          "frames on the line: %s, tries reported: %d" % (frames, tries))
    # The pinned number, listed with whether it connects.
    with open(os.path.join(case.sim.port_dir, "com3"), "w") as f:
        f.write(server.url + "\n")
    listed = ctl(case, "--json", "ports")
    rows = [json.loads(line) for line in listed.stdout.splitlines() if line.strip()]
    pinned = [row for row in rows if row.get("port") == 3]
    check(len(pinned) == 1 and pinned[0].get("device") == server.url
          and pinned[0].get("opens") is False and pinned[0].get("failure") == "connection-refused"
          and "refused the connection" in pinned[0].get("reason", ""),
          "ports lists %s" % pinned)


if __name__ == "__main__":
    run_cases([window_over_rfc2217, window_over_raw_tcp, ctl_through_both_modes])
