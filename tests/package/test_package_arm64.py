#!/usr/bin/env python3
"""The arm64 package as an operator on a Raspberry Pi meets it, on a clean
Debian 12 arm64.

test_package.py's minimal root, made by debootstrap for arm64: its second
stage, and everything in the root after it, runs under qemu-user through
binfmt_misc (scripts/arm64 registers qemu-aarch64 with the F flag). apt-get
installs the .deb and must pull in everything the program needs. There, as a
normal user: the four programs' --version; motor485ctl's read-position
against the installed simulator and its reply; the window on Qt's offscreen
platform, which starts, opens the simulator's port 1 (its traffic log says
so) and ends with status 0 on SIGTERM, having kept the port number in
~/.config/motor485/.

Runs as root (chroot, mounts). The root is kept as a tarball in the cache
folder between local runs; CI starts without one.
"""

import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "e2e"))

from e2e_support import (PORT_FILE_NAME, START_TIMEOUT_S, Failure,  # noqa: E402
                         Process, check, wait_for)
from test_package import (APT_TIMEOUT_S, HOME, HOST_PATH, PORT_DIR, RUNTIME_DIR,  # noqa: E402
                          USER_ID, Chroot, debian_sources, log, make_root, package_test_args,
                          prepare_root, remove_root, show_failure)

ARCH = "arm64"
BINFMT_ENTRY = "/proc/sys/fs/binfmt_misc/qemu-aarch64"


def installed_package(chroot, deb, version, out):
    before = chroot.installed_kib()
    shutil.copy(deb, chroot.path("/tmp"))
    started = time.monotonic()
    chroot.run("apt-get", "install", "-y", "--no-install-recommends",
               "/tmp/" + os.path.basename(deb), timeout=APT_TIMEOUT_S, log_name="apt-install.log")
    own = int(chroot.run("dpkg-query", "-W", "-f", "${Installed-Size}", "motor485"))
    log("apt-get install ./%s: %.0f s; installed size %d KiB, %.1f MiB with what it pulled in"
        % (os.path.basename(deb), time.monotonic() - started, own,
           (chroot.installed_kib() - before) / 1024.0))
    arch = chroot.run("dpkg", "--print-architecture").strip()
    check(arch == ARCH, "the root's architecture is %s" % arch)

    for program in ("motor485", "motor485-sim", "motor485ctl", "motor485-gateway"):
        said = chroot.run(program, "--version", user=True).strip()
        check(said == "%s %s" % (program, version), "%s --version: %r" % (program, said))

    runtime = chroot.path(RUNTIME_DIR)
    os.makedirs(runtime, exist_ok=True)
    os.chown(runtime, USER_ID, USER_ID)
    os.chmod(runtime, 0o700)
    env = {"XDG_RUNTIME_DIR": RUNTIME_DIR, "MOTOR485_PORT_DIR": PORT_DIR,
           "DBUS_SESSION_BUS_ADDRESS": "unix:path=%s/no-bus" % RUNTIME_DIR}
    sim = Process("motor485-sim", chroot.command(
        ["motor485-sim", "--port-dir", PORT_DIR, "--ports", "1,2", "--reply-delay", "0",
         "--no-pacing", "--seed", "1"], user=True, env=env),
        {"PATH": HOST_PATH}, os.path.join(out, "sim.log"))
    window = None
    try:
        wait_for(lambda: "# ready" in sim.log_text() or not sim.running(),
                 "the simulator to start", START_TIMEOUT_S)
        check(sim.running(), "the simulator ended:\n" + sim.log_text())

        line = chroot.run("motor485ctl", "--port", "2", "--json", "read-position", user=True,
                          env=env)
        reply = json.loads(line)
        check(reply["ok"] and reply["sent"] == "03 02 01 00 01 02 09"
              and reply["reply"] == "03 02 01 00 00 06", "motor485ctl read-position: %s" % line)

        # The window, with no display: it opens port 1 at start, as on a desk.
        traffic = "%s/traffic.log" % HOME
        window = Process("motor485", chroot.command(
            ["motor485", "--log", traffic], user=True,
            env=dict(env, QT_QPA_PLATFORM="offscreen")),
            {"PATH": HOST_PATH}, os.path.join(out, "motor485.log"))

        def port_opened():
            check(window.running(), "motor485 ended:\n" + window.log_text())
            try:
                lines = open(chroot.path(traffic), encoding="utf-8").read().splitlines()
            except OSError:
                return None
            return lines if len(lines) >= 2 else None

        lines = wait_for(port_opened, "the window to open port 1", START_TIMEOUT_S)
        check(lines[0].startswith("# motor485 traffic log, ") and lines[1].startswith("# port "),
              "the traffic log:\n%s" % "\n".join(lines))
        window.proc.send_signal(signal.SIGTERM)
        try:
            status = window.proc.wait(timeout=START_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            raise Failure("motor485 did not end on SIGTERM")
        check(status == 0, "motor485 ended with %d on SIGTERM:\n%s" % (status, window.log_text()))
        port_file = chroot.path("%s/.config/motor485/%s" % (HOME, PORT_FILE_NAME))
        saved = open(port_file, "rb").read() if os.path.exists(port_file) else None
        check(saved == b"1", "the port file holds %r after the window ended" % saved)
    finally:
        if window:
            window.stop()
        sim.stop()


def main():
    args, skip = package_test_args("debroot-arm64", [])
    try:
        flags = re.search(r"^flags: *(\S*)", open(BINFMT_ENTRY).read(), re.M).group(1)
    except (OSError, AttributeError):
        flags = ""
    if "F" not in flags:
        skip("qemu-aarch64 is not registered with binfmt_misc's F flag: run scripts/arm64 --test")
    debs = glob.glob(os.path.join(args.dist, "motor485_*_%s.deb" % ARCH))
    if len(debs) != 1:
        skip("no single %s package in %s: run scripts/package first" % (ARCH, args.dist))
    version = re.match(r"motor485_(.+)_%s\.deb$" % ARCH, os.path.basename(debs[0])).group(1)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    out = args.out or tempfile.mkdtemp(prefix="motor485-package-arm64-")
    os.makedirs(out, exist_ok=True)
    mirror, source_lines = debian_sources()
    started = time.monotonic()
    root = None
    failed = False
    try:
        root = make_root(args.cache, mirror, out, ARCH)
        chroot = Chroot(root, out)
        chroot.mount()
        prepare_root(chroot, source_lines)
        installed_package(chroot, debs[0], version, out)
        log("PASS installed_package (%s)" % ARCH)
    except Exception as e:
        failed = True
        log("FAIL installed_package (%s): %s" % (ARCH, e))
        show_failure(e, out)
    finally:
        if root:
            remove_root(root)
    log("%s clean-root test: %.0f s in all; logs in %s" % (ARCH, time.monotonic() - started, out))
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
