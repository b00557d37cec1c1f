#!/usr/bin/env python3
"""motor485ctl against servers that are broken or hostile, each on 127.0.0.1:
one that floods bytes, one that opens a subnegotiation and never ends it, one
that offers and asks for options without end, one that negotiates and then
turns options on and off without end while it reads 100 bytes a second, one
that trickles bytes at 200 KB/s. Each run must end with a reason, the tool's
resident memory must stay flat while the server sends far more than it could
hold, `monitor` must print what it hears as it comes, in lines of bounded
length, and SIGTERM must end a run within a second.

  test_hostile_servers.py MOTOR485CTL
"""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
BINARY, SUPPRESS_GO_AHEAD, COM_PORT = 0, 3, 44
# SIGTERM to exit, under any server.
STOP_S = 1.0
# The monitor holds at most 256 bytes of a burst that never pauses: a line of
# it in JSON, its bytes in hex, stays far below this.
LONGEST_LINE = 2048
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


def trickle(conn):
    """Data bytes at a steady 200 KB/s: the line never pauses for 20 ms."""
    chunk = bytes(range(0, 255)) * 8  # 2 KB every 10 ms
    start = time.monotonic()
    sent = 0
    while True:
        conn.sendall(chunk)
        sent += len(chunk)
        yield len(chunk)
        ahead = start + sent / 200_000 - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)


def reply_frame(value):
    frame = bytes([0x03, 0x02, 0x01, 0x00, value])
    return frame + bytes([sum(frame) & 0xFF])


def replies_back_to_back(conn):
    """Valid replies with no pause between them, about 100 KB/s: the bus
    never goes quiet, and no reply may be cut where a printed line ends."""
    chunk = b"".join(reply_frame(v) for v in range(256)) * 4  # 6 KB every 60 ms
    start = time.monotonic()
    sent = 0
    while True:
        conn.sendall(chunk)
        sent += len(chunk)
        yield len(chunk)
        ahead = start + sent / 100_000 - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)


def negotiate(conn):
    """Agrees to the client's options and answers each COM port setting with
    the value asked, as a well-behaved RFC 2217 server does."""
    conn.sendall(bytes([IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, COM_PORT]))
    heard = b""
    answered = 0
    conn.settimeout(3)
    while answered < 6:
        got = conn.recv(4096)
        if not got:
            raise OSError("closed")
        heard += got
        while True:
            start = heard.find(bytes([IAC, SB, COM_PORT]))
            end = heard.find(bytes([IAC, SE]), start + 3)
            if start < 0 or end < 0:
                break
            command, value = heard[start + 3], heard[start + 4:end]
            conn.sendall(bytes([IAC, SB, COM_PORT, command + 100]) + value + bytes([IAC, SE]))
            answered += 1
            heard = heard[end + 2:]
    conn.settimeout(None)


def option_storm(conn):
    """Negotiates, then turns options on and off without end: every request
    changes the option's state, so each one is owed an answer."""
    negotiate(conn)
    yield 0
    chunk = b"".join(bytes([IAC, verb, SUPPRESS_GO_AHEAD]) for verb in (DO, DONT, WILL, WONT)) * 4096
    while True:
        conn.sendall(chunk)
        yield len(chunk)


def requests_forever(conn):
    """Negotiates, then asks without end for the options in the state they
    are in: nothing is owed for them, and the line stays open under them."""
    negotiate(conn)
    yield 0
    chunk = bytes([IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, COM_PORT,
                   IAC, WILL, SUPPRESS_GO_AHEAD]) * 8192
    while True:
        conn.sendall(chunk)
        yield len(chunk)


class Server:
    def __init__(self, behaviour, reads_per_second=None):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.sent = 0
        self.behaviour = behaviour
        self.reads_per_second = reads_per_second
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

    def drain(self, conn):
        """What the client sends is read: all of it at once, or at the
        server's slow pace, leaving the rest in the kernel's buffers."""
        rate = self.reads_per_second
        try:
            while True:
                if rate is None:
                    if not conn.recv(65536):
                        return
                else:
                    time.sleep(1)
                    if not conn.recv(rate):
                        return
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


class Output:
    """A pipe read as it fills: its lines, and when each came."""

    def __init__(self, pipe):
        self.lines = []
        self.times = []
        self.thread = threading.Thread(target=self.read, args=(pipe,), daemon=True)
        self.thread.start()

    def read(self, pipe):
        for line in pipe:
            self.lines.append(line)
            self.times.append(time.monotonic())


def run(ctl, url, args, term_after=None, server=None, least_sent=0):
    """Runs motor485ctl, sampling its resident memory, and with `term_after`
    sends it SIGTERM that many seconds in, once `server` has sent
    `least_sent` bytes (a loaded machine reads more slowly). Its status, output, error output,
    the samples, the time from SIGTERM to its exit (None without), its
    output lines and when each came, and when it started."""
    started = time.monotonic()
    proc = subprocess.Popen([ctl, "--device", url, "--json"] + args, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    out = Output(proc.stdout)
    samples = []
    termed = None
    stop_s = None
    # A run that does not end, ended here: its commands never timed out.
    give_up = time.monotonic() + 60
    while proc.poll() is None:
        kb = rss_kb(proc.pid)
        if kb is not None:
            samples.append(kb)
        now = time.monotonic()
        if term_after is not None and termed is None and now - started > term_after and \
                (server is None or server.sent >= least_sent or now - started > 45):
            proc.send_signal(signal.SIGTERM)
            termed = now
        if now > give_up or (kb or 0) > LIMIT_KB:
            proc.kill()
        time.sleep(0.02)
    if termed is not None:
        stop_s = time.monotonic() - termed
    err = proc.stderr.read()
    out.thread.join(10)
    return (proc.returncode, "".join(out.lines), err, samples, stop_s, out, started)


def check(name, ctl, behaviour, scheme, args, expect_status, expect_failure, term_after=None,
          reads_per_second=None, least_sent=LEAST_SENT):
    server = Server(behaviour, reads_per_second)
    try:
        status, out, err, samples, stop_s, output, started = run(
            ctl, f"{scheme}://127.0.0.1:{server.port}", args, term_after,
            None if sanitized(ctl) else server, least_sent)
    finally:
        server.close()
    lines = [json.loads(l) for l in out.splitlines() if l.strip()]
    problems = []
    if status != expect_status:
        problems.append(f"exit status {status}, expected {expect_status}: {err.strip()}")
    # Under the sanitizers the run must end after SIGTERM; how soon is
    # measured only in the plain build.
    if term_after is not None and (stop_s is None or (stop_s > STOP_S and not sanitized(ctl))):
        problems.append(f"SIGTERM to exit took {stop_s} s (at most {STOP_S} s)")
    if expect_failure:
        failures = [l.get("failure") for l in lines if l.get("type") == "port"]
        if failures != [expect_failure]:
            problems.append(f"port failure {failures}, expected [{expect_failure}]")
        if not any(l.get("reason") for l in lines if l.get("type") == "port"):
            problems.append("the port line gives no reason")
    elif "monitor" in args:
        frames = [l for l in lines if l.get("type") == "frame"]
        longest = max((len(l) for l in output.lines), default=0)
        # Printed as it came: half-way to SIGTERM there were lines already.
        early = [t for t in output.times if t - started < term_after / 2]
        if behaviour is requests_forever:
            if frames:
                problems.append(f"Telnet commands came out as bus bytes: {frames[:1]}")
        elif behaviour is replies_back_to_back:
            # What came before the line was ready is dropped, possibly in the
            # middle of a reply: the first line may be the rest of one.
            values = [l.get("value") for l in frames if l.get("kind") == "reply"]
            others = [l for l in frames[1:] if l.get("kind") != "reply"]
            gaps = [i for i in range(1, len(values)) if values[i] != (values[i - 1] + 1) % 256]
            if others or gaps or len(values) < 1000:
                problems.append(f"{len(values)} replies, {len(others)} other lines "
                                f"({others[:1]}), {len(gaps)} replies missing in between")
        elif not frames:
            problems.append("the monitor printed no frame line")
        elif longest > LONGEST_LINE:
            problems.append(f"a line of {longest} characters: the monitor held the burst")
        elif not early:
            problems.append("nothing was printed before SIGTERM was near")
        if not lines or lines[-1].get("type") != "summary":
            problems.append(f"the run did not end with its summary: {lines[-1:]}")
    else:
        commands = [l for l in lines if l.get("type") == "command"]
        # SIGTERM ends the command under way as interrupted.
        ended = commands[:-1] if term_after is not None and commands and \
            commands[-1].get("end") == "interrupted" else commands
        wrong = [l for l in ended if l["ok"] or l.get("end") != "no valid reply"]
        if not commands or wrong:
            problems.append(f"each command should fail with a reason: {(wrong or [{}])[0].get('end')}")
    # The first samples are the program loading; from a quarter in, it is running.
    settled = samples[len(samples) // 4:] if len(samples) >= 8 else []
    if sanitized(ctl) or not least_sent:
        pass  # the run must still end, with its reasons; one that ends by itself soon has
    elif not settled:
        problems.append(f"too few memory samples ({len(samples)}): the run ended early")
    elif max(settled) - settled[0] > FLAT_KB:
        problems.append(f"resident memory grew from {settled[0]} to {max(settled)} kB")
    if server.sent < least_sent and not sanitized(ctl):
        problems.append(f"the server sent only {server.sent} bytes: the check proves nothing")
    peak = max(samples) if samples else 0
    stopped = f", SIGTERM to exit {stop_s * 1000:.0f} ms" if stop_s is not None else ""
    print(f"{name}: server sent {server.sent / 2**20:.0f} MiB, tool's memory "
          f"{settled[0] if settled else 0} -> {peak} kB (peak), exit {status}{stopped}")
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
        # Every answer to an option that changes is owed once; a server that
        # changes them without end is given up, while it has read next to
        # nothing of what we answered.
        ("option storm", option_storm, "rfc2217",
         ["--repeat", "1000", "--interval", "100", "read-position"], 3, "option-storm",
         None, 100, 0),
        # monitor under a flood and a trickle: lines as they come, SIGTERM
        # within a second. SIGTERM also ends a run of commands under a flood.
        ("monitor flood", flood, "tcp", ["monitor"], 0, None, 8),
        ("monitor trickle", trickle, "tcp", ["monitor"], 0, None, 5, None, 1_000_000),
        ("monitor under back-to-back replies", replies_back_to_back, "tcp", ["monitor"], 0, None,
         3, None, 100_000),
        ("monitor under requests for options as they are", requests_forever, "rfc2217",
         ["monitor"], 0, None, 6, 100),
        ("repeat flood", flood, "tcp", ["--repeat", "1000", "--timeout", "300", "read-position"],
         1, None, 6),
    ]
    results = [check(case[0], ctl, *case[1:]) for case in cases]
    print(f"hostile servers: {sum(results)} passed, {len(results) - sum(results)} failed")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
