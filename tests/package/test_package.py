#!/usr/bin/env python3
"""The packages as an operator meets them, on a clean Debian 12.

A minimal root made with debootstrap (from the Debian mirror that this
machine's apt uses) gets the .deb through apt-get, which must pull in
everything the program needs. There, as a normal user, the installed programs
run on an Xvfb desktop of this machine (through the display's abstract
socket): the window shows its Chinese texts as glyphs, not as boxes; a port
chosen with a click on COM+ is kept in ~/.config/motor485/ across two runs;
Esc ends each run with status 0. The gateway's service is set up: its unit,
its system user, its conffile and its manual page. Then the package and what
it pulled in are removed, the packages that the portable archive's README names are installed,
and the archive, unpacked by the user in the home folder, does the same with
its port file beside the program.

Runs as root (chroot, mounts). The debootstrapped root is kept as a tarball
in the cache folder between local runs; CI starts without one.
"""

import argparse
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from e2e_support import (FAILED_TEXT_WIDTH, PORT_DOWN_BUTTON, PORT_FILE_NAME,  # noqa: E402
                         PORT_UP_BUTTON, SKIP_STATUS, STARTED_TEXT_WIDTH, STEP_TIMEOUT_S, TOOLS,
                         Desktop, Failure, Process, Window, check, wait_for)

SUITE = "bookworm"  # Debian 12
USER = "user"
USER_ID = 1000
HOME = "/home/" + USER
PORT_DIR = "/tmp/motor485-ports"  # in the root: the simulator's links
RUNTIME_DIR = "/run/user/%d" % USER_ID

# Places in the window's central area, x, y, w, h, as in e2e_support.
COM_LABEL = (80, 24, 64, 24)  # 标签_COM: "COM" and the port number
COUNT_LABEL = (256, 80, 88, 24)  # 标签2: "发送次数", four Chinese characters

# A font configuration like the system's, less every font with Chinese
# glyphs: the reference that shows what the texts look like without them.
NO_CJK_FONTS_CONF = """<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <include>/etc/fonts/fonts.conf</include>
  <selectfont>
    <rejectfont>
      <glob>/usr/share/fonts/truetype/wqy/*</glob>
      <glob>/usr/share/fonts/opentype/noto/*</glob>
      <glob>/usr/share/fonts/truetype/arphic*</glob>
      <glob>/usr/share/fonts/truetype/droid/*</glob>
    </rejectfont>
  </selectfont>
</fontconfig>
"""
NO_CJK_FONTS_CONF_PATH = "/tmp/no-cjk-fonts.conf"

APT_TIMEOUT_S = 1200.0
DEBOOTSTRAP_TIMEOUT_S = 1500.0
HOST_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def log(text):
    print(text, flush=True)


# --- This machine's Debian mirror


def apt_source_entries():
    """(types, uris, suites, components) of every entry in this machine's apt
    sources, one-line and deb822 alike."""
    entries = []
    one_line = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list"))
    for path in one_line:
        try:
            lines = open(path, encoding="utf-8").read().splitlines()
        except OSError:
            continue
        for line in lines:
            line = re.sub(r"\s*#.*$", "", line).strip()
            line = re.sub(r"\[[^\]]*\]\s*", "", line)  # options such as [signed-by=...]
            words = line.split()
            if len(words) >= 3 and words[0] in ("deb", "deb-src"):
                entries.append(([words[0]], [words[1]], [words[2]], words[3:]))
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        try:
            text = open(path, encoding="utf-8").read()
        except OSError:
            continue
        for stanza in re.split(r"\n\s*\n", text):
            fields = {}
            for line in stanza.splitlines():
                if line.startswith("#") or line[:1].isspace():
                    continue
                key, _, value = line.partition(":")
                fields[key.strip().lower()] = value.split()
            if fields.get("enabled", ["yes"])[0] == "no":
                continue
            if "uris" in fields and "suites" in fields:
                entries.append((fields.get("types", []), fields["uris"], fields["suites"],
                                fields.get("components", [])))
    return entries


def debian_sources():
    """The mirror that serves SUITE, and the binary source lines for SUITE and
    its companions (-updates, -security) as this machine uses them."""
    mirror = None
    lines = []
    for types, uris, suites, components in apt_source_entries():
        if "deb" not in types:
            continue
        for uri in uris:
            for suite in suites:
                if suite == SUITE or suite.startswith(SUITE + "-"):
                    lines.append("deb %s %s %s" % (uri, suite, " ".join(components or ["main"])))
                    if suite == SUITE and mirror is None:
                        mirror = uri
    check(mirror, "no apt source of this machine serves %s" % SUITE)
    return mirror, lines


# --- The clean root


def mounts_under(path):
    """Mount points at or below `path`, deepest first."""
    path = os.path.realpath(path)
    found = []
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        for line in f:
            point = line.split()[4].encode().decode("unicode_escape")
            if point == path or point.startswith(path + "/"):
                found.append(point)
    return sorted(found, key=len, reverse=True)


def unmount_all(path):
    for point in mounts_under(path):
        if subprocess.run(["umount", point], capture_output=True).returncode != 0:
            subprocess.run(["umount", "--lazy", point], capture_output=True)
    left = mounts_under(path)
    check(not left, "still mounted: %s" % ", ".join(left))


def remove_root(path):
    """Deletes a root, never through a mount: a bind of the host's /dev or
    /proc must never be emptied."""
    unmount_all(path)
    shutil.rmtree(path, ignore_errors=True)


class Chroot:
    """A Debian root with its own /proc, a private /dev (a tmpfs with the few
    device nodes programs expect, a pseudo-terminal instance of its own and
    /dev/shm), and commands run inside it as root or as the user."""

    DEVICES = [("null", 1, 3), ("zero", 1, 5), ("full", 1, 7), ("random", 1, 8),
               ("urandom", 1, 9), ("tty", 5, 0)]

    def __init__(self, root, log_dir):
        self.root = root
        self.log_dir = log_dir

    def path(self, inside):
        return os.path.join(self.root, inside.lstrip("/"))

    def mount(self):
        def mount(*argv):
            r = subprocess.run(["mount"] + list(argv), capture_output=True, text=True)
            check(r.returncode == 0, "mount %s: %s" % (" ".join(argv), r.stderr.strip()))

        mount("-t", "proc", "proc", self.path("/proc"))
        dev = self.path("/dev")
        mount("-t", "tmpfs", "-o", "mode=755,nosuid", "dev", dev)
        for name, major, minor in self.DEVICES:
            os.mknod(os.path.join(dev, name), 0o666 | 0o020000, os.makedev(major, minor))
            os.chmod(os.path.join(dev, name), 0o666)
        for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                             ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2"),
                             ("ptmx", "pts/ptmx")):
            os.symlink(target, os.path.join(dev, name))
        os.mkdir(os.path.join(dev, "pts"))
        os.mkdir(os.path.join(dev, "shm"))
        mount("-t", "devpts", "-o", "newinstance,ptmxmode=0666,mode=620,gid=5", "devpts",
              os.path.join(dev, "pts"))
        mount("-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "shm", os.path.join(dev, "shm"))

    def unmount(self):
        unmount_all(self.root)

    def command(self, argv, user=False, env=None):
        """The host's command line that runs argv in the root, as root or as
        the user, with exactly the environment given."""
        base = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                "LANG": "C.UTF-8"}
        if user:
            base.update({"HOME": HOME, "USER": USER, "LOGNAME": USER})
        else:
            base.update({"HOME": "/root", "DEBIAN_FRONTEND": "noninteractive"})
        base.update(env or {})
        userspec = ["--userspec=%d:%d" % (USER_ID, USER_ID)] if user else []
        return (["chroot"] + userspec + [self.root, "/usr/bin/env", "-i"]
                + ["%s=%s" % kv for kv in sorted(base.items())] + list(argv))

    def run(self, *argv, user=False, env=None, timeout=STEP_TIMEOUT_S, log_name=None):
        """Runs a command to its end and returns its stdout; a failure
        raises with the end of its output."""
        r = subprocess.run(self.command(argv, user, env), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=timeout, env={"PATH": HOST_PATH})
        out = r.stdout.decode("utf-8", "replace")
        err = r.stderr.decode("utf-8", "replace")
        if log_name:
            with open(os.path.join(self.log_dir, log_name), "w", encoding="utf-8") as f:
                f.write(out + err)
        check(r.returncode == 0, "%s ended with %d:\n%s" % (" ".join(argv), r.returncode,
                                                           (out + err)[-4000:]))
        return out

    def installed_kib(self):
        """The Installed-Size of every package in the root, added up."""
        out = self.run("dpkg-query", "-W", "-f", "${Installed-Size}\n")
        return sum(int(v) for v in out.split() if v.isdigit())


def make_root(cache_dir, mirror, logs, arch=None):
    """A fresh minimal root in the cache folder: unpacked from the cached
    tarball when there is one, else made with debootstrap (and cached
    outside CI). `arch`: another architecture than the host's, whose
    programs qemu-user runs through binfmt_misc: debootstrap's first stage
    here, the second inside the root."""
    os.makedirs(cache_dir, exist_ok=True)
    # A run that was killed cannot have cleaned up: its roots go first.
    for stale in glob.glob(os.path.join(cache_dir, "root-*")):
        remove_root(stale)
    root = tempfile.mkdtemp(prefix="root-", dir=cache_dir)
    os.chmod(root, 0o755)
    tarball = os.path.join(cache_dir, "%s%s-minbase.tar" % (SUITE, "-" + arch if arch else ""))
    started = time.monotonic()
    if os.path.exists(tarball):
        subprocess.run(["tar", "-C", root, "--numeric-owner", "-xpf", tarball], check=True)
        log("root unpacked from %s (%.0f s)" % (tarball, time.monotonic() - started))
        return root
    stages = [["debootstrap", "--variant=minbase", SUITE, root, mirror]]
    if arch:
        stages = [["debootstrap", "--variant=minbase", "--arch=" + arch, "--foreign", SUITE, root,
                   mirror],
                  ["chroot", root, "/debootstrap/debootstrap", "--second-stage"]]
    log_path = os.path.join(logs, "debootstrap.log")
    with open(log_path, "wb") as out:
        for argv in stages:
            r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out,
                               stderr=subprocess.STDOUT, timeout=DEBOOTSTRAP_TIMEOUT_S,
                               env={"PATH": HOST_PATH})
            if r.returncode != 0:
                break
    unmount_all(root)  # what the second stage mounted
    if r.returncode != 0:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            raise Failure("debootstrap failed:\n" + f.read()[-4000:])
    log("debootstrap --variant=minbase%s %s: %.0f s"
        % (" --arch=" + arch if arch else "", SUITE, time.monotonic() - started))
    for deb in glob.glob(os.path.join(root, "var/cache/apt/archives/*.deb")):
        os.unlink(deb)
    if os.environ.get("CI") != "true":
        partial = tarball + ".partial"
        subprocess.run(["tar", "-C", root, "--numeric-owner", "-cf", partial, "."], check=True)
        os.rename(partial, tarball)
    return root


def prepare_root(chroot, source_lines):
    with open(chroot.path("/etc/apt/sources.list"), "w", encoding="utf-8") as f:
        f.write("\n".join(source_lines) + "\n")
    shutil.copyfile("/etc/resolv.conf", chroot.path("/etc/resolv.conf"))
    # Packages start no services in here.
    policy = chroot.path("/usr/sbin/policy-rc.d")
    with open(policy, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\nexit 101\n")
    os.chmod(policy, 0o755)
    chroot.run("apt-get", "update", timeout=APT_TIMEOUT_S, log_name="apt-update.log")
    chroot.run("useradd", "--create-home", "--uid", str(USER_ID), "--user-group",
               "--shell", "/bin/sh", USER)
    with open(chroot.path(NO_CJK_FONTS_CONF_PATH), "w", encoding="utf-8") as f:
        f.write(NO_CJK_FONTS_CONF)


# --- The operator's session


class Session:
    """The host's desktop, the simulator in the root, and the root's programs
    on that desktop as the user."""

    def __init__(self, chroot, work_dir, out_dir):
        self.chroot = chroot
        self.work_dir = work_dir
        self.out_dir = out_dir
        self.desktop = Desktop(tempfile.mkdtemp(dir=work_dir))
        self.sim = None
        runtime = chroot.path(RUNTIME_DIR)
        os.makedirs(runtime, exist_ok=True)
        os.chown(runtime, USER_ID, USER_ID)
        os.chmod(runtime, 0o700)
        self.env = {
            "DISPLAY": self.desktop.display,  # the abstract socket reaches into the root
            "QT_QPA_PLATFORM": "xcb",
            "XDG_RUNTIME_DIR": RUNTIME_DIR,
            # No session bus, as in the end-to-end tests: the tray icon docks
            # into trayer over XEmbed.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=%s/no-bus" % RUNTIME_DIR,
            "MOTOR485_PORT_DIR": PORT_DIR,
        }

    def start_sim(self, binary):
        argv = [binary, "--port-dir", PORT_DIR, "--ports", "1,2", "--reply-delay", "0",
                "--no-pacing", "--seed", "1"]
        self.sim = Process("motor485-sim", self.chroot.command(argv, user=True, env=self.env),
                           {"PATH": HOST_PATH}, os.path.join(self.out_dir, "sim.log"))
        wait_for(lambda: "# ready" in self.sim.log_text() or not self.sim.running(),
                 "the simulator to start")
        check(self.sim.running(), "the simulator ended:\n" + self.sim.log_text())

    def stop_sim(self):
        if self.sim:
            self.sim.stop()
            self.sim = None

    def start(self, argv, name, extra_env=None):
        env = dict(self.env, **(extra_env or {}))
        program = RootProgram(Process(name, self.chroot.command(argv, user=True, env=env),
                                      {"PATH": HOST_PATH},
                                      os.path.join(self.out_dir, name + ".log")))
        return program, Window(self.desktop, program)

    def grab(self, window, place):
        x, y = window.screen_point(place, dx=0, dy=0)
        return self.desktop.xlib.grab(x, y, place[2], place[3])

    def settled(self, window, place):
        """The pixels of a control once two grabs 100 ms apart agree."""
        last = [None]

        def same():
            now = self.grab(window, place)
            done = now == last[0]
            last[0] = now
            time.sleep(0.1)
            return now if done else None

        return wait_for(same, "the window to finish painting")

    def screenshot(self, window, file_name):
        self.desktop.screenshot(os.path.join(self.out_dir, file_name), window.frame())

    def close(self):
        self.stop_sim()
        self.desktop.close()


class RootProgram:
    """motor485 running in the root; what e2e_support's Window needs of it."""

    def __init__(self, process):
        self.process = process

    def wait_exit(self, what):
        try:
            return self.process.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            raise Failure("timed out waiting for %s" % what)

    def stop(self):
        self.process.stop()


def dark_pixels(rows):
    return sum(1 for row in rows for (r, g, b) in row if max(r, g, b) < 128)


def operate(session, name, program, port_file, step_button, stepped, stepped_started,
            wm_class=None):
    """Three runs of `program` (a path in the root) as the user:
    1. the Chinese texts are drawn; a click on `step_button` moves the port
       from 1 to `stepped`; Esc ends it with 0 and `port_file` holds the number;
    2. the port label shows the number again; Esc, 0;
    3. with no Chinese font (the reference): the Latin label looks as in run 2,
       the Chinese one differs from run 1: so run 1 drew glyphs, not boxes.
    `wm_class`: the window's class that the desktop entry names."""
    host_port_file = session.chroot.path(port_file)
    check(not os.path.exists(host_port_file), "%s exists before the first run" % port_file)

    # Run 1
    run, window = session.start([program], name + "-run1")
    window.wait_status(STARTED_TEXT_WIDTH, "port 1 started")
    chinese = session.settled(window, COUNT_LABEL)
    check(dark_pixels(chinese) >= 40, "the label 发送次数 shows almost nothing (%d dark pixels)"
          % dark_pixels(chinese))
    com1 = session.settled(window, COM_LABEL)
    if wm_class:
        props = session.desktop.xprop(window.id, "WM_CLASS")
        check('"%s"' % wm_class in props, "the entry names the window class %s: %s"
              % (wm_class, props.strip()))
    session.screenshot(window, name + "-window.png")
    window.activate()
    window.click(step_button)
    wait_for(lambda: session.grab(window, COM_LABEL) != com1, "the port label to change")
    window.wait_status(STARTED_TEXT_WIDTH if stepped_started else FAILED_TEXT_WIDTH,
                       "port %d %s" % (stepped, "started" if stepped_started else "failed"))
    com_stepped = session.settled(window, COM_LABEL)
    session.desktop.key("Escape")
    status = run.wait_exit("the first run to end after Esc")
    check(status == 0, "the first run ended with %d" % status)
    saved = open(host_port_file, "rb").read()
    check(saved == str(stepped).encode(), "%s holds %r after the first run, expected %r"
          % (port_file, saved, str(stepped).encode()))
    check(os.stat(host_port_file).st_uid == USER_ID, "%s is not the user's" % port_file)

    # Run 2
    run, window = session.start([program], name + "-run2")
    try:
        wait_for(lambda: session.grab(window, COM_LABEL) == com_stepped,
                 "the port label to show COM%d again" % stepped)
    except Failure:
        session.screenshot(window, name + "-run2-failure.png")
        raise
    check(com_stepped != com1, "the port label looked the same for COM1 and COM%d" % stepped)
    window.activate()
    session.desktop.key("Escape")
    status = run.wait_exit("the second run to end after Esc")
    check(status == 0, "the second run ended with %d" % status)
    saved = open(host_port_file, "rb").read()
    check(saved == str(stepped).encode(), "%s holds %r after the second run" % (port_file, saved))

    # Run 3: the reference without Chinese fonts.
    fonts = {"FONTCONFIG_FILE": NO_CJK_FONTS_CONF_PATH}
    cjk = session.chroot.run("fc-list", ":lang=zh", "family", user=True).strip()
    check(cjk, "no font with Chinese glyphs is installed")
    none = session.chroot.run("fc-list", ":lang=zh", "family", user=True, env=fonts).strip()
    check(not none, "the reference configuration still has Chinese fonts: %s" % none)
    run, window = session.start([program], name + "-no-cjk", fonts)
    latin = session.settled(window, COM_LABEL)
    boxes = session.settled(window, COUNT_LABEL)
    session.screenshot(window, name + "-window-without-chinese-fonts.png")
    window.activate()
    session.desktop.key("Escape")
    status = run.wait_exit("the reference run to end after Esc")
    check(status == 0, "the reference run ended with %d" % status)
    check(latin == com_stepped, "the Latin label differs without Chinese fonts: the comparison "
          "below would not be fair")
    check(chinese != boxes, "the label 发送次数 looks the same with and without Chinese fonts: "
          "its characters are not drawn")


# --- The two ways to install


GATEWAY_USER = "motor485-gateway"
GATEWAY_CONF = "/etc/motor485/gateway.conf"
GATEWAY_UNIT = "/lib/systemd/system/motor485-gateway.service"


def gateway_service(chroot, version):
    """The gateway as the package sets it up: its unit, the system user it runs
    as (in dialout, which owns the serial devices), its configuration kept as
    a conffile and its manual page. The shipped configuration names no bus:
    the gateway, run as the unit runs it, refuses it with status 2, the one
    status the unit does not restart on."""
    out = chroot.run("motor485-gateway", "--version", user=True).strip()
    check(out == "motor485-gateway " + version, "motor485-gateway --version: %r" % out)

    unit = {}
    for line in open(chroot.path(GATEWAY_UNIT), encoding="utf-8"):
        key, sep, value = line.strip().partition("=")
        if sep and not key.startswith("#"):
            unit.setdefault(key, []).append(value)
    exec_start = "/usr/bin/motor485-gateway --config " + GATEWAY_CONF
    check(unit.get("ExecStart") == [exec_start],
          "the unit's ExecStart: %s" % unit.get("ExecStart"))
    check(unit.get("User") == [GATEWAY_USER], "the unit's User: %s" % unit.get("User"))
    check(unit.get("SupplementaryGroups") == ["dialout"],
          "the unit's SupplementaryGroups: %s" % unit.get("SupplementaryGroups"))
    check(unit.get("RestartPreventExitStatus") == ["2"],
          "the unit's RestartPreventExitStatus: %s" % unit.get("RestartPreventExitStatus"))
    check(unit.get("WantedBy") == ["multi-user.target"],
          "the unit's WantedBy: %s" % unit.get("WantedBy"))

    conffiles = chroot.run("dpkg-query", "--control-show", "motor485", "conffiles").split()
    check(conffiles == [GATEWAY_CONF], "the package's conffiles: %s" % conffiles)
    check(os.path.isfile(chroot.path(GATEWAY_CONF)), "%s is not installed" % GATEWAY_CONF)

    entry = chroot.run("getent", "passwd", GATEWAY_USER).strip().split(":")
    check(len(entry) == 7 and 0 < int(entry[2]) < 1000 and entry[6].endswith("nologin"),
          "the gateway's user is no system user without a shell: %s" % entry)
    groups = chroot.run("id", "-nG", GATEWAY_USER).split()
    check(groups[0] == GATEWAY_USER and "dialout" in groups, "the gateway's groups: %s" % groups)

    manual = chroot.run("zcat", "/usr/share/man/man1/motor485-gateway.1.gz")
    check(manual.startswith(".TH MOTOR485-GATEWAY 1 ") and GATEWAY_CONF in manual,
          "the manual page: %r" % manual[:200])

    r = subprocess.run(chroot.command(["setpriv", "--reuid", GATEWAY_USER, "--regid", GATEWAY_USER,
                                       "--init-groups"] + exec_start.split()),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=STEP_TIMEOUT_S,
                       env={"PATH": HOST_PATH})
    said = (r.stdout + r.stderr).decode("utf-8", "replace")
    check(r.returncode == 2 and "no bus" in said,
          "the gateway on the shipped configuration ended with %d:\n%s" % (r.returncode, said))


def installed_package(ctx):
    chroot, deb = ctx["chroot"], ctx["deb"]
    before = chroot.installed_kib()
    shutil.copy(deb, chroot.path("/tmp"))
    started = time.monotonic()
    chroot.run("apt-get", "install", "-y", "--no-install-recommends",
               "/tmp/" + os.path.basename(deb), timeout=APT_TIMEOUT_S, log_name="apt-install.log")
    after = chroot.installed_kib()
    own = int(chroot.run("dpkg-query", "-W", "-f", "${Installed-Size}", "motor485"))
    log("apt-get install ./%s: %.0f s; installed size %d KiB, %.1f MiB with what it pulled in"
        % (os.path.basename(deb), time.monotonic() - started, own, (after - before) / 1024.0))

    version = chroot.run("motor485", "--version", user=True).strip()
    check(version == "motor485 " + ctx["version"], "motor485 --version: %r" % version)
    version = chroot.run("motor485-sim", "--version", user=True).strip()
    check(version == "motor485-sim " + ctx["version"], "motor485-sim --version: %r" % version)
    version = chroot.run("motor485ctl", "--version", user=True).strip()
    check(version == "motor485ctl " + ctx["version"], "motor485ctl --version: %r" % version)
    gateway_service(chroot, ctx["version"])
    port_file = "%s/.config/motor485/%s" % (HOME, PORT_FILE_NAME)
    help_text = chroot.run("motor485", "--help", user=True)
    check(port_file in help_text, "--help does not name %s:\n%s" % (port_file, help_text))

    # Started as the application menu starts it.
    entries = glob.glob(chroot.path("/usr/share/applications/*.desktop"))
    check(len(entries) == 1, "desktop entries: %s" % entries)
    entry = open(entries[0], encoding="utf-8").read()
    exec_line = re.search(r"^Exec=(.*)$", entry, re.M).group(1).split()
    icon = re.search(r"^Icon=(.*)$", entry, re.M).group(1)
    wm_class = re.search(r"^StartupWMClass=(.*)$", entry, re.M).group(1)
    check(glob.glob(chroot.path("/usr/share/icons/hicolor/*/apps/%s.*" % icon)),
          "the entry's icon %s is not installed" % icon)
    program = chroot.run("sh", "-c", "command -v %s" % exec_line[0], user=True).strip()
    check(program == "/usr/bin/motor485", "the entry starts %s" % program)

    session = Session(chroot, ctx["work"], ctx["out"])
    try:
        session.start_sim("/usr/bin/motor485-sim")
        # The command-line companion on the same simulated bus, as the user.
        line = chroot.run("motor485ctl", "--port", "2", "--json", "read-position", user=True,
                          env=session.env)
        reply = json.loads(line)
        check(reply["ok"] and reply["sent"] == "03 02 01 00 01 02 09"
              and reply["reply"] == "03 02 01 00 00 06", "motor485ctl read-position: %s" % line)
        operate(session, "installed", program, port_file, PORT_UP_BUTTON, 2, True, wm_class)
    finally:
        session.close()


def portable_archive(ctx):
    chroot, tarball = ctx["chroot"], ctx["tarball"]
    # The package and all that it pulled in go; what the README asks for comes.
    chroot.run("apt-get", "purge", "-y", "--autoremove", "motor485", timeout=APT_TIMEOUT_S,
               log_name="apt-purge.log")
    check(not os.path.exists(chroot.path("/usr/lib/x86_64-linux-gnu/libQt6Widgets.so.6")),
          "Qt is still installed after the package was removed")
    check(not os.path.exists(chroot.path(GATEWAY_CONF)), "%s outlived the purge" % GATEWAY_CONF)
    folder = os.path.basename(tarball)[:-len(".tar.gz")]
    shutil.copy(tarball, chroot.path(HOME))
    chroot.run("tar", "-C", HOME, "-xzf", "%s/%s" % (HOME, os.path.basename(tarball)), user=True)
    readme = open(chroot.path("%s/%s/README" % (HOME, folder)), encoding="utf-8").read()
    m = re.search(r"^\s*sudo apt-get install (.+)$", readme, re.M)
    check(m, "the README names no packages to install")
    chroot.run("apt-get", "install", "-y", "--no-install-recommends", *m.group(1).split(),
               timeout=APT_TIMEOUT_S, log_name="apt-install-portable.log")

    installed_port_file = chroot.path("%s/.config/motor485/%s" % (HOME, PORT_FILE_NAME))
    kept = open(installed_port_file, "rb").read()
    session = Session(chroot, ctx["work"], ctx["out"])
    try:
        session.start_sim("%s/%s/motor485-sim" % (HOME, folder))
        operate(session, "portable", "%s/%s/motor485" % (HOME, folder),
                "%s/%s/%s" % (HOME, folder, PORT_FILE_NAME), PORT_DOWN_BUTTON, 255, False)
    finally:
        session.close()
    check(open(installed_port_file, "rb").read() == kept,
          "the portable copy changed the installed copy's port file")


# --- Running


def show_failure(error, out):
    """A case failed: the trace where the error is not one of ours, and the
    end of every log of the run."""
    if not isinstance(error, Failure):
        import traceback
        traceback.print_exception(error)
    for path in sorted(glob.glob(os.path.join(out, "*.log"))):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if text.strip():
            log("--- %s (end)\n%s" % (os.path.basename(path), text[-3000:]))


def package_test_args(cache_name, tools):
    """The command line of a clean-root test, and its way to skip: in CI a
    test that cannot run fails."""
    here = os.path.dirname(os.path.abspath(__file__))
    root_dir = os.path.dirname(os.path.dirname(here))
    p = argparse.ArgumentParser()
    p.add_argument("--dist", default=os.path.join(root_dir, "dist"))
    p.add_argument("--cache", default=os.path.join(root_dir, "build-package", cache_name),
                   help="where the root is made, and its tarball kept between runs")
    p.add_argument("--out", default=None, help="folder for logs and screenshots")
    args = p.parse_args()
    in_ci = os.environ.get("CI") == "true"

    def skip(reason):
        print(reason)
        sys.exit(1 if in_ci else SKIP_STATUS)

    if os.geteuid() != 0:
        skip("runs as root only (debootstrap, chroot, mounts)")
    missing = [t for t in tools + ["debootstrap", "chroot", "mount"] if shutil.which(t) is None]
    if missing:
        skip("missing tools: %s (scripts/lib.sh installs them)" % ", ".join(missing))
    return args, skip


def main():
    args, skip = package_test_args("debroot", TOOLS)
    debs = glob.glob(os.path.join(args.dist, "motor485_*_amd64.deb"))
    tarballs = glob.glob(os.path.join(args.dist, "motor485-*-linux-x86_64.tar.gz"))
    if len(debs) != 1 or len(tarballs) != 1:
        skip("no single package and archive in %s: run scripts/package first" % args.dist)
    version = re.match(r"motor485_(.+)_amd64\.deb$", os.path.basename(debs[0])).group(1)

    # ctest ends a test that runs too long with SIGTERM or SIGKILL: the first
    # still cleans up below; after the second, the next run does.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    out = args.out or tempfile.mkdtemp(prefix="motor485-package-")
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="motor485-package-work-")
    mirror, source_lines = debian_sources()
    log("mirror: %s; sources: %s" % (mirror, "; ".join(source_lines)))
    started = time.monotonic()
    root = None
    failed = []
    try:
        root = make_root(args.cache, mirror, out)
        chroot = Chroot(root, out)
        chroot.mount()
        prepare_root(chroot, source_lines)
        ctx = {"chroot": chroot, "deb": debs[0], "tarball": tarballs[0], "version": version,
               "work": work, "out": out}
        for case in (installed_package, portable_archive):
            case_started = time.monotonic()
            try:
                case(ctx)
                log("PASS %s (%.1f s)" % (case.__name__, time.monotonic() - case_started))
            except Exception as e:
                failed.append(case.__name__)
                log("FAIL %s: %s" % (case.__name__, e))
                show_failure(e, out)
                break  # the second case builds on the first
    except Failure as e:
        failed.append("setup")
        log("FAIL setup: %s" % e)
    finally:
        if root:
            remove_root(root)
        shutil.rmtree(work, ignore_errors=True)
    log("clean-root test: %.0f s in all; logs and screenshots in %s"
        % (time.monotonic() - started, out))
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
