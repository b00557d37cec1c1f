#!/usr/bin/env python3
"""Every client served in turn: on one bus of motor485-gateway (Debian's
mosquitto and motor485-sim started here), one client floods --flood
read-positions while another sends --stops stops one at a time; each stop's
answer time, median and worst, in ms and in bus turns. Then the flooder
alone against the bus's pace measured in the same run by --clients
sequential clients sharing one lane (bench_gateway).

  fairness_bench.py --gateway PATH --client PATH --fairness PATH --sim PATH
"""
import argparse
import sys
import tempfile

from ctl_bench import Sim
from gateway_bench import Broker, Gateway, drive, sim_args


def measure(binary, broker, target, flood, stops, alone):
    import subprocess
    done = subprocess.run([binary, "127.0.0.1", str(broker.port), target, str(flood), str(stops),
                           str(alone)], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"bench_gateway_fairness: {done.stdout}{done.stderr}")
    return {k: float(v) for k, v in (line.split() for line in done.stdout.splitlines())}


def main():
    p = argparse.ArgumentParser()
    for name in ("--gateway", "--client", "--fairness", "--sim"):
        p.add_argument(name, required=True)
    p.add_argument("--flood", type=int, default=20000)
    p.add_argument("--stops", type=int, default=100)
    p.add_argument("--alone", type=int, default=400)
    p.add_argument("--clients", type=int, default=16)
    p.add_argument("--each", type=int, default=40)
    p.add_argument("--reply-delay", type=int, default=20)
    a = p.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        broker = Broker(folder)
        try:
            sim = Sim(a.sim, sim_args(a.reply_delay) + ["--motor", "040506"])
            gateway = Gateway(a.gateway, broker, [sim], folder)
            reference = drive(a.client, broker, a.clients, a.each, [f"motor485/{gateway.prefix}0/m"])
            v = measure(a.fairness, broker, f"motor485/{gateway.prefix}0/m", a.flood, a.stops, a.alone)
            rss = gateway.rss_kb()
            gateway.stop()
            sim.stop()
        finally:
            broker.stop()
    pace = reference["gateway_commands"] / reference["gateway_wall_s"]
    ratio = v["alone_per_s"] / pace
    print(f"| one client floods {a.flood} commands, another sends {a.stops} stops | median | worst | goal | met |")
    print("|---|---|---|---|---|")
    # The figure counts from the stop's arrival at the gateway (no later than
    # a client subscribed beside it is handed the stop); from its publish
    # is shown beside it.
    met = v["arrived_worst_turns"] <= 2.0 and v["stops_all_ok"] == 1
    print(f"| a stop's answer, from its arrival | {v['arrived_median_ms']:.1f} ms ({v['arrived_median_turns']:.2f} turns) | "
          f"{v['arrived_worst_ms']:.1f} ms ({v['arrived_worst_turns']:.2f} turns) | within 2 turns, all ok | "
          f"{'yes' if met else 'NO'} |")
    print(f"| a stop's answer, from its publish | {v['stop_median_ms']:.1f} ms ({v['stop_median_turns']:.2f} turns) | "
          f"{v['stop_worst_ms']:.1f} ms ({v['stop_worst_turns']:.2f} turns) | (shown) | |")
    print(f"\nA turn (the flooder's answers alone): {v['turn_ms']:.1f} ms; the flooder's commands run "
          f"meanwhile: {int(v['together_flood_ok'])}; the gateway's resident memory after: {rss / 1024:.1f} MB.\n")
    print("| pace | flooder alone | {0} clients in one lane | ratio | goal | met |".format(a.clients))
    print("|---|---|---|---|---|---|")
    print(f"| commands a second | {v['alone_per_s']:.2f}/s | {pace:.2f}/s | {ratio:.3f}x | >= 0.95x | "
          f"{'yes' if ratio >= 0.95 else 'NO'} |")
    return 0 if met and ratio >= 0.95 else 1


if __name__ == "__main__":
    sys.exit(main())
