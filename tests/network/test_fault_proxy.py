#!/usr/bin/env python3
"""A burn-in of motor485ctl through a faulty network: a proxy on 127.0.0.1
between the tool and Debian's ser2net (raw TCP, in front of the simulator)
that delays and jitters bytes, splits them at every boundary, stalls for
seconds, resets the connection in the middle of a reply, and sees the server
restarted under it.

The tool sends `open` with count 1 in runs, each run after a `full-close`
that puts the motor at 0, so the simulator's n-th frame of a run is answered
with position n. A command that takes a reply must have sent that frame
itself (one of its own tries): anything else is a wrong reply taken. Every
command that fails must say why, and a run that loses its line must say why.

  test_fault_proxy.py MOTOR485CTL MOTOR485SIM [--commands 2000]
  test_fault_proxy.py --serve UPSTREAM_PORT

With --serve it is only the proxy, for a program that drives its own client
(the window's benchmark): it prints "port N", then takes one fault a line on
standard input ("delay MS JITTER_MS", "split", "stall SECONDS", "reset
BYTES", "clear") until it closes.
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

FRAME = 7  # the tool's command frames
RUN = 80  # commands per run: with two retries each, the position stays below 255
RX_OPEN = re.compile(r"^\d+\.\d{3} RX ((?:[0-9A-F]{2} ?){7})\s+Open motor 010203: position (\d+) -> (\d+)")


def ser2net_program():
    for d in os.environ.get("PATH", "").split(os.pathsep) + ["/usr/sbin", "/sbin"]:
        p = os.path.join(d, "ser2net")
        if os.access(p, os.X_OK):
            return p
    return None


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def listening(port):
    local = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as table:
        return any(f[1] == local and f[3] == "0A"
                   for f in (line.split() for line in table.readlines()[1:]) if len(f) > 3)


class Sim:
    def __init__(self, sim, folder):
        self.log_path = os.path.join(folder, "sim.log")
        self.ports = os.path.join(folder, "ports")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([sim, "--port-dir", self.ports, "--ports", "1",
                                      "--motor", "010203"],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while "# ready" not in open(self.log_path).read():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise SystemExit("the simulator did not start:\n" + open(self.log_path).read())
            time.sleep(0.05)
        self.device = os.path.realpath(os.path.join(self.ports, "com1"))

    def lines(self):
        with open(self.log_path) as f:
            return f.read().splitlines()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=20)
        self.log.close()


class Ser2net:
    def __init__(self, device, folder):
        self.port = free_port()
        self.yaml = os.path.join(folder, "ser2net.yaml")
        self.pid = os.path.join(folder, "ser2net.pid")
        with open(self.yaml, "w") as f:
            f.write("connection: &bus\n"
                    f"    accepter: tcp,127.0.0.1,{self.port}\n"
                    f"    connector: serialdev,{device},9600n81,local\n"
                    "    options:\n"
                    "      kickolduser: false\n")
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen([ser2net_program(), "-n", "-d", "-c", self.yaml, "-P", self.pid],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not listening(self.port):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise SystemExit("ser2net did not start")
            time.sleep(0.02)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


class FaultProxy:
    """Forwards each client to the server, in order, through the faults set
    on it; a fault set while bytes wait applies to them."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.random = random.Random(486)
        self.lock = threading.Lock()
        self.clear()
        self.connections = 0  # open now
        self.resets = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def clear(self):
        self.delay_ms = 0
        self.jitter_ms = 0
        self.split = False
        self.stall_until = 0.0
        self.reset_in_reply = None  # reply bytes to pass before the reset

    def serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=5)
            except OSError:
                client.close()
                continue
            server.settimeout(None)
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.connections += 1
            pair = {"open": 2, "lock": threading.Lock()}
            threading.Thread(target=self.pump, args=(client, server, False, pair), daemon=True).start()
            threading.Thread(target=self.pump, args=(server, client, True, pair), daemon=True).start()

    def wait_until_released(self, release, held=True):
        while True:
            now = time.monotonic()
            target = max(release, self.stall_until) if held else release
            if now >= target:
                return
            time.sleep(min(0.005, target - now))

    def pump(self, src, dst, to_client, pair):
        """Reads as bytes come and hands each piece on at its own time: the
        delay applies to each packet, as on a network, not one after another."""
        queue = []
        cond = threading.Condition()
        done = [False]

        def send():
            try:
                while True:
                    with cond:
                        while not queue and not done[0]:
                            cond.wait()
                        if not queue:
                            return
                        release, piece, held = queue.pop(0)
                    self.wait_until_released(release, held)
                    if to_client and self.reset_in_reply is not None:
                        keep = min(self.reset_in_reply, len(piece))
                        self.reset_in_reply = None
                        dst.sendall(piece[:keep])
                        self.resets += 1
                        # RST, not FIN: the connection is cut, as a middlebox does.
                        dst.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
                        dst.close()
                        return
                    dst.sendall(piece)
            except OSError:
                pass
            finally:
                for s in (src, dst):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        last = 0.0
        arrived = 0.0
        sent_up = 0  # bytes toward the server: frames of seven
        try:
            while True:
                data = src.recv(4096)
                if not data:
                    break
                pieces = [data[i:i + 1] for i in range(len(data))] if self.split else [data]
                for piece in pieces:
                    now = time.monotonic()
                    if now - arrived < 0.01:
                        # Packets sent back to back share their path's delay.
                        release = last + (now - arrived)
                    else:
                        release = now + (self.delay_ms + self.random.uniform(0, self.jitter_ms)) / 1000
                    arrived = now
                    if self.split:
                        release = max(release, last + 0.001)
                    last = max(release, last)  # in order, whatever the jitter
                    # A stall starts between frames: one that tore a frame
                    # would only show that the motor drops a torn frame.
                    held = to_client or sent_up % FRAME == 0
                    sent_up += 0 if to_client else len(piece)
                    with cond:
                        queue.append((last, piece, held))
                        cond.notify()
        except OSError:
            pass
        with cond:
            done[0] = True
            cond.notify()
        sender.join()
        # shutdown, not close, wakes the other direction's recv at once.
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        with pair["lock"]:
            pair["open"] -= 1
            both_ended = pair["open"] == 0
        if both_ended:
            src.close()
            dst.close()
            with self.lock:
                self.connections -= 1

    def idle(self, limit=20):
        deadline = time.monotonic() + limit
        while self.connections and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.connections == 0


def run_ctl(ctl, url, args, on_start=None):
    proc = subprocess.Popen([ctl, "--device", url, "--json"] + args, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    if on_start:
        on_start()
    try:
        out, err = proc.communicate(timeout=300)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        return -1, [], "did not end: " + err
    lines = [json.loads(l) for l in out.splitlines() if l.strip()]
    return proc.returncode, lines, err


def later(seconds, action):
    t = threading.Timer(seconds, action)
    t.start()
    return t


def serve(upstream_port):
    proxy = FaultProxy(upstream_port)
    print(f"port {proxy.port}", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "clear":
            proxy.clear()
        elif words[0] == "delay":
            proxy.delay_ms, proxy.jitter_ms = float(words[1]), float(words[2])
        elif words[0] == "split":
            proxy.split = True
        elif words[0] == "stall":
            proxy.stall_until = time.monotonic() + float(words[1])
        elif words[0] == "reset":
            proxy.reset_in_reply = int(words[1])
        print(f"ok {line.strip()}", flush=True)
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("ctl", nargs="?")
    p.add_argument("sim", nargs="?")
    p.add_argument("--commands", type=int, default=2000)
    p.add_argument("--serve", type=int, metavar="UPSTREAM_PORT")
    a = p.parse_args()
    if a.serve:
        return serve(a.serve)
    if not a.ctl or not a.sim:
        p.error("MOTOR485CTL and MOTOR485SIM are needed")
    if not ser2net_program():
        print("SKIP: ser2net is not installed (scripts/test installs it)")
        return 0

    folder = tempfile.mkdtemp(prefix="motor485-faultproxy-")
    sim = Sim(a.sim, folder)
    server = Ser2net(sim.device, folder)
    proxy = FaultProxy(server.port)
    url = f"tcp://127.0.0.1:{proxy.port}"
    ctl_args = ["--timeout", "300", "--retries", "2", "--count", "1"]

    def delay_jitter():
        proxy.delay_ms, proxy.jitter_ms = 5, 60

    def split():
        proxy.split = True

    def stall():
        return later(0.8, lambda: setattr(proxy, "stall_until", time.monotonic() + 3.0))

    def reset():
        return later(0.8, lambda: setattr(proxy, "reset_in_reply", 3))

    def restart():
        def bounce():
            server.stop()
            time.sleep(0.5)
            server.start()
        return later(0.8, bounce)

    faults = [("delay and jitter", delay_jitter), ("split bytes", split), ("stall 3 s", stall),
              ("reset mid-reply", reset), ("server restart", restart)]

    totals = dict(commands=0, replied=0, failed=0, wrong=0, unexplained=0, runs=0, lost_runs=0,
                  late=0, retries=0)
    problems = []
    started = time.monotonic()
    run_index = 0
    while totals["commands"] < a.commands:
        name, arm = faults[run_index % len(faults)]
        run_index += 1
        proxy.clear()
        proxy.idle()
        # A clean start at position 0.
        for _ in range(5):
            status, lines, err = run_ctl(a.ctl, url, ["--timeout", "500", "full-close"])
            proxy.idle()
            if status == 0:
                break
            time.sleep(0.5)
        else:
            problems.append(f"run {run_index}: full-close never answered: {lines} {err}")
            break
        time.sleep(0.2)
        mark = len(sim.lines())
        n = min(RUN, a.commands - totals["commands"])
        armed = arm()
        status, lines, err = run_ctl(a.ctl, url, ctl_args + ["--repeat", str(n), "open"])
        # A fault set for later belongs to this run, even one that ended
        # first: a server restart still under way when the test stops would
        # leave a ser2net behind.
        if armed:
            armed.join()
        proxy.clear()
        proxy.idle()
        time.sleep(0.5)  # frames the proxy still held reach the motor
        totals["runs"] += 1
        commands = [l for l in lines if l.get("type") == "command"]
        ports = [l for l in lines if l.get("type") == "port"]
        totals["commands"] += len(commands)
        if status not in (0, 1, 3):
            problems.append(f"{name}: exit status {status}: {err.strip()}")
        if status == 3:
            totals["lost_runs"] += 1
            if not ports or not all(p.get("failure") and p.get("reason") for p in ports):
                problems.append(f"{name}: the line was lost without a reason: {lines[-3:]} {err}")
        if len(commands) != n and status != 3:
            problems.append(f"{name}: {len(commands)} of {n} commands reported, exit {status}")
        if status == 3 and not commands:
            problems.append(f"{name}: the run lost its line before any command")

        frames = [m for m in map(RX_OPEN.match, sim.lines()[mark:]) if m]
        before = 0
        if os.environ.get("FAULT_PROXY_TRACE"):
            with open(os.environ["FAULT_PROXY_TRACE"], "a") as trace:
                b = 0
                for c in commands:
                    trace.write(f"{b + 1}..{b + c['tries']} {c.get('value')} {c['rtt_ms']} "
                                f"{[r['bytes'][12:14] + ':' + r['why'] for r in c['rejected']]}\n")
                    b += c["tries"]
        for c in commands:
            tries = c["tries"]
            totals["retries"] += tries - 1
            totals["late"] += sum(1 for r in c["rejected"] if r["why"] == "late reply to an earlier command")
            if c["ok"]:
                totals["replied"] += 1
                if not before < c["value"] <= before + tries:
                    totals["wrong"] += 1
                    problems.append(f"{name}: took the reply to frame {c['value']} for frames "
                                    f"{before + 1}..{before + tries}: {c}")
            else:
                totals["failed"] += 1
                if not c.get("end"):
                    totals["unexplained"] += 1
                    problems.append(f"{name}: a command failed without a reason: {c}")
            before += tries
        # Every frame the tool reports was the simulator's, in order, and no
        # more reached it than were sent.
        if len(frames) > before:
            problems.append(f"{name}: the motor got {len(frames)} frames, the tool sent {before}")
        print(f"run {totals['runs']:2d} {name:17s}: {len(commands)} commands, "
              f"{sum(1 for c in commands if c['ok'])} replied, exit {status}"
              + (f" ({ports[0].get('failure')})" if ports else ""), flush=True)

    wall = time.monotonic() - started
    server.stop()
    sim.stop()
    shutil.rmtree(folder, ignore_errors=True)
    print(f"burn-in: {totals['commands']} commands in {totals['runs']} runs, {wall:.0f} s; "
          f"{totals['replied']} replied, {totals['failed']} failed with a reason, "
          f"{totals['wrong']} wrong replies taken, {totals['late']} late replies given to their "
          f"commands, {totals['retries']} retries, {totals['lost_runs']} runs lost their line "
          f"with a reason, {proxy.resets} resets")
    print("BURNIN " + json.dumps(dict(totals, seconds=round(wall, 1), resets=proxy.resets)))
    for p_ in problems[:20]:
        print("FAIL " + p_)
    if totals["commands"] < a.commands:
        print(f"FAIL only {totals['commands']} commands ran")
        return 1
    if proxy.resets == 0:
        print("FAIL the proxy never reset a connection: the reset case proved nothing")
        return 1
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())
