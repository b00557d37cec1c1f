#!/usr/bin/env python3
"""Only the motor asked answers: motor485ctl against a raw serial server on
127.0.0.1 whose bus answers as scripted, in turn, frame after frame: another
motor's reply, a reply with another command's code, a reply after the command
gave up, two motors answering the broadcast. First one case each, then a
burn-in of 2,000 commands mixing them, where no command may take a reply
meant for another motor or another command.

  test_reply_owner.py MOTOR485CTL [MOTOR485_GATEWAY]
"""
import heapq
import json
import random
import socket
import subprocess
import sys
import threading
import time

ASKED = bytes([0x03, 0x02, 0x01])  # motor 010203 on the wire
OTHER = bytes([0x0C, 0x0B, 0x0A])  # motor 0A0B0C
THIRD = bytes([0x06, 0x05, 0x04])  # motor 040506
READ_ADDRESS = 0x20
CLOSE = 0x33


def reply(address, code, value):
    body = address + bytes([code, value & 0xFF])
    return body + bytes([sum(body) & 0xFF])


class Bus:
    """A raw server whose bus answers each frame as `script(index, frame)`
    says: a list of (ms after the frame, six bytes). The bus answers in
    turn: nothing of a frame's answer goes out before the last answer to an
    earlier frame has."""

    def __init__(self, script):
        self.script = script
        self.frames = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.url = "tcp://127.0.0.1:%d" % self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.talk(conn)
            conn.close()

    def talk(self, conn):
        owed = []  # (time, seq, bytes)
        lock = threading.Condition()
        done = []

        def send():
            with lock:
                while not done:
                    if not owed:
                        lock.wait()
                        continue
                    at = owed[0][0]
                    now = time.monotonic()
                    if at > now:
                        lock.wait(at - now)
                        continue
                    # What is due together goes in one write, as a server
                    # forwards what its serial line has read.
                    data = b""
                    while owed and owed[0][0] <= at + 0.002:
                        data += heapq.heappop(owed)[2]
                    try:
                        conn.sendall(data)
                    except OSError:
                        return

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        pending = b""
        free_at = 0.0
        seq = 0
        while True:
            try:
                data = conn.recv(4096)
            except OSError:
                data = b""
            if not data:
                break
            pending += data
            while len(pending) >= 7:
                frame, pending = pending[:7], pending[7:]
                index = len(self.frames)
                self.frames.append(frame)
                now = time.monotonic()
                with lock:
                    for ms, six in self.script(index, frame):
                        at = max(now + ms / 1000.0, free_at + 0.001)
                        free_at = at
                        seq += 1
                        heapq.heappush(owed, (at, seq, six))
                    lock.notify()
        with lock:
            done.append(True)
            lock.notify()


def run(ctl, url, args):
    # The server never echoes: said so, no reply waits on the echo's quiet.
    p = subprocess.run([ctl, "--device", url, "--echo", "off"] + args, capture_output=True, text=True, timeout=120)
    return p.returncode, p.stdout, p.stderr


def commands(out):
    lines = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    return [line for line in lines if line.get("type") == "command"]


def whys(line):
    return [r["why"] for r in line["rejected"]]


failures = []


def check(name, ok, detail=""):
    print("%-55s %s" % (name, "ok" if ok else "FAILED " + detail))
    if not ok:
        failures.append(name)


def cases(ctl):
    """Each fault as it was reported, and what the tool says now."""
    def code_of(frame):
        return frame[3]

    # A bus that answers every frame as another motor, right code, right checksum.
    bus = Bus(lambda i, f: [(3, reply(OTHER, code_of(f), 1))])
    status, out, _ = run(ctl, bus.url, ["--retries", "0", "open"])
    check("another motor's reply: exit 1", status == 1, out)
    check("another motor's reply: named in the text",
          "0C 0B 0A 11 01 33 another motor's reply" in out and "no valid reply" in out, out)
    status, out, _ = run(ctl, bus.url, ["--retries", "0", "--json", "open"])
    line = commands(out)[0]
    check("another motor's reply: JSON ok false, reason",
          status == 1 and line["ok"] is False and line["reply"] is None
          and whys(line) == ["another motor's reply"], out)

    # The motor asked, answering another command.
    bus = Bus(lambda i, f: [(3, reply(ASKED, CLOSE, 1))])
    status, out, _ = run(ctl, bus.url, ["--retries", "0", "--json", "open"])
    line = commands(out)[0]
    check("reply to another command: exit 1, reason",
          status == 1 and not line["ok"] and whys(line) == ["reply to another command"], out)

    # Another motor first, then the one asked: its reply is the one taken.
    bus = Bus(lambda i, f: [(2, reply(OTHER, code_of(f), 9)), (3, reply(ASKED, code_of(f), 7))])
    status, out, _ = run(ctl, bus.url, ["--retries", "0", "--json", "open"])
    line = commands(out)[0]
    check("another motor, then the one asked: its reply taken",
          status == 0 and line["ok"] and line["value"] == 7 and line["address"] == "010203"
          and whys(line) == ["another motor's reply"], out)

    # Two motors answer the broadcast 5 ms apart.
    bus = Bus(lambda i, f: [(3, reply(ASKED, READ_ADDRESS, 2)), (5, reply(THIRD, READ_ADDRESS, 4))])
    status, out, _ = run(ctl, bus.url, ["--retries", "0", "read-address"])
    check("two motors answer the broadcast: exit 1, both named",
          status == 1 and "several motors answered: 010203, 040506" in out
          and "  motor " not in out, out)
    status, out, _ = run(ctl, bus.url, ["--retries", "0", "--json", "read-address"])
    line = commands(out)[0]
    check("two motors answer the broadcast: JSON answers",
          status == 1 and not line["ok"] and line["end"] == "several motors answered"
          and [a["address"] for a in line["answers"]] == ["010203", "040506"], out)

    # diagnose: another motor's reply names it, another code is no "ok",
    # several motors to the broadcast are each named.
    bus = Bus(lambda i, f: [(3, reply(OTHER, code_of(f), 1))])
    status, out, _ = run(ctl, bus.url, ["--json", "diagnose"])
    report = json.loads(out)
    check("diagnose, another motor's reply: other-address, named",
          status == 1 and report["verdict"] == "other-address" and report["address"] == "0A0B0C"
          and report["probes"][0]["reply"] is None
          and [r["why"] for r in report["probes"][0]["rejected"]] == ["another motor's reply"], out)
    bus = Bus(lambda i, f: [(3, reply(ASKED, CLOSE, 1))] if f[3] != READ_ADDRESS
              else [(3, reply(ASKED, READ_ADDRESS, 1))])
    status, out, _ = run(ctl, bus.url, ["--json", "diagnose"])
    report = json.loads(out)
    check("diagnose, reply to another command: not ok",
          status == 1 and report["verdict"] == "garbled"
          and [r["why"] for r in report["probes"][0]["rejected"]] == ["reply to another command"],
          out)
    bus = Bus(lambda i, f: [(3, reply(ASKED, code_of(f), 2))] if f[3] != READ_ADDRESS
              else [(3, reply(ASKED, READ_ADDRESS, 2)), (5, reply(THIRD, READ_ADDRESS, 4))])
    status, out, _ = run(ctl, bus.url, ["diagnose"])
    check("diagnose, two motors answer the broadcast: both named",
          status == 0 and "read-address 00 00 00 20 01 02 23 -> several motors answered: "
          "010203, 040506" in out, out)
    status, out, _ = run(ctl, bus.url, ["--json", "diagnose"])
    report = json.loads(out)
    check("diagnose, two motors answer the broadcast: JSON",
          report["verdict"] == "ok" and report.get("broadcast_addresses") == ["010203", "040506"], out)

    # One motor answers the broadcast: its address, as before.
    bus = Bus(lambda i, f: [(3, reply(THIRD, READ_ADDRESS, 4))])
    status, out, _ = run(ctl, bus.url, ["--retries", "0", "--json", "read-address"])
    line = commands(out)[0]
    check("one motor answers the broadcast: its address",
          status == 0 and line["ok"] and line["address"] == "040506", out)


def slow_and_back(ctl):
    """A motor slower than the wait on every command, and a motor that was
    off and is back."""
    # Every reply comes 55 ms after its frame, the wait is 40 ms: each
    # command hears the reply of the one before, and none may take it.
    bus = Bus(lambda i, f: [(55, reply(ASKED, f[3], i))])
    status, out, _ = run(ctl, bus.url, ["--retries", "0", "--timeout", "40", "--interval", "0",
                                        "--repeat", "40", "--json", "open"])
    lines = commands(out)
    taken = [(i, line["value"]) for i, line in enumerate(lines) if line["ok"]]
    check("a motor always slower than the wait: no reply taken",
          status == 1 and len(lines) == 40 and not taken, str(taken[:5]))
    check("a motor always slower than the wait: its replies named late",
          sum(whys(line).count("late reply to an earlier command") for line in lines) >= 35, out[-400:])

    # A motor that answers at once, then misses three frames (it is off),
    # then answers at once again: the command after the one that got nothing
    # gives the replies it hears to that one, and the commands after it get
    # their own again.
    bus = Bus(lambda i, f: [] if 3 <= i < 6 else [(2, reply(ASKED, f[3], i))])
    status, out, _ = run(ctl, bus.url, ["--timeout", "40", "--interval", "0",
                                        "--repeat", "12", "--json", "open"])
    lines = commands(out)
    check("a motor that was off and is back: 12 commands ran", len(lines) == 12, out[-400:])
    ok = [line for line in lines if line["ok"]]
    check("a motor that was off and is back: later commands answered",
          len(ok) >= 9 and all(line["ok"] for line in lines[-6:]),
          "%d of %d" % (len(ok), len(lines)))


def gateway_case(gateway):
    """The gateway runs the same turn: a set command that another motor
    answers is answered with an error, never ok."""
    import os
    import shutil
    import tempfile
    broker_program = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    if not os.path.exists(broker_program) or not shutil.which("mosquitto_sub"):
        print("gateway: mosquitto is not installed, skipped")
        return
    with tempfile.TemporaryDirectory() as folder:
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        conf = os.path.join(folder, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("%slistener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    % ("user root\n" if os.geteuid() == 0 else "", port))
        broker = subprocess.Popen([broker_program, "-c", conf], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        bus = Bus(lambda i, f: [(3, reply(OTHER, f[3], 1))])
        gateway_conf = os.path.join(folder, "gateway.conf")
        with open(gateway_conf, "w") as f:
            f.write("[broker]\nhost=127.0.0.1\nport=%d\n\n[a]\nline=%s\nmotor.valve1=010203\n"
                    "retries=0\n" % (port, bus.url))
        time.sleep(0.3)
        gw = subprocess.Popen([gateway, "--config", gateway_conf], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        try:
            sub = lambda topic: ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t",
                                 topic, "-C", "1", "-W", "15"]
            online = subprocess.run(sub("motor485/a/state"), capture_output=True, text=True,
                                    timeout=30).stdout
            waiting = subprocess.Popen(sub("motor485/a/valve1/response"), stdout=subprocess.PIPE,
                                       text=True)
            time.sleep(0.5)
            subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t",
                            "motor485/a/valve1/set", "-m",
                            '{"command":"open","transaction":"t1"}'], timeout=30)
            out = waiting.communicate(timeout=30)[0]
            answer = json.loads(out) if out.strip() else {}
            check("gateway, another motor's reply: an error, not ok",
                  '"online"' in online and answer.get("status") == "error"
                  and "reply" not in answer, online + out)
        finally:
            gw.kill()
            gw.wait()
            broker.kill()
            broker.wait()


TIMEOUT_MS = 40
KINDS = ["right", "other, then right", "other only", "other code, then right", "late", "none"]
WEIGHTS = [45, 15, 10, 5, 15, 10]


def burn_in(ctl, unicast, broadcast, seed):
    rng = random.Random(seed)
    # The kind of each frame, drawn ahead so that the check knows it. Two
    # late replies in a row are left out: for a motor that has answered in
    # time, a command that gave the reply it heard to the command before and
    # got none of its own is taken to have given its own away (as after a
    # motor that was off and is back), so its own late reply would go to the
    # next command. The bytes and their times cannot tell the two apart.
    kinds = []
    for _ in range(unicast):
        kind = rng.choices(KINDS, WEIGHTS)[0]
        while kind == "late" and kinds and kinds[-1] == "late":
            kind = rng.choices(KINDS, WEIGHTS)[0]
        kinds.append(kind)
    pairs = [rng.random() < 0.4 for _ in range(broadcast)]

    def unicast_script(i, frame):
        code, value = frame[3], i & 0xFF
        kind = kinds[i] if i < len(kinds) else "none"
        right = reply(ASKED, code, value)
        if kind == "right":
            return [(2, right)]
        if kind == "other, then right":
            return [(2, reply(OTHER, code, value ^ 0x55)), (2, right)]
        if kind == "other only":
            return [(2, reply(OTHER, code, value))]
        if kind == "other code, then right":
            return [(2, reply(ASKED, CLOSE, value ^ 0x0F)), (2, right)]
        if kind == "late":
            return [(TIMEOUT_MS + 15, right)]
        return []

    def broadcast_script(i, frame):
        value = i & 0xFF
        if i < len(pairs) and pairs[i]:
            return [(2, reply(ASKED, READ_ADDRESS, value)), (5, reply(THIRD, READ_ADDRESS, value))]
        return [(2, reply(THIRD, READ_ADDRESS, value))]

    started = time.monotonic()
    bus = Bus(unicast_script)
    status, out, err = run(ctl, bus.url, ["--retries", "0", "--timeout", str(TIMEOUT_MS),
                                          "--interval", "0", "--repeat", str(unicast),
                                          "--json", "open"])
    lines = commands(out)
    wrong = []
    replied = rejected_other = rejected_late = 0
    for i, line in enumerate(lines):
        kind = kinds[i]
        rejected_other += whys(line).count("another motor's reply")
        rejected_late += whys(line).count("late reply to an earlier command")
        if not line["ok"]:
            continue
        replied += 1
        if line["address"] != "010203" or line["value"] != (i & 0xFF) or \
                kind in ("other only", "late", "none"):
            wrong.append((i, kind, line))
    check("burn-in: %d commands ran" % unicast,
          len(lines) == unicast and len(bus.frames) == unicast, err)
    check("burn-in: no reply taken from the wrong motor or command", not wrong, str(wrong[:3]))
    # A frame nothing came back for is owed its reply as long as a server
    # may hold it back: the next command's reply, the same frame's, goes to
    # it, so a command after one without an answer may lose its own.
    should = sum(k in ("right", "other, then right", "other code, then right") for k in kinds)
    check("burn-in: most replies meant for a command reached it",
          replied >= should * 0.8, "%d of %d" % (replied, should))
    check("burn-in: other motors' and late replies rejected",
          rejected_other >= kinds.count("other only") and rejected_late >= kinds.count("late") * 0.9,
          "%d other, %d late" % (rejected_other, rejected_late))

    bus = Bus(broadcast_script)
    status, out, err = run(ctl, bus.url, ["--retries", "0", "--timeout", str(TIMEOUT_MS),
                                          "--interval", "0", "--repeat", str(broadcast),
                                          "--json", "read-address"])
    lines = commands(out)
    wrong_broadcast = []
    for i, line in enumerate(lines):
        value = i & 0xFF
        if pairs[i]:
            good = not line["ok"] and [(a["address"], a["value"]) for a in line.get("answers", [])] \
                == [("010203", value), ("040506", value)]
        else:
            good = line["ok"] and line["address"] == "040506" and line["value"] == value
        if not good:
            wrong_broadcast.append((i, pairs[i], line))
    check("burn-in: %d broadcasts ran" % broadcast, len(lines) == broadcast, err)
    check("burn-in: every pair reported as two, every single taken",
          not wrong_broadcast, str(wrong_broadcast[:3]))
    print("burn-in: %d commands (%d unicast, %d replied, %d broadcasts, %d pairs) in %.1f s; "
          "rejected %d other motors' replies, %d late replies; taken wrong: %d"
          % (unicast + broadcast, unicast, replied, broadcast, sum(pairs),
             time.monotonic() - started, rejected_other, rejected_late,
             len(wrong) + len(wrong_broadcast)))


def main():
    ctl = sys.argv[1]
    cases(ctl)
    slow_and_back(ctl)
    if len(sys.argv) > 2:
        gateway_case(sys.argv[2])
    burn_in(ctl, 1600, 400, seed=35)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
