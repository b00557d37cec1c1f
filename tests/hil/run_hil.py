#!/usr/bin/env python3
"""The hardware-in-the-loop bed: Debian 12's kernel under qemu-system-x86_64
(TCG) with an emulated 16550A UART as ttyS1 and an emulated FTDI adapter
(usb-serial on xHCI) as ttyUSB0, each wired through a host socket to a
motor485-sim of its own. The guest sees the host's root read-only and runs a
copy of the build's own hil_guest there, as uid 1000 in dialout and as an
outsider.

The guest asks for the adapter to be pulled or plugged back by printing
"HIL-REQUEST unplug" or "HIL-REQUEST plug" on its console; this script answers
through QEMU's monitor. Exit status: the guest's, 77 when QEMU is missing.
"""
import argparse
import os
import re
import select
import shlex
import shutil
import socket
import subprocess
import sys
import termios
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_guest  # noqa: E402

QEMU = "qemu-system-x86_64"
# The two buses: the guest's device, and the motor the simulator plays there.
BUSES = {"uart": ("ttyS1", "010203"), "usb": ("ttyUSB0", "0A0B0C")}
USB_DEVICE = "usb-serial,chardev=usb,id=ftdi,bus=xhci.0,port=1"  # replugged into the same socket


def log(text):
    print("hil: " + text, flush=True)


class Bridge(threading.Thread):
    """Copies bytes between QEMU's socket for one serial line and the
    simulator's pseudo-terminal, as the wire between them."""

    def __init__(self, sock_path, pty_path):
        super().__init__(daemon=True)
        self.sock_path, self.pty_path = sock_path, pty_path
        self.stopping = False

    def connect(self):
        while not self.stopping:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.connect(self.sock_path)
                return sock
            except OSError:
                sock.close()
                time.sleep(0.02)
        return None

    def run(self):
        fd = os.open(self.pty_path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        attrs = termios.tcgetattr(fd)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        # Should QEMU drop the connection (a replug, a reset), connect again.
        sock = self.connect()
        while sock and not self.stopping:
            ready, _, _ = select.select([sock, fd], [], [], 0.2)
            if sock in ready:
                try:
                    data = sock.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    sock.close()
                    sock = self.connect()
                    continue
                os.write(fd, data)
            if fd in ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    break
                try:
                    sock.sendall(data)
                except OSError:
                    pass
        os.close(fd)
        if sock:
            sock.close()


class Monitor:
    """QEMU's human monitor on a unix socket."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        for _ in range(500):
            try:
                self.sock.connect(path)
                break
            except OSError:
                time.sleep(0.02)
        self._read_until(b"(qemu) ")

    def _read_until(self, marker):
        data = b""
        while not data.endswith(marker):
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            data += chunk
        return data

    def command(self, line):
        """Runs one command; returns what QEMU answered, without its echo."""
        self.sock.sendall(line.encode() + b"\n")
        answer = self._read_until(b"(qemu) ").decode(errors="replace")
        answer = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", answer).replace("\r", "")
        lines = [l for l in answer.split("\n") if l.strip() and not l.startswith("(qemu)")]
        return "; ".join(l for l in lines[1:]) or "ok"


def steps_file(path, args):
    """The shell steps the guest's init sources, as root in the guest."""
    # The users of the guest run copies in the guest's own /run: the checkout
    # may lie in a folder that only its owner can enter (a clone under /root,
    # a 0700 home), and uid 1000 has no way in there. Root copies them first.
    staged = {}

    def stage(host_path):
        host_path = os.path.abspath(host_path)
        staged.setdefault(host_path, "/run/hil-bin/" + os.path.basename(host_path))
        return staged[host_path]

    # The sanitizers' settings of the host's run carry over to the guest, with
    # their suppressions file copied like the programs.
    passed = []
    for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
        value = os.environ.get(name)
        if value:
            value = re.sub(r"(^|:)suppressions=([^:]+)",
                           lambda m: m.group(1) + "suppressions=" + stage(m.group(2)), value)
            passed.append(shlex.quote("%s=%s" % (name, value)))
    program = stage(args.bench or args.guest)
    if args.ctl:
        passed.append("MOTOR485CTL=" + stage(args.ctl))
    env = "env -i QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 TMPDIR=/run/tmp " + " ".join(passed)
    lines = [
        "as_user() { uid=$1; groups=$2; shift 2;",
        "  mkdir -p /host/run/home-$uid /host/run/user/$uid",
        "  chown $uid /host/run/home-$uid /host/run/user/$uid; chmod 700 /host/run/user/$uid",
        "  chroot /host /usr/bin/setpriv --reuid=$uid --regid=$uid $groups %s HOME=/run/home-$uid"
        " XDG_RUNTIME_DIR=/run/user/$uid \"$@\"; }" % env,
        "status=0",
        "mkdir -p /host/run/hil-bin",
    ]
    for host_path, copy in staged.items():
        lines.append("cp %s %s || status=1" % (shlex.quote("/host" + host_path), shlex.quote("/host" + copy)))
    lines.append("chmod -R a+rX /host/run/hil-bin")
    if args.bench:
        for number in args.bench_ports.split(","):
            lines.append("as_user 1000 --groups=20 %s %s %d || status=1" % (program, number, args.frames))
    else:
        # A real FTDI chip comes up with a 16 ms latency timer; QEMU's with 0.
        # Set through the driver, which passes it on to the adapter.
        lines.append("echo 16 > /sys/bus/usb-serial/devices/ttyUSB0/latency_timer || status=1")
        lines.append("as_user 1000 --groups=20 %s -o -,txt %s || status=1" % (program, " ".join(args.functions)))
        lines.append("as_user 1001 --clear-groups %s -o -,txt outsiderIsRefused || status=1" % program)
    lines.append("( exit $status )")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--guest", help="the hil_guest test executable")
    parser.add_argument("--bench", help="run this frame benchmark on each driver instead")
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--bench-ports", default="2,3", help="ttyS1 and ttyUSB0 in the guest")
    parser.add_argument("--sim", required=True)
    parser.add_argument("--ctl", help="motor485ctl, for the guest's diagnose case")
    parser.add_argument("--cache", required=True, help="where the guest kernel and initramfs are kept")
    parser.add_argument("--out", required=True)
    parser.add_argument("--timeout", type=float, default=900)
    parser.add_argument("functions", nargs="*")
    args = parser.parse_args()
    # The guest reaches the host's files by their absolute paths.
    args.guest = args.guest and os.path.abspath(args.guest)
    args.bench = args.bench and os.path.abspath(args.bench)
    args.ctl = args.ctl and os.path.abspath(args.ctl)

    if not shutil.which(QEMU):
        log("%s is not installed: the hardware-in-the-loop bed is SKIPPED (scripts/lib.sh installs it)" % QEMU)
        return 77
    started = time.monotonic()
    kernel, initrd = make_guest.build(args.cache)
    log("guest ready in %.1f s" % (time.monotonic() - started))

    out = os.path.abspath(args.out)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    steps = os.path.join(out, "steps.sh")
    steps_file(steps, args)

    sims, bridges = [], []
    for name, (_, motor) in BUSES.items():
        port_dir = os.path.join(out, "ports-" + name)
        os.makedirs(port_dir)
        sims.append(subprocess.Popen(
            [args.sim, "--port-dir", port_dir, "--ports", "1", "--motor", motor],
            stdout=open(os.path.join(out, "sim-%s.log" % name), "w"), stderr=subprocess.STDOUT))
    for name in BUSES:
        link = os.path.join(out, "ports-" + name, "com1")
        for _ in range(250):
            if os.path.exists(link):
                break
            time.sleep(0.02)

    monitor_path = os.path.join(out, "monitor.sock")
    qemu = [
        QEMU, "-accel", "tcg", "-m", "1536", "-nodefaults", "-no-user-config", "-display", "none",
        "-no-reboot", "-kernel", kernel, "-initrd", initrd,
        "-append", "console=ttyS0 quiet panic=-1 hil.steps=" + steps,
        "-serial", "stdio",
        "-chardev", "socket,id=uart,path=%s,server=on,wait=off" % os.path.join(out, "uart.sock"),
        "-serial", "chardev:uart",
        "-device", "qemu-xhci,id=xhci",
        "-chardev", "socket,id=usb,path=%s,server=on,wait=off" % os.path.join(out, "usb.sock"),
        "-device", USB_DEVICE,
        "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
        "-monitor", "unix:%s,server=on,wait=off" % monitor_path,
    ]
    vm = subprocess.Popen(qemu, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    for name in BUSES:
        bridge = Bridge(os.path.join(out, name + ".sock"), os.path.join(out, "ports-" + name, "com1"))
        bridge.start()
        bridges.append(bridge)
    monitor = Monitor(monitor_path)

    status = None
    console = open(os.path.join(out, "console.log"), "w")
    deadline = time.monotonic() + args.timeout
    # Lines are split here from raw reads: a buffered readline() could hold a
    # request back behind select() until the guest prints something else.
    pending = b""
    try:
        while time.monotonic() < deadline and status is None:
            ready, _, _ = select.select([vm.stdout], [], [], 1.0)
            if not ready:
                if vm.poll() is not None:
                    break
                continue
            chunk = os.read(vm.stdout.fileno(), 65536)
            if not chunk:
                break
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for raw in lines:
                line = raw.decode(errors="replace").rstrip("\r")
                console.write(line + "\n")
                print(line, flush=True)
                if "HIL-REQUEST unplug" in line:
                    log("device_del ftdi: " + monitor.command("device_del ftdi"))
                elif "HIL-REQUEST plug" in line:
                    log("device_add: " + monitor.command("device_add " + USB_DEVICE))
                elif line.startswith("HIL-DONE status="):
                    status = int(line.split("=", 1)[1])
        if status is None and time.monotonic() >= deadline:
            log("the guest did not finish within %.0f s" % args.timeout)
    finally:
        if vm.poll() is None:
            try:
                vm.wait(timeout=20)
            except subprocess.TimeoutExpired:
                vm.kill()
                vm.wait()
        for bridge in bridges:
            bridge.stopping = True
        for sim in sims:
            sim.terminate()
            sim.wait()
    if args.bench:
        # Every frame the benchmark wrote, as the simulator saw it arrive.
        for name, (device, _) in BUSES.items():
            with open(os.path.join(out, "sim-%s.log" % name)) as f:
                whole = sum(1 for line in f if " RX FF FF FF 55 01 02 55 " in line)
            log("%s: %d whole frames reached the simulator" % (device, whole))
    log("whole run %.1f s" % (time.monotonic() - started))
    if status is None:
        log("the guest never reported a result")
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main())
