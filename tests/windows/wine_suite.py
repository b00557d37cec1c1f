#!/usr/bin/env python3
"""The Windows build under Wine: the cross-built test programs through ctest,
then the real motor485.exe, unpacked from the zip, on a private X desktop
against motor485-sim.

Wine gets a prefix of its own whose COM1..COM8 lead into a port folder of
this run, never to a serial device of the machine: Wine names COM ports after
the machine's /dev/ttyS* by itself, so every number a test uses is set in
HKLM\\Software\\Wine\\Ports while the Wine server is down, and the links Wine
made from it are checked before anything opens a port. In that folder:

  com1 <-> com2, com3 <-> com4   null-modem pairs (socat joins two pseudo-terminals)
  com8                           a link to a device that is gone

and COM200 has no name at all (checked too).
and, for the program, com1 leads to the simulator's pseudo-terminal.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

from e2e_support import (PORT_FILE_NAME, WINDOW_TITLE, BusGateway, Case, Desktop,  # noqa: E402
                         Failure, LineLog, Process, Program, Ser2net, Simulator, Window, check,
                         hex_bytes, expect_exit, show_bytes, wait_for)

PORT_COUNT = 8  # COM1..COM8 lead into the port folder
NULL_MODEM_PAIRS = [(1, 2), (3, 4)]
VANISHED_PORT = 8
ABSENT_PORT = 200  # a number Wine gives no device (it names the machine's own ports after COM8)
SETUP_TIMEOUT_S = 300.0  # a new prefix takes a while on a busy machine
CTEST_TIMEOUT_S = 600


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Wine:
    """A Wine prefix whose COM ports all lead into `ports`."""

    def __init__(self, work_dir):
        self.prefix = os.path.join(work_dir, "prefix")
        self.ports = os.path.join(work_dir, "ports")
        os.makedirs(self.ports)
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        # no Mono or Gecko installer at the first start
                        WINEDLLOVERRIDES="mscoree,mshtml=",
                        MOTOR485_WINE_PORTS=self.ports,
                        MOTOR485_WINE_PORT_COUNT=str(PORT_COUNT))
        for name in ("DISPLAY", "WINEPATH", "WINEARCH", "QT_QPA_PLATFORM"):
            self.env.pop(name, None)
        self.log = open(os.path.join(work_dir, "wine-setup.log"), "wb")
        self.run("wineboot", "--init")
        for n in range(1, PORT_COUNT + 1):
            self.run("wine", "reg", "add", r"HKLM\Software\Wine\Ports", "/v", "COM%d" % n,
                     "/d", self.port(n), "/f")
        self.restart()

    def restart(self, env=None):
        """A new Wine server, kept running, and its first process started with
        `env` (a display, or none). Wine reads the port names when it starts,
        and they are checked here before any port is opened. Nothing of an
        earlier test lives on: the desktop process that the first window of a
        server starts stays on that process's display, or on none, and would
        take every later program's windows with it."""
        self.run("wineserver", "--kill")
        self.run("wineserver", "--wait")
        self.run("wineserver", "--persistent")
        self.run("wine", "reg", "query", r"HKLM\Software\Wine\Ports", env=env)
        wait_for(self.ports_are_private, "Wine's COM1..COM%d to lead into %s"
                 % (PORT_COUNT, self.ports), 60)

    def run(self, *argv, env=None):
        r = subprocess.run(argv, env=env or self.env, stdin=subprocess.DEVNULL, stdout=self.log,
                           stderr=self.log, timeout=SETUP_TIMEOUT_S)
        if r.returncode != 0:
            raise Failure("%s failed with status %d" % (" ".join(argv), r.returncode))

    def port(self, n):
        return os.path.join(self.ports, "com%d" % n)

    def ports_are_private(self):
        for n in range(1, PORT_COUNT + 1):
            link = os.path.join(self.prefix, "dosdevices", "com%d" % n)
            if not os.path.islink(link) or os.readlink(link) != self.port(n):
                return False
        return not os.path.lexists(os.path.join(self.prefix, "dosdevices",
                                                "com%d" % ABSENT_PORT))

    def point(self, n, target):
        """comN in the port folder now leads to `target`."""
        check(self.ports_are_private(), "Wine's COM ports no longer lead into the port folder")
        path = self.port(n)
        if os.path.lexists(path):
            os.remove(path)
        os.symlink(target, path)

    def close(self):
        for argv in (["wineserver", "--kill"], ["wineserver", "--wait"]):
            subprocess.run(argv, env=self.env, stdout=self.log, stderr=self.log,
                           timeout=SETUP_TIMEOUT_S)
        self.log.close()


class NullModem:
    """Two pseudo-terminals joined by socat, linked as comA and comB."""

    def __init__(self, wine, a, b, work_dir):
        self.links = (wine.port(a), wine.port(b))
        self.process = Process("socat-%d-%d" % (a, b), [
            "socat", "pty,raw,echo=0,link=" + self.links[0],
            "pty,raw,echo=0,link=" + self.links[1]], wine.env,
            os.path.join(work_dir, "socat-%d-%d.log" % (a, b)))
        wait_for(lambda: all(os.path.exists(p) for p in self.links),
                 "socat to link com%d and com%d" % (a, b))

    def stop(self):
        self.process.stop()


def stty(path, *settings):
    """Sets or reads a terminal's settings; a pseudo-terminal refuses some
    settings (stty then fails) and takes the rest."""
    return subprocess.run(["stty", "-F", path] + list(settings), capture_output=True,
                          text=True).stdout


# --- The test programs


def run_ctest(args, wine, work_dir):
    """The Windows test programs through ctest; (passed, failed)."""
    modems = [NullModem(wine, a, b, work_dir) for a, b in NULL_MODEM_PAIRS]
    os.symlink(os.path.join(work_dir, "gone"), wine.port(VANISHED_PORT))
    # Settings that the link must undo when it opens COM1.
    stty(wine.port(1), "19200", "cs7", "parenb", "cstopb", "crtscts", "ixon", "ixoff")
    check("speed 19200 baud" in stty(wine.port(1), "-a"), "COM1's terminal kept 9600 baud")
    env = dict(wine.env, WINEPATH=";".join(windows_path(d) for d in args.dll_dir))
    try:
        r = subprocess.run(["ctest", "--output-on-failure", "-j2", "--timeout", "300"],
                           cwd=args.build, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=CTEST_TIMEOUT_S)
        output = r.stdout.decode("utf-8", "replace")
        print(output, flush=True)
        m = re.search(r"tests passed, (\d+) tests failed out of (\d+)", output)
        passed, failed = (int(m.group(2)) - int(m.group(1)), int(m.group(1))) if m else (0, 1)
        if r.returncode != 0 and failed == 0:
            failed = 1
        # What the serial tests left on COM1's line, as the terminal sees it.
        settings = stty(wine.port(1), "-a")
        wanted = ["speed 9600 baud", "cs8", "-parenb", "-cstopb", "-crtscts", "-ixon", "-ixoff"]
        missing = [w for w in wanted if not re.search(r"(^|[\s;])%s([\s;]|$)" % re.escape(w),
                                                       settings)]
        if missing:
            print("FAIL line settings on COM1: %s missing in\n%s" % (", ".join(missing), settings))
            failed += 1
        else:
            print("PASS line settings on COM1: 9600 8N1, no flow control")
            passed += 1
        return passed, failed
    finally:
        for modem in modems:
            modem.stop()
        for n in range(1, PORT_COUNT + 1):
            if os.path.lexists(wine.port(n)):
                os.remove(wine.port(n))


# --- The program from the zip


class WineProgram(Program):
    """motor485.exe unpacked from the zip into a folder of its own and started
    from another folder, with nothing but the zip's own DLLs. Waiting for its
    end and reading its port file are the Linux program's."""

    def __init__(self, zip_path, work_dir, env, port_file=None, pinned=None):
        self.app_root = os.path.join(work_dir, "app")
        with zipfile.ZipFile(zip_path) as z:
            z.extractall(self.app_root)
        exes = [os.path.join(d, f) for d, _, files in os.walk(self.app_root) for f in files
                if f == "motor485.exe"]
        check(len(exes) == 1, "the zip holds %d motor485.exe" % len(exes))
        self.exe = exes[0]
        self.port_file = os.path.join(os.path.dirname(self.exe), PORT_FILE_NAME)
        if port_file is not None:
            with open(self.port_file, "wb") as f:
                f.write(port_file)
        # Entries of ports\ beside the program, name -> URL.
        for name, url in (pinned or {}).items():
            ports = os.path.join(os.path.dirname(self.exe), "ports")
            os.makedirs(ports, exist_ok=True)
            with open(os.path.join(ports, name), "w") as f:
                f.write(url + "\r\n")
        elsewhere = os.path.join(work_dir, "elsewhere")
        os.makedirs(elsewhere)
        self.process = Process("motor485.exe", ["wine", self.exe], env,
                               os.path.join(work_dir, "motor485.log"), cwd=elsewhere)
        self.status = None


class WineCase(Case):
    """One fresh desktop, simulator and program folder; the program is the
    zip's, under Wine, on COM1."""

    def __init__(self, args, wine, name):
        super().__init__(args, name)
        self.wine = wine
        self.env = None

    def start(self, port_file=None, server_mode=None):
        """server_mode: "rfc2217" or "tcp" pins port 3 to ser2net in front of
        the simulator's terminal, "mqtt" to a bus behind motor485-gateway on
        it."""
        self.desktop = Desktop(self.work_dir)
        sim_ports = os.path.join(self.work_dir, "sim-ports")
        # Behind a server the motor takes 20 ms, as real ones do: a server that
        # has just opened its port may still be setting it up.
        self.sim = Simulator(self.args.sim, sim_ports, self.work_dir, self.desktop.env,
                             ports="1", reply_delay_ms=20 if server_mode else 0)
        pinned = {}
        if server_mode == "mqtt":
            server = BusGateway(self.args.gateway, os.path.join(sim_ports, "com1"),
                                self.work_dir, self.desktop.env)
            self.servers.append(server)
            pinned["port3"] = server.url
        elif server_mode:
            server = Ser2net(os.path.realpath(os.path.join(sim_ports, "com1")), server_mode,
                             self.work_dir, self.desktop.env)
            self.servers.append(server)
            pinned["port3"] = server.url  # COM3 is a reserved file name on Windows
        # The desktop's display and the prefix, and no WINEPATH: only the zip's DLLs.
        self.env = dict(self.desktop.env, **{k: v for k, v in self.wine.env.items()
                                             if k.startswith("WINE")})
        self.env.pop("QT_QPA_PLATFORM", None)  # the Windows Qt has its own platform
        # The test programs before, and the cases before this one, left Wine's
        # desktop on another display or on none.
        self.wine.restart(self.env)
        self.wine.point(1, os.path.join(sim_ports, "com1"))
        self.program = WineProgram(self.args.zip, self.work_dir, self.env, port_file, pinned)
        self.window = Window(self.desktop, self.program)
        return self.window

    def close(self):
        super().close()
        if os.path.lexists(self.wine.port(1)):
            os.remove(self.wine.port(1))


def send_open_and_see_reply(case, window):
    window.activate()
    case.desktop.key("z")
    data, note = case.sim.wait_received(1, "the frame of key z")
    check(data == hex_bytes("03 02 01 11 01 02 1A"),
          "key z sent %s, expected 03 02 01 11 01 02 1A (%s)" % (show_bytes(data), note))
    window.wait_reply_shown("Open")


def title_frame_reply_port_file_escape(case):
    """First run in a new folder: the window with its title, a letter key's
    exact frame on COM1, the reply in the window, Esc ends with status 0 and
    the port file beside the program holds the port number."""
    window = case.start()
    title = case.desktop.run("xdotool", "getwindowname", str(window.id)).strip()
    check(title == WINDOW_TITLE, "window title %r" % title)
    send_open_and_see_reply(case, window)
    case.desktop.key("Escape")
    status = case.program.wait_exit("Esc to end the program")
    check(status == 0, "exit status %d after Esc, expected 0" % status)
    content = case.program.port_file_bytes()
    check(content == b"1", "port file holds %r, expected b'1'" % content)


def session_end_takes_the_exit_road(case):
    """Log-off: the program lets the session end and saves the port number on
    its way out (the file held "01"; the exit road writes "1")."""
    case.start(port_file=b"01")
    started = time.monotonic()
    r = subprocess.run(["wine", "wineboot", "--end-session"], env=case.env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    case.program.wait_exit("the program to end with the session")
    check(time.monotonic() - started < 30, "the session took %.0f s to end"
          % (time.monotonic() - started))
    check(r.returncode == 0, "wineboot --end-session: status %d (the session was refused?)"
          % r.returncode)
    # Windows ends every process of the session once its windows have agreed
    # (Wine kills it), so the exit status says nothing: what counts is that
    # the session was not refused, nothing hung, and the exit road had run.
    content = case.program.port_file_bytes()
    check(content == b"1", "port file holds %r, expected b'1'" % content)


def device_loss_closes_the_port(case):
    """The simulator goes away under the open port: the program lets go of the
    pseudo-terminal and stays idle; Esc still ends it normally."""
    window = case.start()
    send_open_and_see_reply(case, window)
    terminal = os.path.realpath(os.path.join(case.sim.port_dir, "com1"))
    check(terminal.startswith("/dev/pts/"), "the simulator's terminal is %s" % terminal)
    case.sim.stop()
    # The slave side disappears once nobody has it open any more.
    wait_for(lambda: not os.path.exists(terminal), "the program to close its port")
    pid = case.program.process.pid
    before = cpu_seconds(pid)
    time.sleep(1.0)
    busy = cpu_seconds(pid) - before
    check(busy < 0.2, "the program used %.2f s of CPU in the second after the loss" % busy)
    window.activate()
    case.desktop.key("Escape")
    status = case.program.wait_exit("Esc to end the program")
    check(status == 0, "exit status %d after Esc, expected 0" % status)


def over_serial_server(case, mode):
    """Port 3 pinned to ser2net beside the program: key z's frame reaches the
    simulator through the server over Winsock, the reply is shown, and Esc
    saves port 3."""
    window = case.start(port_file=b"3", server_mode=mode)
    send_open_and_see_reply(case, window)
    case.desktop.key("Escape")
    expect_exit(case, b"3")


def serial_server_over_rfc2217(case):
    over_serial_server(case, "rfc2217")


def serial_server_over_tcp(case):
    over_serial_server(case, "tcp")


def bus_behind_the_gateway(case):
    """Port 3 pinned to a bus behind motor485-gateway on the Linux side, while
    the Linux motor485ctl polls read-position on the same bus through the same
    gateway: the window's key z frame reaches the simulator and its reply is
    shown, the polls go on answered, and Esc saves port 3."""
    window = case.start(port_file=b"3", server_mode="mqtt")
    poller = Process("motor485ctl", [case.args.ctl, "--device", case.servers[0].url, "--address",
                                     "010203", "--repeat", "100000", "--interval", "20",
                                     "read-position"],
                     case.env, os.path.join(case.work_dir, "ctl.log"), stdout=subprocess.PIPE)
    try:
        polls = LineLog(poller)
        wait_for(lambda: polls.has_line("-> 03 02 01 00"), "motor485ctl's first answered poll")
        window.activate()
        case.desktop.key("z")
        wait_for(lambda: hex_bytes("03 02 01 11 01 02 1A") in case.sim.received(),
                 "the frame of key z among the polls")
        window.wait_reply_shown("Open")
        check(poller.running(), "motor485ctl ended: " + "\n".join(polls.log()[-5:]))
    finally:
        poller.stop(signal.SIGINT)
    answered = sum(1 for line in polls.log() if "-> 03 02 01 00" in line)
    polled = sum(1 for frame in case.sim.received() if frame[3] == 0x00)
    # Each poll answered; the last may have been cut short by the Ctrl-C.
    check(answered > 0 and polled - answered <= 1,
          "%d polls on the bus, %d answered" % (polled, answered))
    check(case.sim.received().count(hex_bytes("03 02 01 11 01 02 1A")) == 1,
          "key z's frame reached the bus %d times"
          % case.sim.received().count(hex_bytes("03 02 01 11 01 02 1A")))
    case.desktop.key("Escape")
    expect_exit(case, b"3")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


CASES = [title_frame_reply_port_file_escape, session_end_takes_the_exit_road,
         device_loss_closes_the_port, serial_server_over_rfc2217, serial_server_over_tcp,
         bus_behind_the_gateway]


def run_program_cases(args, wine):
    passed = failed = 0
    for func in CASES:
        if args.cases and func.__name__ not in args.cases:
            continue
        case = WineCase(args, wine, func.__name__)
        started = time.monotonic()
        try:
            func(case)
            print("PASS %s (%.1f s)" % (func.__name__, time.monotonic() - started), flush=True)
            passed += 1
        except Exception as e:
            failed += 1
            print("FAIL %s: %s" % (func.__name__, e), flush=True)
            if not isinstance(e, Failure):
                traceback.print_exc()
            case.save_screenshot("failure.png")
            print(case.diagnostics(), flush=True)
        finally:
            case.close()
    return passed, failed


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True, help="the Windows build folder (ctest)")
    p.add_argument("--zip", required=True, help="the packed program")
    p.add_argument("--sim", required=True, help="the Linux motor485-sim")
    p.add_argument("--gateway", required=True, help="the Linux motor485-gateway")
    p.add_argument("--ctl", required=True, help="the Linux motor485ctl")
    p.add_argument("--dll-dir", action="append", default=[],
                   help="folders with the DLLs the test programs need (Qt, MinGW)")
    p.add_argument("--skip-ctest", action="store_true")
    p.add_argument("--out", default=None, help="folder for a screenshot of each failed case (CASE/failure.png)")
    p.add_argument("cases", nargs="*", help="run only these program cases")
    args = p.parse_args()

    work_dir = tempfile.mkdtemp(prefix="motor485-wine-")
    wine = None
    passed = failed = 0
    try:
        started = time.monotonic()
        wine = Wine(work_dir)
        print("Wine prefix ready in %.0f s" % (time.monotonic() - started), flush=True)
        if not args.skip_ctest:
            p_, f_ = run_ctest(args, wine, work_dir)
            passed, failed = passed + p_, failed + f_
        p_, f_ = run_program_cases(args, wine)
        passed, failed = passed + p_, failed + f_
    except Exception as e:
        failed += 1
        print("FAIL Wine setting: %s" % e, flush=True)
        if not isinstance(e, Failure):
            traceback.print_exc()
    finally:
        if wine:
            wine.close()
        shutil.rmtree(work_dir, ignore_errors=True)
    print("wine: %d passed, %d failed" % (passed, failed), flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
