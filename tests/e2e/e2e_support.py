"""What the end-to-end tests share: a private X desktop (Xvfb, openbox and a
tray host: trayer, or a StatusNotifierItem host on a private session bus, or
none), the motor simulator with its bus log, the real motor485 in a folder of its
own, and an operator's hands (xdotool) and eyes (xwininfo, xprop, pixels).

Every test case gets a fresh desktop, simulator and program folder; all of it
is stopped and removed when the case ends, whatever its outcome. Nothing here
waits by sleeping where something can be polled: 20 ms polls with generous
deadlines, because the sanitizer build starts and paints slowly.
"""

import argparse
import ctypes
import ctypes.util
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

WINDOW_TITLE = "2016-12-30-KVT-卓澜达-MX2301-485控制程序-7字节程序-9600-枫川码"
PORT_FILE_NAME = "端口列表.TXT"

SCREEN_WIDTH = 1024  # px
SCREEN_HEIGHT = 768  # px
FRAME_WIDTH = 622  # px, frame, title bar and menu bar included
FRAME_HEIGHT = 432  # px
TRAY_ICON_SIZE = 22  # px, what trayer gives each icon at a 24 px panel height
TRAY_PANEL_WIDTH = 120  # px

POLL_S = 0.02
START_TIMEOUT_S = 90.0  # the sanitizer build may take long to show its window
STEP_TIMEOUT_S = 20.0
EXIT_TIMEOUT_S = 60.0  # leak checking at exit is slow too

FLASH_GREEN = (0, 255, 0)
FIELD_WHITE = (255, 255, 255)

# Places in the window's central area (below the menu bar), x, y, w, h.
CHANNEL_FIELD = (344, 40, 96, 24)  # 编辑框_目标位置
COUNT_FIELD = (344, 80, 96, 24)  # 编辑框_实际位置
PORT_UP_BUTTON = (160, 24, 48, 24)  # 按钮_COM加
PORT_DOWN_BUTTON = (16, 24, 48, 24)  # 按钮_COM减
PAIR_BUTTON = (200, 320, 96, 40)  # 按钮1 "对码"
STATUS_LABEL = (16, 48, 192, 24)  # 标签_端口选择

# How wide the dark text of the port status line is, in px: "串口 N 启动成功！"
# and "串口 N 启动失败，请重新选择！" differ by six characters of about 12 px.
STARTED_TEXT_WIDTH = range(60, 121)
FAILED_TEXT_WIDTH = range(140, 193)

TOOLS = ["Xvfb", "openbox", "trayer", "dbus-daemon", "xdotool", "xwininfo", "xprop", "xset", "import"]
SKIP_STATUS = 77  # CTest's SKIP_RETURN_CODE


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(predicate, what, timeout=STEP_TIMEOUT_S):
    """Polls until predicate() is truthy and returns its value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(POLL_S)


def hex_bytes(text):
    return bytes.fromhex(text.replace(" ", ""))


def show_bytes(data):
    return " ".join("%02X" % b for b in data)


# --- Pixels and the tray selection, straight from Xlib (ctypes, no extra package)


class _XErrorEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("display", ctypes.c_void_p),
                ("resourceid", ctypes.c_ulong), ("serial", ctypes.c_ulong),
                ("error_code", ctypes.c_ubyte), ("request_code", ctypes.c_ubyte),
                ("minor_code", ctypes.c_ubyte)]


_XERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(_XErrorEvent))


class XConnection:
    """A second client on the test display, for reads that the command-line
    tools make slow (a pixel every 20 ms) or cannot make at all (who owns the
    tray selection)."""

    _ALL_PLANES = ctypes.c_ulong(0xFFFFFFFFFFFFFFFF)
    _Z_PIXMAP = 2

    def __init__(self, display):
        path = ctypes.util.find_library("X11") or "libX11.so.6"
        x = ctypes.CDLL(path)
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XGetSelectionOwner.restype = ctypes.c_ulong
        x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XGetImage.restype = ctypes.c_void_p
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XGetPixel.restype = ctypes.c_ulong
        x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        x.XDestroyImage.argtypes = [ctypes.c_void_p]
        x.XSetErrorHandler.argtypes = [_XERROR_HANDLER]
        x.XSetErrorHandler.restype = ctypes.c_void_p
        self._x = x
        # Xlib's default handler ends the process on any error; a read that
        # races with a window going away must only fail.
        self._on_error = _XERROR_HANDLER(lambda display, event: 0)
        x.XSetErrorHandler(self._on_error)
        self._display = x.XOpenDisplay(display.encode())
        if not self._display:
            raise Failure("cannot open display %s through Xlib" % display)
        self._root = x.XDefaultRootWindow(self._display)

    def close(self):
        if self._display:
            self._x.XCloseDisplay(self._display)
            self._display = None

    def selection_owner(self, name):
        atom = self._x.XInternAtom(self._display, name.encode(), 0)
        return self._x.XGetSelectionOwner(self._display, atom)

    def grab(self, x, y, width, height):
        """The screen's pixels in a rectangle, as rows of (r, g, b)."""
        x0, y0 = max(0, x), max(0, y)
        x1, y1 = min(SCREEN_WIDTH, x + width), min(SCREEN_HEIGHT, y + height)
        if x1 <= x0 or y1 <= y0:
            return []
        image = self._x.XGetImage(self._display, self._root, x0, y0, x1 - x0, y1 - y0,
                                  self._ALL_PLANES, self._Z_PIXMAP)
        if not image:
            return []
        try:
            rows = []
            for row in range(y1 - y0):
                line = []
                for col in range(x1 - x0):
                    p = self._x.XGetPixel(image, col, row)
                    line.append(((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF))
                rows.append(line)
            return rows
        finally:
            self._x.XDestroyImage(image)

    def pixel(self, x, y):
        rows = self.grab(x, y, 1, 1)
        return rows[0][0] if rows else None


# --- Processes


class Process:
    """A child whose output goes to a file, stopped by its own pid."""

    def __init__(self, name, argv, env, log_path, cwd=None, stdout=None, stdin=None):
        self.name = name
        self.log_path = log_path
        self._log = open(log_path, "wb")
        self.proc = subprocess.Popen(
            argv, env=env, cwd=cwd, stdin=stdin if stdin is not None else subprocess.DEVNULL,
            stdout=stdout if stdout is not None else self._log, stderr=self._log)

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        if self.proc.poll() is None:
            try:
                self.proc.send_signal(sig)
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            except ProcessLookupError:
                pass
        self._log.close()

    def log_text(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""


class LineLog:
    """A child's stdout, collected line by line as it appears."""

    def __init__(self, process):
        self.lines = []
        self._lock = threading.Lock()
        self._process = process
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self._process.proc.stdout:
            with self._lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def has_line(self, text):
        with self._lock:
            return any(text in line for line in self.lines)

    def log(self):
        with self._lock:
            return list(self.lines)

    def join(self):
        self._reader.join(timeout=5)


class Simulator:
    """motor485-sim on its own port folder; its bus log is collected line by
    line as it appears."""

    LINE = re.compile(r"^(\d+\.\d{3}) (RX|TX) ([0-9A-F]{2}(?: [0-9A-F]{2})*)(?:  (.*))?$")

    def __init__(self, binary, port_dir, work_dir, env, ports=None, motors=(), reply_delay_ms=0,
                 line=()):
        """line: the line's faults, as the simulator's options (--echo, ...)."""
        self.port_dir = port_dir
        argv = [binary, "--port-dir", port_dir, "--reply-delay", str(reply_delay_ms), "--no-pacing",
                "--seed", "1"] + list(line)
        if ports:
            argv += ["--ports", ports]
        for motor in motors:
            argv += ["--motor", motor]
        self.process = Process("motor485-sim", argv, env, os.path.join(work_dir, "sim.stderr"),
                               stdout=subprocess.PIPE)
        self._output = LineLog(self.process)
        wait_for(lambda: self._output.has_line("# ready") or not self.process.running(),
                 "the simulator to start", START_TIMEOUT_S)
        check(self.process.running(), "the simulator ended at start:\n" + self.process.log_text())

    def log(self):
        return self._output.log()

    def frames(self, direction):
        """(bytes, note) of every RX or TX line so far, in order."""
        out = []
        for line in self.log():
            m = self.LINE.match(line)
            if m and m.group(2) == direction:
                out.append((hex_bytes(m.group(3)), m.group(4) or ""))
        return out

    def received(self):
        return [data for data, _ in self.frames("RX")]

    def wait_received(self, count, what):
        return wait_for(lambda: len(self.received()) >= count and self.frames("RX"),
                        what)[count - 1]

    def wait_sent(self, count, what):
        return wait_for(lambda: len(self.frames("TX")) >= count and self.frames("TX"),
                        what)[count - 1]

    def barrier(self):
        """Writes a frame for a motor that does not exist through com1 and waits
        for the simulator to log it: every byte that reached the terminal
        before it has been logged by then. Only for when the program has no
        port open (or has ended)."""
        marker = bytes([0xEE, 0xEE, 0xEE, 0x00, 0x00, 0x00])
        marker += bytes([sum(marker) & 0xFF])
        before = len(self.received())
        fd = os.open(os.path.join(self.port_dir, "com1"), os.O_RDWR | os.O_NOCTTY)
        try:
            os.write(fd, marker)
        finally:
            os.close(fd)
        wait_for(lambda: len(self.received()) > before and marker in self.received()[before:],
                 "the simulator to log the marker frame")
        return marker

    def stop(self):
        self.process.stop()
        self._output.join()


class Ser2net:
    """Debian's ser2net in front of one device, on 127.0.0.1 from a YAML file
    of its own (never the system service): mode "rfc2217" or "tcp"."""

    def __init__(self, device, mode, work_dir, env, settings="9600n81", prompt=True):
        """prompt: what a bus wants of a server, as the README advises: each
        byte on to the network at once (no waiting for more characters, no
        Nagle); else ser2net's defaults."""
        self.port = free_port()
        self.url = "%s://127.0.0.1:%d" % (mode, self.port)
        tcp = "tcp(nodelay)" if prompt else "tcp"
        accepter = "telnet(rfc2217)," + tcp if mode == "rfc2217" else tcp
        config = os.path.join(work_dir, "ser2net-%d.yaml" % self.port)
        with open(config, "w") as f:
            f.write("connection: &bus\n"
                    "    accepter: %s,127.0.0.1,%d\n"
                    "    connector: serialdev,%s,%s,local\n"
                    "    options:\n"
                    "      kickolduser: false\n" % (accepter, self.port, device, settings))
            if prompt:
                f.write("      chardelay: false\n")
        program = shutil.which("ser2net") or "/usr/sbin/ser2net"
        self.process = Process("ser2net", [program, "-n", "-d", "-c", config, "-P",
                                           config + ".pid"],
                               env, os.path.join(work_dir, "ser2net-%d.log" % self.port))
        wait_for(lambda: self.listening() or not self.process.running(),
                 "ser2net to listen", START_TIMEOUT_S)
        check(self.process.running(), "ser2net ended at start:\n" + self.process.log_text())

    def listening(self):
        """From the kernel's table: a connection to find out would make
        ser2net open the device."""
        local = "0100007F:%04X" % self.port
        with open("/proc/net/tcp") as table:
            return any(len(f) > 3 and f[1] == local and f[3] == "0A"
                       for f in (line.split() for line in table))

    def stop(self):
        self.process.stop()


class BusGateway:
    """Debian's mosquitto on 127.0.0.1 (never the system service) and
    motor485-gateway serving bus "a" on `device` through it; ready once the
    gateway tells the bus online."""

    def __init__(self, gateway, device, work_dir, env):
        self.port = free_port()
        self.url = "mqtt://127.0.0.1:%d/a" % self.port
        self._work_dir = work_dir
        self._env = env
        config = os.path.join(work_dir, "mosquitto-%d.conf" % self.port)
        with open(config, "w") as f:
            # As root mosquitto would become a user of its own.
            f.write("%slistener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    % ("user root\n" if os.geteuid() == 0 else "", self.port))
        program = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        self.broker = Process("mosquitto", [program, "-c", config], env,
                              os.path.join(work_dir, "mosquitto-%d.log" % self.port))
        self._config = os.path.join(work_dir, "gateway-%d.conf" % self.port)
        with open(self._config, "w") as f:
            f.write("[broker]\nhost=127.0.0.1\nport=%d\n\n[a]\nline=%s\n" % (self.port, device))
        self._gateway_program = gateway
        self.gateway = None
        self.start_gateway()

    def start_gateway(self):
        self.gateway = Process("motor485-gateway", [self._gateway_program, "--config", self._config],
                               self._env, os.path.join(self._work_dir, "gateway-%d.log" % self.port))
        wait_for(lambda: '"state":"online"' in self.retained("motor485/a/state")
                 or not self.gateway.running(), "the gateway to tell bus a online",
                 START_TIMEOUT_S)
        check(self.gateway.running(), "the gateway ended at start:\n" + self.gateway.log_text())

    def retained(self, topic):
        r = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port), "-t", topic,
                            "-C", "1", "-W", "1", "--retained-only"],
                           capture_output=True, env=self._env)
        return r.stdout.decode("utf-8", "replace")

    def stop(self):
        if self.gateway:
            self.gateway.stop()
        self.broker.stop()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class SessionBus:
    """A private D-Bus session bus. Its configuration starts no services on
    demand, so nothing it starts can outlive the test."""

    CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

    def __init__(self, work_dir, env):
        config = os.path.join(work_dir, "session-bus.conf")
        with open(config, "w") as f:
            f.write(self.CONFIG % os.path.join(work_dir, "session-bus"))
        self.process = Process("dbus-daemon", ["dbus-daemon", "--config-file", config, "--nofork",
                                               "--nopidfile", "--print-address"],
                               env, os.path.join(work_dir, "dbus-daemon.log"),
                               stdout=subprocess.PIPE)
        line = self.process.proc.stdout.readline().decode().strip()
        check(line.startswith("unix:"), "dbus-daemon gave no address:\n" + self.process.log_text())
        self.address = line

    def stop(self):
        self.process.stop()


class SniHost:
    """sni_host: the StatusNotifierItem watcher and host of a panel, on the
    private session bus. Its lines say what it sees; call() clicks the item
    that registered last, as a panel does."""

    def __init__(self, binary, work_dir, env):
        self.process = Process("sni_host", [binary], env, os.path.join(work_dir, "sni_host.log"),
                               stdout=subprocess.PIPE, stdin=subprocess.PIPE)
        self._output = LineLog(self.process)
        wait_for(lambda: self._output.has_line("ready") or not self.process.running(),
                 "the StatusNotifierItem host to start", START_TIMEOUT_S)
        check(self.process.running(), "sni_host ended at start:\n" + self.process.log_text())

    def log(self):
        return self._output.log()

    def wait_line(self, prefix, what, start=0):
        """The first line from the start-th on that begins with prefix."""
        def find():
            for line in self.log()[start:]:
                if line.startswith(prefix):
                    return line
            return None
        return wait_for(find, what)

    def call(self, method, x, y):
        """activate, context or secondary at x, y; waits for the item's answer."""
        start = len(self.log())
        self.process.proc.stdin.write(b"%s %d %d\n" % (method.encode(), x, y))
        self.process.proc.stdin.flush()
        line = self.wait_line("called ", "the tray icon to answer " + method, start)
        check(line.endswith(" ok"), "the tray icon answered %s with: %s" % (method, line))

    def stop(self):
        if self.process.proc.stdin:
            self.process.proc.stdin.close()
        self.process.stop()
        self._output.join()


class Program:
    """The real motor485, copied into a folder of its own so that its port
    file is private to the test, started from a different working folder."""

    def __init__(self, binary, work_dir, env, port_file=None):
        self.app_dir = os.path.join(work_dir, "app")
        os.makedirs(self.app_dir)
        self.binary = os.path.join(self.app_dir, "motor485")
        shutil.copy2(binary, self.binary)
        self.port_file = os.path.join(self.app_dir, PORT_FILE_NAME)
        if port_file is not None:
            with open(self.port_file, "wb") as f:
                f.write(port_file)
        elsewhere = os.path.join(work_dir, "elsewhere")
        os.makedirs(elsewhere)
        asan = env.get("ASAN_OPTIONS")
        if asan:
            # libxkbcommon-x11 strndup()s atom names that X sends without a
            # terminating zero; strndup stops at the length it is given, but
            # strict_string_checks makes the interceptor read on to a zero and
            # report an overflow at start-up on every X display.
            env = dict(env, ASAN_OPTIONS=re.sub(r"strict_string_checks=1",
                                                "strict_string_checks=0", asan))
        self.process = Process("motor485", [self.binary], env,
                               os.path.join(work_dir, "motor485.stderr"), cwd=elsewhere)
        self.status = None

    def wait_exit(self, what="the program to end"):
        try:
            self.status = self.process.proc.wait(timeout=EXIT_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            raise Failure("timed out waiting for %s" % what)
        return self.status

    def port_file_bytes(self):
        with open(self.port_file, "rb") as f:
            return f.read()

    def stop(self):
        self.process.stop()


# --- The desktop


# What holds the tray icon: an XEmbed notification area (trayer), a
# StatusNotifierItem host on the session bus (KDE Plasma and others), or
# nothing at all (GNOME).
XEMBED_TRAY = "xembed"
SNI_TRAY = "sni"
NO_TRAY = None


class Desktop:
    """Xvfb on a free display with openbox and a tray host, and the
    operator's tools bound to it."""

    def __init__(self, work_dir, tray=XEMBED_TRAY, sni_host=None):
        self.work_dir = work_dir
        self.processes = []
        self.xlib = None
        self.bus = None
        self.sni = None
        runtime = os.path.join(work_dir, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.env = dict(os.environ)
        for name in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORMTHEME", "XDG_CURRENT_DESKTOP",
                     "XDG_SESSION_TYPE", "SESSION_MANAGER", "XAUTHORITY"):
            self.env.pop(name, None)
        self.env.update({
            "QT_QPA_PLATFORM": "xcb",  # the unit tests' offscreen setting may be exported
            "XDG_RUNTIME_DIR": runtime,
            # No session bus unless the StatusNotifierItem host needs one: the
            # tray icon takes the XEmbed road into trayer, and nothing
            # autolaunches a bus daemon that would outlive us.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(runtime, "no-bus"),
        })
        self._start_xvfb()
        self.xlib = XConnection(self.display)
        self._start_openbox()
        if tray == XEMBED_TRAY:
            self.start_trayer()
        elif tray == SNI_TRAY:
            check(sni_host and os.access(sni_host, os.X_OK), "no sni_host to run: %s" % sni_host)
            self.bus = SessionBus(work_dir, self.env)
            self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
            self.sni = SniHost(sni_host, work_dir, self.env)
        self.xset("r", "off")

    def _start_xvfb(self):
        read_end, write_end = os.pipe()
        log = open(os.path.join(self.work_dir, "xvfb.log"), "wb")
        proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
             "%dx%dx24" % (SCREEN_WIDTH, SCREEN_HEIGHT), "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        os.close(write_end)
        self._xvfb = proc
        self._xvfb_log = log
        data = b""
        deadline = time.monotonic() + START_TIMEOUT_S
        while not data.endswith(b"\n"):
            if time.monotonic() > deadline or proc.poll() is not None:
                os.close(read_end)
                raise Failure("Xvfb did not report a display")
            chunk = os.read(read_end, 32)
            if not chunk:
                break
            data += chunk
        os.close(read_end)
        check(data.strip().isdigit(), "Xvfb reported no display number")
        self.display = ":" + data.decode().strip()
        self.env["DISPLAY"] = self.display

    def _spawn(self, name, argv):
        p = Process(name, argv, self.env, os.path.join(self.work_dir, name + ".log"))
        self.processes.append(p)
        return p

    def _start_openbox(self):
        self._spawn("openbox", ["openbox", "--sm-disable"])
        wait_for(lambda: "window id" in self.xprop_root("_NET_SUPPORTING_WM_CHECK"),
                 "openbox to manage the screen", START_TIMEOUT_S)

    def start_trayer(self):
        # Top right: a tray menu opened there fits below and left of the
        # pointer, so the toolkit does not move it.
        self._spawn("trayer", [
            "trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
            "--width", str(TRAY_PANEL_WIDTH), "--height", "24", "--SetDockType", "true",
            "--SetPartialStrut", "false", "--transparent", "false"])
        wait_for(lambda: self.xlib.selection_owner("_NET_SYSTEM_TRAY_S0") != 0
                 and self.tray_panel() is not None,
                 "trayer to own the tray and show its panel", START_TIMEOUT_S)

    def close(self):
        for p in reversed(self.processes):
            p.stop()
        for part in (self.sni, self.bus):
            if part:
                part.stop()
        if self.xlib:
            self.xlib.close()
        if self._xvfb.poll() is None:
            self._xvfb.terminate()
            try:
                self._xvfb.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._xvfb.kill()
                self._xvfb.wait()
        self._xvfb_log.close()

    # Command-line tools

    def run(self, *argv, timeout=STEP_TIMEOUT_S, check_status=True):
        r = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=timeout)
        if check_status and r.returncode != 0:
            raise Failure("%s failed (%d): %s" % (" ".join(argv), r.returncode,
                                                  r.stderr.decode("utf-8", "replace")))
        return r.stdout.decode("utf-8", "replace")

    def xdotool(self, *args):
        return self.run("xdotool", *args)

    def xset(self, *args):
        return self.run("xset", *args)

    def xprop_root(self, prop):
        return self.run("xprop", "-root", prop, check_status=False)

    def xprop(self, window, *props):
        return self.run("xprop", "-id", str(window), *props, check_status=False)

    def xwininfo(self, window):
        return self.run("xwininfo", "-id", str(window), check_status=False)

    def tree(self):
        return self.run("xwininfo", "-root", "-tree")

    # What the screen shows

    TREE_LINE = re.compile(r'^\s*(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \((.*)\)\s+'
                           r'(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$')

    def tree_windows(self):
        """(id, name, class text, w, h, abs x, abs y) of every window."""
        out = []
        for line in self.tree().splitlines():
            m = self.TREE_LINE.match(line)
            if m:
                out.append((int(m.group(1), 16), m.group(2) or "", m.group(3),
                            int(m.group(4)), int(m.group(5)), int(m.group(6)), int(m.group(7))))
        return out

    def tray_panel(self):
        for wid, name, cls, w, h, x, y in self.tree_windows():
            if name == "panel" and '"trayer"' in cls:
                return (x, y, w, h)
        return None

    def tray_icon(self):
        """The centre of the program's icon inside trayer, or None."""
        panel = self.tray_panel()
        if not panel:
            return None
        for _, name, _, w, h, x, y in self.tree_windows():
            if name == "motor485" and (w, h) == (TRAY_ICON_SIZE, TRAY_ICON_SIZE) \
                    and panel[0] <= x < panel[0] + panel[2] \
                    and panel[1] <= y < panel[1] + panel[3]:
                return x + w // 2, y + h // 2
        return None

    def client_list(self):
        return [int(v, 16) for v in re.findall(r"0x[0-9a-f]+", self.xprop_root("_NET_CLIENT_LIST"))]

    def active_window(self):
        out = self.run("xdotool", "getactivewindow", check_status=False).strip()
        return int(out) if out.isdigit() else None

    def map_state(self, window):
        m = re.search(r"Map State: (\w+)", self.xwininfo(window))
        return m.group(1) if m else None

    def geometry(self, window):
        """Absolute x, y and the size of a window."""
        info = self.xwininfo(window)
        values = [re.search(pattern, info) for pattern in (
            r"Absolute upper-left X:\s+(-?\d+)", r"Absolute upper-left Y:\s+(-?\d+)",
            r"Width: (\d+)", r"Height: (\d+)")]
        if not all(values):
            return None
        return tuple(int(v.group(1)) for v in values)

    def parent(self, window):
        out = self.run("xwininfo", "-children", "-id", str(window), check_status=False)
        m = re.search(r"Parent window id: (0x[0-9a-f]+)", out)
        return int(m.group(1), 16) if m else None

    def pointer(self):
        out = self.xdotool("getmouselocation")
        m = re.search(r"x:(\d+) y:(\d+)", out)
        return int(m.group(1)), int(m.group(2))

    def screenshot(self, path, rect=None):
        argv = ["import", "-window", "root"]
        if rect:
            argv += ["-crop", "%dx%d+%d+%d" % (rect[2], rect[3], rect[0], rect[1]), "+repage"]
        self.run(*argv, path)

    # The operator's hands

    def click(self, x, y, button=1):
        self.xdotool("mousemove", str(x), str(y), "click", str(button))

    def key(self, *keys):
        self.xdotool("key", *keys)


# --- The program's window as the operator sees it


class ShownWindow:
    """What the window shows on either desktop, read from the screen's pixels:
    where its controls are, the green flash and the port status line. A
    desktop's window gives geometry() (the client area: x, y, w, h),
    grab(x, y, w, h) (rows of RGB), pixel(x, y) and click_at(x, y, button)."""

    central_top = 0

    def __init__(self, desktop, program):
        self.desktop = desktop
        self.program = program

    def check_running(self):
        check(self.program.process.running(), "the program ended at start with status %s"
              % self.program.process.proc.poll())

    def _find_central_top(self):
        """The client y of the central area's top: the menu bar's height.
        Found from the white channel field, whose inside is a white run of
        24 px less twice its border. A white run from the top row is a menu
        bar (the Windows style draws it white), not the field."""
        g = self.geometry()
        if not g:
            return None
        x, y, w, h = g
        column = [row[0] for row in self.grab(x + CHANNEL_FIELD[0] + 6, y, 1, min(h, 120))]
        run_start, run = None, 0
        for i, colour in enumerate(column):
            if colour == FIELD_WHITE:
                if run == 0:
                    run_start = i
                run += 1
            else:
                if 12 <= run <= CHANNEL_FIELD[3] and run_start > 0:
                    border = (CHANNEL_FIELD[3] - run) // 2
                    return run_start - border - CHANNEL_FIELD[1]
                run = 0
        return None

    def screen_point(self, place, dx=None, dy=None):
        """A point of a control (x, y, w, h in the central area) on the screen;
        its centre unless offsets are given."""
        x, y, _, _ = self.geometry()
        px = place[0] + (place[2] // 2 if dx is None else dx)
        py = place[1] + (place[3] // 2 if dy is None else dy)
        return x + px, y + self.central_top + py

    def click(self, place, button=1):
        x, y = self.screen_point(place)
        self.click_at(x, y, button)

    def count_field_colour(self):
        return self.pixel(*self.screen_point(COUNT_FIELD, dx=5))

    def wait_reply_shown(self, what):
        """A valid reply turns the result fields green for 500 ms: seeing the
        green and then its end means the reply has been taken into the fields
        and the next command will read them."""
        wait_for(lambda: self.count_field_colour() == FLASH_GREEN,
                 "the result fields to flash green after " + what)
        wait_for(lambda: self.count_field_colour() != FLASH_GREEN,
                 "the green flash to end after " + what)

    def status_text_width(self):
        """The width of the dark pixels of the port status line: which of its
        two messages it shows, without reading the glyphs."""
        x, y = self.screen_point(STATUS_LABEL, dx=0, dy=0)
        rows = self.grab(x, y, STATUS_LABEL[2], STATUS_LABEL[3])
        dark = [i for row in rows for i, (r, g, b) in enumerate(row) if max(r, g, b) < 100]
        return max(dark) - min(dark) + 1 if dark else 0

    def wait_status(self, width_range, what):
        try:
            wait_for(lambda: self.status_text_width() in width_range,
                     "the port status line to say " + what)
        except Failure as e:
            raise Failure("%s (its text is %d px wide)" % (e, self.status_text_width()))


class Window(ShownWindow):
    """motor485's main window on the desktop."""

    def __init__(self, desktop, program):
        super().__init__(desktop, program)

        def find():
            self.check_running()
            out = desktop.run("xdotool", "search", "--name", "^2016-12-30-KVT", check_status=False)
            ids = [int(v) for v in out.split()]
            return ids[0] if ids else None

        self.id = wait_for(find, "the program's window to appear", START_TIMEOUT_S)
        wait_for(lambda: self.id in desktop.client_list() and self.map_state() == "IsViewable",
                 "the window to be mapped and managed", START_TIMEOUT_S)
        self.central_top = wait_for(self._find_central_top,
                                    "the window to paint its fields", START_TIMEOUT_S)

    def map_state(self):
        return self.desktop.map_state(self.id)

    def geometry(self):
        return self.desktop.geometry(self.id)

    def grab(self, x, y, width, height):
        return self.desktop.xlib.grab(x, y, width, height)

    def pixel(self, x, y):
        return self.desktop.xlib.pixel(x, y)

    def click_at(self, x, y, button=1):
        self.desktop.click(x, y, button)

    def frame(self):
        """The openbox frame around the window: absolute x, y, w, h."""
        parent = self.desktop.parent(self.id)
        return self.desktop.geometry(parent) if parent else None

    def activate(self):
        if self.desktop.active_window() == self.id:
            return

        def active():
            if self.desktop.active_window() == self.id:
                return True
            self.desktop.run("xdotool", "windowactivate", str(self.id), check_status=False)
            return False

        wait_for(active, "the window to become active")


# --- The tray

# Two clicks closer together than the toolkit's double-click interval (400 ms)
# are a double click; an operator's separate clicks are further apart.
CLICK_GAP_S = 0.6


class TrayHand:
    """Clicks on the tray icon at an operator's pace."""

    def __init__(self, case):
        self.case = case
        self.last = 0.0
        self.icon = wait_for(case.desktop.tray_icon, "the tray icon inside trayer")

    def click(self, button=1):
        pause = self.last + CLICK_GAP_S - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        self.case.desktop.click(self.icon[0], self.icon[1], button)
        self.last = time.monotonic()


def wait_hidden(case, what):
    desktop, window = case.desktop, case.window
    wait_for(lambda: window.map_state() == "IsUnMapped"
             and window.id not in desktop.client_list(),
             "the window to be unmapped with no task-bar entry after " + what)


# --- Running cases


class Case:
    """One fresh desktop, simulator and program folder."""

    def __init__(self, args, name):
        self.args = args
        self.name = name
        self.work_dir = tempfile.mkdtemp(prefix="motor485-e2e-")
        self.out_dir = os.path.join(args.out, name) if args.out else None
        if self.out_dir:
            os.makedirs(self.out_dir, exist_ok=True)
        self.desktop = None
        self.sim = None
        self.program = None
        self.window = None
        self.runs = 0
        self.servers = []  # stopped with the rest at the end

    def start(self, port_file=b"1", ports=None, motors=(), tray=XEMBED_TRAY, program_env=None,
              prepare=None, reply_delay_ms=0, line=()):
        """program_env: variables of the program's own; None as a value unsets.
        prepare(port_dir): called once the simulator runs, before the program."""
        self.desktop = Desktop(self.work_dir, tray, getattr(self.args, "sni_host", None))
        port_dir = os.path.join(self.work_dir, "ports")
        self.sim = Simulator(self.args.sim, port_dir, self.work_dir, self.desktop.env,
                             ports=ports, motors=motors, reply_delay_ms=reply_delay_ms,
                             line=line)
        if prepare:
            prepare(port_dir)
        env = dict(self.desktop.env, MOTOR485_PORT_DIR=port_dir)
        for name, value in (program_env or {}).items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        self.program = Program(self.args.program, self.work_dir, env, port_file)
        self.window = Window(self.desktop, self.program)
        return self.window

    def start_program(self, port_file=b"1"):
        """Another run of the program, in a folder of its own, on the same
        desktop and simulator once the last one has ended."""
        self.runs += 1
        work_dir = os.path.join(self.work_dir, "run%d" % self.runs)
        os.makedirs(work_dir)
        env = dict(self.desktop.env, MOTOR485_PORT_DIR=self.sim.port_dir)
        self.program = Program(self.args.program, work_dir, env, port_file)
        self.window = Window(self.desktop, self.program)
        return self.window

    def save_screenshot(self, file_name, rect=None):
        if self.out_dir and self.desktop:
            self.desktop.screenshot(os.path.join(self.out_dir, file_name), rect)

    def diagnostics(self):
        parts = []
        if self.program:
            parts.append("motor485 status: %s" % self.program.process.proc.poll())
            parts.append("motor485 stderr:\n" + self.program.process.log_text())
        if self.sim:
            parts.append("simulator log:\n" + "\n".join(self.sim.log()))
            err = self.sim.process.log_text()
            if err:
                parts.append("simulator stderr:\n" + err)
        if self.desktop and self.desktop.sni:
            parts.append("sni_host:\n" + "\n".join(line[:120] for line in self.desktop.sni.log()))
        if self.desktop:
            try:
                parts.append("windows:\n" + self.desktop.tree())
            except Exception as e:  # the display may be gone
                parts.append("windows: unavailable (%s)" % e)
        return "\n\n".join(parts)

    def close(self):
        for part in [self.program] + self.servers + [self.sim]:
            if part:
                part.stop()
        if self.desktop:
            self.desktop.close()
        shutil.rmtree(self.work_dir, ignore_errors=True)


def parse_args(argv=None):
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    p = argparse.ArgumentParser()
    p.add_argument("--program", default=os.path.join(root, "build", "app", "motor485"))
    p.add_argument("--sim", default=os.path.join(root, "build", "sim", "motor485-sim"))
    p.add_argument("--sni-host", default=os.path.join(root, "build", "tests", "e2e", "sni_host"))
    p.add_argument("--out", default=None, help="folder for screenshots taken along the way")
    p.add_argument("cases", nargs="*", help="run only these cases")
    return p.parse_args(argv)


def missing_tools(tools=TOOLS):
    return [t for t in tools if shutil.which(t) is None]


def run_cases(cases, argv=None, case_class=None, tools=TOOLS):
    """Runs each case(case: Case) in a fresh setting; the exit status says
    whether all passed. case_class and tools: another desktop's (Wayland's)."""
    args = parse_args(argv)
    case_class = case_class or Case
    missing = missing_tools(tools)
    if missing:
        print("missing tools: %s (scripts/lib.sh installs them)" % ", ".join(missing))
        sys.exit(1 if os.environ.get("CI") == "true" else SKIP_STATUS)
    for path in (args.program, args.sim):
        if not os.access(path, os.X_OK):
            print("not an executable: %s" % path)
            sys.exit(1)

    failed = []
    for func in cases:
        name = func.__name__
        if args.cases and name not in args.cases:
            continue
        case = case_class(args, name)
        started = time.monotonic()
        try:
            func(case)
            print("PASS %s (%.1f s)" % (name, time.monotonic() - started), flush=True)
        except Exception as e:
            failed.append(name)
            print("FAIL %s: %s" % (name, e), flush=True)
            if not isinstance(e, Failure):
                traceback.print_exc()
            try:
                case.save_screenshot("failure.png")
            except Exception:
                pass
            print(case.diagnostics(), flush=True)
        finally:
            case.close()
    if failed:
        print("failed: %s" % ", ".join(failed))
        sys.exit(1)


def expect_exit(case, expected_port_file):
    """The program has been asked to end: status 0 and the port file as given."""
    status = case.program.wait_exit()
    check(status == 0, "exit status %d, expected 0" % status)
    content = case.program.port_file_bytes()
    check(content == expected_port_file, "port file holds %r, expected %r"
          % (content, expected_port_file))
