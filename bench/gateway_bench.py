#!/usr/bin/env python3
"""motor485-gateway between Debian's mosquitto (started here on 127.0.0.1) and
motor485-sim, against motor485ctl on the same simulated line, in one run.

  gateway_bench.py --gateway PATH --client PATH --ctl PATH --sim PATH
                   [--commands 1000] [--clients 16] [--each 200] [--buses 32]

Round trip: one client, one command at a time, from the publish to the
answer's arrival (bench_gateway), against motor485ctl's own round trip on a
fresh simulator with the same settings (first byte written to sixth byte
read: the gateway's figure carries the broker's two hops both ways on top).
Shared bus: --clients clients of --each commands at once on one bus: every
command answered once with its own transaction, and the bus's pace against
motor485ctl's alone. Many buses: --buses simulators, one gateway, one client
per bus at full pace, against the same gateway with one bus: the gateway's
CPU per command and its resident memory per bus. Beside a dark server: one
bus's round trips while another bus's serial server never answers.
"""
import argparse
import glob
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from ctl_bench import Sim, round_trip


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """nodelay: set_tcp_nodelay, as the README advises; without it, mosquitto
    holds each small packet to a client until the one before is acknowledged,
    which a client that has nothing to send acknowledges up to 40 ms late."""

    def __init__(self, folder, nodelay=True):
        self.port = free_port()
        conf = os.path.join(folder, f"mosquitto-{self.port}.conf")
        with open(conf, "w") as f:
            # As root, mosquitto would switch to its own user.
            f.write(("user root\n" if os.geteuid() == 0 else "") +
                    f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\n" +
                    ("set_tcp_nodelay true\n" if nodelay else ""))
        broker = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        self.proc = subprocess.Popen([broker, "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("mosquitto did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)


class Gateway:
    """One gateway with a bus per simulator: bus bN on the N-th one's port 1."""

    runs = 0

    def __init__(self, path, broker, sims, folder, extra=""):
        # Names of their own each run: the broker keeps the last run's
        # retained states.
        Gateway.runs += 1
        self.prefix = f"r{Gateway.runs}b"
        conf = os.path.join(folder, "gateway.conf")
        with open(conf, "w") as f:
            f.write(f"[broker]\nhost=127.0.0.1\nport={broker.port}\ndiscovery=false\n")
            for n, sim in enumerate(sims):
                f.write(f"\n[{self.prefix}{n}]\nline={os.path.join(sim.ports, 'com1')}\nqueue=64\npoll=0\n"
                        "motor.m=010203\n")
            f.write(extra)
        self.log = open(os.path.join(folder, "gateway.log"), "w")
        self.proc = subprocess.Popen([path, "--config", conf], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        # Each bus's retained state, online once its line is open.
        topics = [arg for n in range(len(sims)) for arg in ("-t", f"motor485/{self.prefix}{n}/state")]
        waited = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port)] + topics +
                                ["-C", str(len(sims)), "-W", "20"], capture_output=True, text=True)
        online = waited.stdout.count('"online"')
        if online != len(sims):
            self.stop()
            raise SystemExit(f"{online} of {len(sims)} buses online:\n{waited.stdout}")

    def cpu_ms(self):
        """On-CPU time of all the gateway's threads, from the scheduler's own count."""
        total = 0
        for task in glob.glob(f"/proc/{self.proc.pid}/task/*/schedstat"):
            with open(task) as f:
                total += int(f.read().split()[0])
        return total / 1e6

    def rss_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=20)
        self.log.close()


def drive(client, broker, clients, each, targets):
    done = subprocess.run([client, "127.0.0.1", str(broker.port), str(clients), str(each)] + targets,
                          capture_output=True, text=True)
    v = {}
    for line in done.stdout.splitlines():
        key, value = line.split()
        v[key] = float(value)
    if done.returncode != 0:
        print(f"bench_gateway: {done.stdout}{done.stderr}", file=sys.stderr)
    return v


def sim_args(delay):
    return ["--motor", "010203", "--reply-delay", str(delay)]


class DarkServer:
    """A serial server that never answers: its one-place backlog is taken,
    so the connection attempts of anyone else go unanswered, as to a host
    whose network went dark."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        for _ in range(3):
            filler = socket.socket()
            filler.setblocking(False)
            try:
                filler.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            self.fillers.append(filler)

    def close(self):
        for s in self.fillers + [self.listener]:
            s.close()


def through_gateway(a, broker, folder, buses, clients, each, extra=""):
    sims = [Sim(a.sim, sim_args(a.reply_delay)) for _ in range(buses)]
    gateway = Gateway(a.gateway, broker, sims, folder, extra)
    cpu = gateway.cpu_ms()
    v = drive(a.client, broker, clients, each, [f"motor485/{gateway.prefix}{n}/m" for n in range(buses)])
    v["cpu_ms"] = gateway.cpu_ms() - cpu
    v["rss_kb"] = gateway.rss_kb()
    gateway.stop()
    for s in sims:
        s.stop()
    return v


def main():
    p = argparse.ArgumentParser()
    for name in ("--gateway", "--client", "--ctl", "--sim"):
        p.add_argument(name, required=True)
    p.add_argument("--commands", type=int, default=1000)
    p.add_argument("--clients", type=int, default=16)
    p.add_argument("--each", type=int, default=200)
    p.add_argument("--buses", type=int, default=32)
    p.add_argument("--reply-delay", type=int, default=20)
    a = p.parse_args()
    folder = tempfile.mkdtemp(prefix="motor485-gatewaybench-")
    broker = Broker(folder)
    bad = 0
    try:
        print(f"== gateway round trip against motor485ctl, {a.commands} commands each", file=sys.stderr)
        ctl = round_trip(a.ctl, a.sim, a.commands, True, a.reply_delay)
        one = through_gateway(a, broker, folder, 1, 1, a.commands)
        plain = Broker(folder, nodelay=False)
        try:
            default = through_gateway(a, plain, folder, 1, 1, a.commands)
        finally:
            plain.stop()
        print(f"| round trip, read-position, paced, reply delay {a.reply_delay} ms | gateway | "
              "motor485ctl | ratio | goal | met |")
        print("|---|---|---|---|---|---|")
        r = one["gateway_rtt_median_ms"] / ctl["median"]
        print(f"| median | {one['gateway_rtt_median_ms']:.2f} ms | {ctl['median']:.2f} ms | {r:.3f}x | "
              f"<= 1.05x | {'yes' if r <= 1.05 else 'no'} |")
        print(f"| p99 | {one['gateway_rtt_p99_ms']:.2f} ms | {ctl['p99']:.2f} ms | "
              f"{one['gateway_rtt_p99_ms'] / ctl['p99']:.3f}x | - | - |")
        print(f"| median, broker without set_tcp_nodelay | {default['gateway_rtt_median_ms']:.2f} ms | "
              f"{ctl['median']:.2f} ms | {default['gateway_rtt_median_ms'] / ctl['median']:.3f}x | - | - |")

        print(f"== {a.clients} clients x {a.each} commands on one bus", file=sys.stderr)
        shared = through_gateway(a, broker, folder, 1, a.clients, a.each)
        pace = shared["gateway_commands"] / shared["gateway_wall_s"]
        r = pace / ctl["per_s"]
        print()
        print(f"| {a.clients} clients x {a.each} commands, one bus | answered once, ok | errors | "
              "wrong or doubled | unanswered | bus pace | motor485ctl alone | ratio | goal | met |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        fine = shared["gateway_wrong"] == 0 and shared["gateway_unanswered"] == 0
        print(f"| {int(shared['gateway_commands'])} commands | {int(shared['gateway_ok'])} | "
              f"{int(shared['gateway_errors'])} | {int(shared['gateway_wrong'])} | "
              f"{int(shared['gateway_unanswered'])} | {pace:.1f}/s | {ctl['per_s']:.1f}/s | {r:.3f}x | "
              f">= 0.95x, 0 wrong | {'yes' if r >= 0.95 and fine else 'no'} |")
        bad += 0 if fine else 1

        print(f"== {a.buses} buses on one gateway against one bus, {a.each} commands a bus",
              file=sys.stderr)
        single = through_gateway(a, broker, folder, 1, 1, a.each)
        many = through_gateway(a, broker, folder, a.buses, a.buses, a.each)
        print()
        print(f"| gateway cost, {a.each} commands a bus at full pace | 1 bus | {a.buses} buses | ratio |")
        print("|---|---|---|---|")
        per1 = single["cpu_ms"] / single["gateway_commands"]
        perN = many["cpu_ms"] / many["gateway_commands"]
        print(f"| commands answered / sent | {int(single['gateway_ok'])} / {int(single['gateway_commands'])} | "
              f"{int(many['gateway_ok'])} / {int(many['gateway_commands'])} | - |")
        print(f"| CPU per command | {per1 * 1000:.0f} us | {perN * 1000:.0f} us | {perN / per1:.2f}x |")
        print(f"| CPU while busy (share of one core) | {single['cpu_ms'] / (single['gateway_wall_s'] * 10):.2f}% | "
              f"{many['cpu_ms'] / (many['gateway_wall_s'] * 10):.2f}% | - |")
        print(f"| resident memory | {single['rss_kb']:.0f} kB | {many['rss_kb']:.0f} kB | "
              f"{(many['rss_kb'] - single['rss_kb']) / (a.buses - 1):.0f} kB per added bus |")
        print(f"| round trip median / p99 | {single['gateway_rtt_median_ms']:.2f} / "
              f"{single['gateway_rtt_p99_ms']:.2f} ms | {many['gateway_rtt_median_ms']:.2f} / "
              f"{many['gateway_rtt_p99_ms']:.2f} ms | "
              f"{many['gateway_rtt_median_ms'] / single['gateway_rtt_median_ms']:.3f}x |")
        for run in (single, many):
            bad += 0 if run["gateway_wrong"] == 0 and run["gateway_unanswered"] == 0 else 1

        print("== one bus beside a bus whose serial server never answers", file=sys.stderr)
        dark = DarkServer()
        try:
            beside = through_gateway(a, broker, folder, 1, 1, a.each,
                                     f"\n[dark]\nline=tcp://127.0.0.1:{dark.port}\n")
        finally:
            dark.close()
        print()
        print(f"| {a.each} commands on a bus beside one whose server never answers | beside it | alone | ratio |")
        print("|---|---|---|---|")
        print(f"| answered / sent | {int(beside['gateway_ok'])} / {int(beside['gateway_commands'])} | "
              f"{int(single['gateway_ok'])} / {int(single['gateway_commands'])} | - |")
        print(f"| round trip median | {beside['gateway_rtt_median_ms']:.2f} ms | "
              f"{single['gateway_rtt_median_ms']:.2f} ms | "
              f"{beside['gateway_rtt_median_ms'] / single['gateway_rtt_median_ms']:.3f}x |")
        print(f"| round trip p99 | {beside['gateway_rtt_p99_ms']:.2f} ms | "
              f"{single['gateway_rtt_p99_ms']:.2f} ms | "
              f"{beside['gateway_rtt_p99_ms'] / single['gateway_rtt_p99_ms']:.3f}x |")
        bad += 0 if beside["gateway_wrong"] == 0 and beside["gateway_unanswered"] == 0 else 1
    finally:
        broker.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
