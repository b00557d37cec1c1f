#!/usr/bin/env python3
"""motor485ctl against servers that are broken or hostile, each on 127.0.0.1:
one that floods bytes, one that opens a subnegotiation and never ends it, one
that offers and asks for options without end. Each run must end with a
reason, and the tool's resident memory must stay flat while the server sends
far more than it could hold.

  test_hostile_servers.py MOTOR485CTL
"""
import json
import os
import socket
import subprocess
import sys
import threading
import time

IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
COM_PORT = 44
# Growth allowed over the tool's own size early in the run: far less than
# what each server sends (at least 64 MiB, checked).
FLAT_KB = 8 * 1024
LEAST_SENT = 64 * 1024 * 1024
# A tool that does grow is stopped here, not by the machine running out.
LIMIT_KB = 2 * 1024 * 1024


def flood(conn):
    """Data bytes without end, none of them an IAC."""
    chunk = bytes(range(0, 255)) * 256
    while True:
        conn.sendall(chunk)
        yield len(chunk)


def endless_subnegotiation(conn):
    """A COM-PORT subnegotiation that is opened and never closed."""
    conn.sendall(bytes([IAC, SB, COM_PORT, 101]))
    chunk = bytes([0x41]) * 65536
    while True:
        conn.sendall(chunk)
        yield len(chunk)


def options_forever(conn):
    """Every option offered and asked for, over and over, whatever comes back."""
    chunk = b"".join(bytes([IAC, verb, option]) for option in range(256)
                     for verb in (WILL, DO)) * 16
    while True:
        conn.sendall(chunk)
        yield len(chunk)


class Server:
    def __init__(self, behaviour):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.sent = 0
        self.behaviour = behaviour
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            # The client reads nothing it does not want; what it sends is
            # drained so that it never waits on us.
            threading.Thread(target=self.drain, args=(conn,), daemon=True).start()
            try:
                for n in self.behaviour(conn):
                    self.sent += n
            except OSError:
                pass
            conn.close()

    @staticmethod
    def drain(conn):
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass

    def close(self):
        self.listener.close()


def sanitized(path):
    """AddressSanitizer keeps freed memory aside on purpose: under it, the
    tool's size says nothing of the tool."""
    with open(path, "rb") as f:
        return b"__asan_init" in f.read()


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def run(ctl, url, args):
    """Runs motor485ctl, sampling its resident memory; its output and the samples."""
    proc = subprocess.Popen([ctl, "--device", url, "--json"] + args, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    samples = []
    # A run that does not end, ended here: its commands never timed out.
    give_up = time.monotonic() + 60
    while proc.poll() is None:
        kb = rss_kb(proc.pid)
        if kb is not None:
            samples.append(kb)
        if time.monotonic() > give_up or (kb or 0) > LIMIT_KB:
            proc.kill()
        time.sleep(0.02)
    out, err = proc.communicate(timeout=60)
    return proc.returncode, out, err, samples


def check(name, ctl, behaviour, scheme, args, expect_status, expect_failure):
    server = Server(behaviour)
    try:
        status, out, err, samples = run(ctl, f"{scheme}://127.0.0.1:{server.port}", args)
    finally:
        server.close()
    lines = [json.loads(l) for l in out.splitlines() if l.strip()]
    problems = []
    if status != expect_status:
        problems.append(f"exit status {status}, expected {expect_status}: {err.strip()}")
    if expect_failure:
        failures = [l.get("failure") for l in lines if l.get("type") == "port"]
        if failures != [expect_failure]:
            problems.append(f"port failure {failures}, expected [{expect_failure}]")
        if not any(l.get("reason") for l in lines if l.get("type") == "port"):
            problems.append("the port line gives no reason")
    else:
        commands = [l for l in lines if l.get("type") == "command"]
        if not commands or any(l["ok"] or l.get("end") != "no valid reply" for l in commands):
            problems.append(f"each command should fail with a reason: {commands[:2]}")
    # The first samples are the program loading; from a quarter in, it is running.
    settled = samples[len(samples) // 4:] if len(samples) >= 8 else []
    if sanitized(ctl):
        pass  # the run must still end, with its reasons
    elif not settled:
        problems.append(f"too few memory samples ({len(samples)}): the run ended early")
    elif max(settled) - settled[0] > FLAT_KB:
        problems.append(f"resident memory grew from {settled[0]} to {max(settled)} kB")
    if server.sent < LEAST_SENT and not sanitized(ctl):
        problems.append(f"the server sent only {server.sent} bytes: the check proves nothing")
    peak = max(samples) if samples else 0
    print(f"{name}: server sent {server.sent / 2**20:.0f} MiB, tool's memory "
          f"{settled[0] if settled else 0} -> {peak} kB (peak), exit {status}")
    for p in problems:
        print(f"FAIL {name}: {p}")
    return not problems


def main():
    ctl = sys.argv[1]
    cases = [
        # A raw line flooded with bytes that never make a reply: every try
        # runs out of time, and the run ends with each command failed.
        ("flood", flood, "tcp", ["--repeat", "4", "--timeout", "500", "read-position"], 1, None),
        # Negotiation never gets an answer it can use: the start gives up.
        ("endless subnegotiation", endless_subnegotiation, "rfc2217", ["read-position"], 3,
         "no-negotiation"),
        ("options forever", options_forever, "rfc2217", ["read-position"], 3, "no-negotiation"),
    ]
    results = [check(*case[:1], ctl, *case[1:]) for case in cases]
    print(f"hostile servers: {sum(results)} passed, {len(results) - sum(results)} failed")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
