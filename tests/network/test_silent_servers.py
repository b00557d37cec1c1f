#!/usr/bin/env python3
"""A serial server that goes silent without closing, while motor485ctl has a
line open to it. Debian's ser2net serves the simulator's pseudo-terminal, in
a network namespace of its own joined to the tool's namespace by a veth pair
that the test makes; taking the server's end down is a pulled cable, and
ser2net stopped with SIGSTOP is a server that hangs while its kernel still
acknowledges. Each such case ends with the tool saying the server stopped
answering (exit 3, the failure `server-silent`) within the line's bound, and
prints how long that took from the moment the server went dark. A motor that
does not answer behind a server that does is no silent server: that command
runs its time out.

  test_silent_servers.py MOTOR485CTL MOTOR485_SIM [--runs N] [--only TEXT]

The cases with a pulled cable need root and `ip netns`; without them they
are skipped (exit 77 when nothing else ran). A stopped ser2net (SIGSTOP)
needs neither: it runs on 127.0.0.1.
"""
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
# The line's bounds (netlines/network_line.h): an idle line fails within 6 s
# of its server going dark (keep-alive), and over RFC 2217 a frame that gets
# nothing back fails the line 5 s after it went out (the server is asked and
# must answer). Written bytes left unacknowledged fail it after 6 s.
BOUND_S = 6.0
# A loaded machine (the sanitizer build, two cores shared) runs late.
MARGIN_S = 3.0
# The server's and the tool's addresses, only inside the test's namespaces.
SERVER_ADDRESS = "10.248.85.1"
CLIENT_ADDRESS = "10.248.85.2"
EXIT_NO_REPLY = 1
EXIT_PORT = 3
# Nobody answers this address: a command to it waits for its whole time.
ABSENT_MOTOR = "0a0b0c"


def run(args, **kwargs):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, **kwargs)


def netns_usable():
    """Why the namespace cases cannot run here; empty when they can."""
    if os.geteuid() != 0:
        return "not root: ip netns needs it"
    if not shutil.which("ip"):
        return "ip (iproute2) is missing"
    name = f"m485probe{os.getpid()}"
    try:
        run(["ip", "netns", "add", name])
    except (subprocess.CalledProcessError, OSError) as e:
        return f"ip netns add fails: {getattr(e, 'stderr', e)}".strip()
    subprocess.run(["ip", "netns", "del", name], stderr=subprocess.DEVNULL)
    return ""


def find_ser2net():
    return shutil.which("ser2net") or shutil.which("ser2net", path="/usr/sbin:/sbin")


class Bench:
    """The simulator, and ser2net in front of it: in a namespace of its own
    joined by a veth pair to the tool's namespace, or on 127.0.0.1."""

    def __init__(self, sim, scheme, namespaces):
        self.sim_path = sim
        self.scheme = scheme
        self.tag = f"{os.getpid()}{int(time.monotonic() * 1000) % 100000}"
        self.server_ns = f"m485srv{self.tag}" if namespaces else None
        self.client_ns = f"m485cli{self.tag}" if namespaces else None
        self.dir = tempfile.mkdtemp(prefix="motor485-silent-")
        self.processes = []
        self.ser2net = None
        self.sim = None
        self.sim_out = b""
        self.host = SERVER_ADDRESS if namespaces else "127.0.0.1"
        self.port = 2000

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def in_server(self, args):
        return (["ip", "netns", "exec", self.server_ns] if self.server_ns else []) + args

    def in_client(self, args):
        return (["ip", "netns", "exec", self.client_ns] if self.client_ns else []) + args

    def start(self):
        if self.server_ns:
            for ns in (self.server_ns, self.client_ns):
                run(["ip", "netns", "add", ns])
                run(["ip", "-n", ns, "link", "set", "lo", "up"])
            run(["ip", "-n", self.server_ns, "link", "add", "srv0", "type", "veth", "peer",
                 "name", "cli0", "netns", self.client_ns])
            run(["ip", "-n", self.server_ns, "addr", "add", f"{SERVER_ADDRESS}/30", "dev", "srv0"])
            run(["ip", "-n", self.client_ns, "addr", "add", f"{CLIENT_ADDRESS}/30", "dev", "cli0"])
            run(["ip", "-n", self.server_ns, "link", "set", "srv0", "up"])
            run(["ip", "-n", self.client_ns, "link", "set", "cli0", "up"])
        else:
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                self.port = probe.getsockname()[1]
        ports = os.path.join(self.dir, "ports")
        self.sim = self.spawn([self.sim_path, "--port-dir", ports, "--ports", "1"])
        self.wait_sim(b"# ready\n", 20)
        accepter = "telnet(rfc2217),tcp" if self.scheme == "rfc2217" else "tcp"
        yaml = os.path.join(self.dir, "ser2net.yaml")
        with open(yaml, "w") as f:
            f.write("connection: &bus\n"
                    f"    accepter: {accepter},{self.host},{self.port}\n"
                    f"    connector: serialdev,{ports}/com1,9600n81,local\n"
                    "    options:\n"
                    "      kickolduser: false\n")
        self.ser2net = self.spawn(self.in_server(
            [find_ser2net(), "-n", "-d", "-c", yaml, "-P", os.path.join(self.dir, "ser2net.pid")]))
        deadline = time.monotonic() + 10
        while not self.server_sockets("0A"):
            if time.monotonic() > deadline or self.ser2net.poll() is not None:
                raise RuntimeError("ser2net did not start listening")
            time.sleep(0.02)

    def spawn(self, args, **kwargs):
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)
        self.processes.append(proc)
        return proc

    def wait_sim(self, text, limit_s):
        """Until the simulator has printed `text` (after what it printed so far)."""
        os.set_blocking(self.sim.stdout.fileno(), False)
        start = len(self.sim_out)
        deadline = time.monotonic() + limit_s
        while text not in self.sim_out[start:]:
            if time.monotonic() > deadline or self.sim.poll() is not None:
                raise RuntimeError(f"the simulator never said {text!r}")
            chunk = self.sim.stdout.read()
            if chunk:
                self.sim_out += chunk
            else:
                time.sleep(0.02)

    def server_sockets(self, state):
        """The server's sockets on its port in `state` (0A listening, 01 established)."""
        out = subprocess.run(self.in_server(["cat", "/proc/net/tcp"]), stdout=subprocess.PIPE,
                             text=True).stdout
        local = f":{self.port:04X}"
        return [l for l in out.splitlines()[1:]
                if l.split()[1].endswith(local) and l.split()[3] == state]

    def url(self):
        return f"{self.scheme}://{self.host}:{self.port}"

    def go_dark(self, how):
        if how == "cable pulled":
            run(["ip", "-n", self.server_ns, "link", "set", "srv0", "down"])
        else:
            self.ser2net.send_signal(signal.SIGSTOP)

    def close(self):
        if self.ser2net and self.ser2net.poll() is None:
            self.ser2net.send_signal(signal.SIGCONT)
        for proc in reversed(self.processes):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        for ns in (self.server_ns, self.client_ns):
            if ns:
                subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


def one_run(ctl, sim, scheme, action, how):
    """One run of a case: seconds from dark to the end, and what went wrong."""
    alive = how == "stays up"
    with Bench(sim, scheme, how == "cable pulled") as bench:
        url = bench.url()
        args = ["--device", url, "--json"]
        if action == "monitor":
            args += ["monitor"]
        else:
            # Far longer than the bound: only the line's failure can end it
            # sooner. With the server up, long enough for it to be asked
            # whether it is there, and to answer.
            timeout_ms = int((BOUND_S + MARGIN_S) * 1000) if alive else 120000
            args += ["--address", ABSENT_MOTOR, "--timeout", str(timeout_ms), "--retries", "0",
                     "read-position"]
        tool = subprocess.Popen(bench.in_client([ctl] + args), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        bench.processes.append(tool)
        deadline = time.monotonic() + 10
        while not bench.server_sockets("01"):
            if time.monotonic() > deadline or tool.poll() is not None:
                return None, [f"motor485ctl never connected: {tool.communicate()}"]
            time.sleep(0.02)
        if action == "command":
            bench.wait_sim(b" RX ", 10)  # the frame went through the server: a reply is awaited
        else:
            time.sleep(0.5)  # the monitor is up and idle
        if tool.poll() is not None:
            return None, [f"motor485ctl ended before the server went dark: {tool.communicate()}"]
        dark = time.monotonic()
        if not alive:
            bench.go_dark(how)
        limit_s = 2 * (BOUND_S + MARGIN_S) if alive else BOUND_S + MARGIN_S
        try:
            out, err = tool.communicate(timeout=limit_s)
            took = time.monotonic() - dark
        except subprocess.TimeoutExpired:
            tool.kill()
            out, err = tool.communicate()
            return None, [f"still running {limit_s:.0f} s after the server went dark"]
    lines = [json.loads(l) for l in out.splitlines() if l.strip()]
    problems = []
    if alive:
        # The motor is silent, the server is not: the command runs its time out.
        commands = [l.get("end") for l in lines if l.get("type") == "command"]
        ports = [l for l in lines if l.get("type") == "port"]
        if tool.returncode != EXIT_NO_REPLY or commands != ["no valid reply"] or ports:
            problems.append(f"exit status {tool.returncode}, commands {commands}, port lines "
                            f"{ports}: expected exit {EXIT_NO_REPLY}, ['no valid reply'], none "
                            f"({err.strip()})")
        return took, problems
    if tool.returncode != EXIT_PORT:
        problems.append(f"exit status {tool.returncode}, expected {EXIT_PORT}: {err.strip()}")
    ports = [l for l in lines if l.get("type") == "port"]
    if [(l.get("event"), l.get("failure"), l.get("device")) for l in ports] != [
            ("lost", "server-silent", url)]:
        problems.append(f"port lines {ports}, expected one lost with server-silent on {url}")
    server = url.split("://", 1)[1]
    if f"serial server {server} stopped answering" not in err:
        problems.append(f"standard error does not say why, naming {server}: {err.strip()!r}")
    if action == "command":
        commands = [l.get("end") for l in lines if l.get("type") == "command"]
        if commands != ["line lost"]:
            problems.append(f"command ends {commands}, expected ['line lost']")
    else:
        if not any(l.get("type") == "summary" for l in lines):
            problems.append(f"the monitor printed no summary: {lines}")
    return took, problems


def main():
    args = sys.argv[1:]
    options = {"--runs": "1", "--only": ""}
    for option in options:
        if option in args:
            at = args.index(option)
            options[option] = args[at + 1]
            del args[at:at + 2]
    runs = int(options["--runs"])
    ctl, sim = (os.path.abspath(a) for a in args)
    if not find_ser2net():
        why = "ser2net is missing (scripts/lib.sh installs it)"
        if os.environ.get("CI") == "true":
            print(f"FAIL: {why}")
            return 1
        print(f"SKIP: {why}")
        return SKIPPED
    no_netns = netns_usable()
    cases = [
        # name, scheme, what the tool does, how the server goes dark
        ("RFC 2217, monitor, cable pulled", "rfc2217", "monitor", "cable pulled"),
        ("raw TCP, monitor, cable pulled", "tcp", "monitor", "cable pulled"),
        ("RFC 2217, command awaiting its reply, cable pulled", "rfc2217", "command", "cable pulled"),
        ("raw TCP, command awaiting its reply, cable pulled", "tcp", "command", "cable pulled"),
        ("RFC 2217, command awaiting its reply, ser2net stopped", "rfc2217", "command", "stopped"),
        # The server is asked whether it is there, answers, and the line stays.
        ("RFC 2217, command to a motor that does not answer, server up", "rfc2217", "command",
         "stays up"),
    ]
    failed = ran = 0
    cases = [c for c in cases if options["--only"] in c[0]]
    for name, scheme, action, how in cases:
        if how == "cable pulled" and no_netns:
            print(f"SKIP {name}: {no_netns}")
            continue
        ran += 1
        times = []
        for _ in range(runs):
            try:
                took, problems = one_run(ctl, sim, scheme, action, how)
            except (OSError, RuntimeError, subprocess.CalledProcessError) as e:
                took, problems = None, [f"the bench did not come up: {e} {getattr(e, 'stderr', '')}"]
            for p in problems:
                print(f"FAIL {name}: {p}")
            if problems:
                failed += 1
                break
            times.append(took)
        if times:
            print(f"{name}: {'to the end of its time' if how == 'stays up' else 'dark to the reason'}"
                  f" {statistics.median(times):.2f} s "
                  f"(median of {len(times)}: {', '.join(f'{t:.2f}' for t in times)})")
    print(f"silent servers: {ran - failed} passed, {failed} failed, {len(cases) - ran} skipped")
    if ran == 0:
        return SKIPPED
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
