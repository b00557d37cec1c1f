"""The end-to-end harness on a Wayland desktop: sway on its headless backend
with XWayland, swaybar as the StatusNotifierItem tray host on a private
session bus, and the operator's hands and eyes bound to it: wtype (the
compositor's virtual keyboard), the seat's cursor through swaymsg, the
screen's pixels through the compositor's screencopy (grim for the screenshots
of failures), and swaymsg's tree for the windows. The simulator, the program
folder, the waiting and the case runner are e2e_support's.

sway refuses to run as root: as root, it runs as the user named by
MOTOR485_WAYLAND_USER (scripts/wayland makes one), and everything else stays
root, reaching the compositor by the path of its socket.
"""

import array
import json
import os
import pwd
import socket
import struct
import subprocess
import time

from e2e_support import (FLASH_GREEN, START_TIMEOUT_S, STEP_TIMEOUT_S, Case, Failure, Process,
                         Program, SessionBus, ShownWindow, Simulator, check, wait_for)

TOOLS = ["sway", "swaymsg", "swaybar", "Xwayland", "wtype", "grim", "dbus-daemon"]
SCREEN_WIDTH = 1024  # px
SCREEN_HEIGHT = 768  # px
BAR_HEIGHT = 24  # px, swaybar at the top; its tray sits at the right end

SWAY_CONFIG = """output * mode {width}x{height} bg #336699 solid_color
xwayland force
seat seat0 hide_cursor 0
focus_follows_mouse no
input type:keyboard {{
  repeat_delay {repeat_delay}
  repeat_rate {repeat_rate}
}}
bar {{
  position top
  height {bar}
  tray_output {tray}
  tray_padding 1
}}
"""
# The keyboards' auto-repeat: a held key repeats after 200 ms, 30 times a second.
REPEAT_DELAY_MS = 200
REPEAT_RATE = 30


class SharedSessionBus(SessionBus):
    """The session bus of SessionBus, open to the compositor's user too."""

    CONFIG = SessionBus.CONFIG.replace('<policy context="default">',
                                       '<policy context="default">\n    <allow user="*"/>')


class WaylandClient:
    """A second client of the compositor, speaking the Wayland wire protocol
    on its socket directly (a handful of messages, no client library), for
    what the command-line tools cannot do or make slow:

    - a virtual pointer on the seat, so that the seat offers a pointer to its
      clients and swaymsg's cursor commands reach them (the headless backend
      has no input devices);
    - the screen's pixels through wlr-screencopy on one open connection: a
      grim process per poll is too slow under load to see a 500 ms flash.
    """

    def __init__(self, socket_path):
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.connect(socket_path)
        self._sock.settimeout(STEP_TIMEOUT_S)
        self._next_id = 2
        self._buffer = b""
        self._handlers = {}
        registry = self._new_id()
        self._send(1, 1, struct.pack("<I", registry))  # wl_display.get_registry
        found = {}

        def on_global(opcode, body):
            if opcode == 0:  # wl_registry.global
                name, length = struct.unpack("<II", body[:8])
                found.setdefault(body[8:8 + length - 1].decode(), name)

        self._handlers[registry] = on_global
        self._roundtrip()
        self._handlers.pop(registry)

        def bind(interface, version=1):
            check(interface in found, "the compositor offers no %s" % interface)
            new = self._new_id()
            self._send(registry, 0, struct.pack("<I", found[interface]) + self._string(interface)
                       + struct.pack("<II", version, new))  # wl_registry.bind
            return new

        pointers = bind("zwlr_virtual_pointer_manager_v1")
        self._send(pointers, 0, struct.pack("<II", 0, self._new_id()))  # create_virtual_pointer
        self._shm = bind("wl_shm")
        self._output = bind("wl_output")
        self._screencopy = bind("zwlr_screencopy_manager_v1")
        self._seat = bind("wl_seat", 4)  # 4: keyboards tell their repeat
        self._roundtrip()

    def _new_id(self):
        self._next_id += 1
        return self._next_id - 1

    @staticmethod
    def _string(text):
        data = text.encode() + b"\0"
        return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)

    def _send(self, obj, opcode, payload, fd=None):
        data = struct.pack("<II", obj, ((8 + len(payload)) << 16) | opcode) + payload
        if fd is None:
            self._sock.sendall(data)
        else:
            self._sock.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                                         array.array("i", [fd]))])

    def _dispatch_until(self, done):
        while not done():
            while len(self._buffer) >= 8 and not done():
                obj, word = struct.unpack("<II", self._buffer[:8])
                size = word >> 16
                if len(self._buffer) < size:
                    break
                body, self._buffer = self._buffer[8:size], self._buffer[size:]
                if obj == 1 and word & 0xFFFF == 0:  # wl_display.error
                    raise Failure("the compositor refused a request: %r" % body)
                handler = self._handlers.get(obj)
                if handler:
                    handler(word & 0xFFFF, body)
            if done():
                return
            try:
                chunk = self._sock.recv(65536)
            except socket.timeout:
                raise Failure("the compositor did not answer within %.0f s" % STEP_TIMEOUT_S)
            if not chunk:
                raise Failure("the compositor closed the connection")
            self._buffer += chunk

    def _roundtrip(self):
        callback = self._new_id()
        finished = []
        self._handlers[callback] = lambda opcode, body: finished.append(True)
        self._send(1, 0, struct.pack("<I", callback))  # wl_display.sync
        self._dispatch_until(lambda: finished)
        self._handlers.pop(callback)

    def keyboard_repeat(self):
        """What the seat's keyboard tells every client about a held key, as
        (rate per second, delay in ms): the repeat_info that Qt repeats by.
        None while the seat has no keyboard."""
        keyboard = self._new_id()
        info = []

        def on_keyboard(opcode, body):
            if opcode == 5:  # repeat_info: rate, delay
                info.append(struct.unpack("<ii", body[:8]))

        self._handlers[keyboard] = on_keyboard
        self._send(self._seat, 1, struct.pack("<I", keyboard))  # wl_seat.get_keyboard
        # The keymap's file descriptor comes along; recv() leaves it unread,
        # and the kernel closes it.
        self._roundtrip()
        self._handlers.pop(keyboard)
        self._send(keyboard, 0, b"")  # wl_keyboard.release
        return info[-1] if info else None

    # wl_shm formats whose bytes in memory are B, G, R, x and R, G, B, x
    _BGRX = (0, 1)  # ARGB8888, XRGB8888
    _RGBX = (0x34324241, 0x34324258)  # ABGR8888, XBGR8888

    def grab(self, x, y, width, height):
        """The pixels of a rectangle of the screen, as rows of (r, g, b); an
        empty list when the compositor could not copy them."""
        frame = self._new_id()
        state = {}

        def on_frame(opcode, body):
            if opcode == 0:  # buffer: format, width, height, stride
                state["buffer"] = struct.unpack("<IIII", body[:16])
            elif opcode == 1:  # flags
                state["flags"] = struct.unpack("<I", body[:4])[0]
            elif opcode == 2:  # ready
                state["ready"] = True
            elif opcode == 3:  # failed
                state["failed"] = True

        self._handlers[frame] = on_frame
        # capture_output_region: frame, overlay_cursor (no), output, x, y, w, h
        self._send(self._screencopy, 1, struct.pack("<IiIiiii", frame, 0, self._output,
                                                    x, y, width, height))
        self._dispatch_until(lambda: "buffer" in state or "failed" in state)
        if "failed" in state:
            self._handlers.pop(frame)
            self._send(frame, 1, b"")
            return []
        fmt, w, h, stride = state["buffer"]
        size = stride * h
        fd = os.memfd_create("motor485-e2e-screencopy")
        try:
            os.ftruncate(fd, size)
            pool, buffer = self._new_id(), self._new_id()
            self._send(self._shm, 0, struct.pack("<Ii", pool, size), fd=fd)  # create_pool
            self._send(pool, 0, struct.pack("<IiiiiI", buffer, 0, w, h, stride, fmt))
            self._send(frame, 0, struct.pack("<I", buffer))  # copy
            self._dispatch_until(lambda: "ready" in state or "failed" in state)
            data = os.pread(fd, size, 0) if "ready" in state else b""
        finally:
            os.close(fd)
        self._handlers.pop(frame)
        self._send(frame, 1, b"")  # zwlr_screencopy_frame_v1.destroy
        self._send(buffer, 0, b"")  # wl_buffer.destroy
        self._send(pool, 1, b"")  # wl_shm_pool.destroy
        if not data or fmt not in self._BGRX + self._RGBX:
            return []
        order = (2, 1, 0) if fmt in self._BGRX else (0, 1, 2)
        rows = []
        for row in range(h):
            line = data[row * stride:row * stride + w * 4]
            rows.append([(line[i + order[0]], line[i + order[1]], line[i + order[2]])
                         for i in range(0, w * 4, 4)])
        if state.get("flags", 0) & 1:  # y_invert
            rows.reverse()
        return rows

    def close(self):
        self._sock.close()


def compositor_user():
    """Who runs sway: ourselves, or as root the user that scripts/wayland made."""
    if os.geteuid() != 0:
        return None
    name = os.environ.get("MOTOR485_WAYLAND_USER", "motor485-wayland")
    try:
        return pwd.getpwnam(name)
    except KeyError:
        raise Failure("sway refuses root and there is no user %s to run it "
                      "(scripts/wayland makes one)" % name)


class SwayDesktop:
    """sway, headless, with XWayland and swaybar, on a private session bus.
    tray: swaybar hosts StatusNotifierItems; without it nothing does, as on
    GNOME."""

    def __init__(self, work_dir, tray=True):
        self.work_dir = work_dir
        self.tray = tray
        self.processes = []
        self.client = None
        self.bus = None
        try:
            self._start()
        except BaseException:
            # The case never gets this desktop to close: nothing may outlive it.
            self.close()
            raise

    def _start(self):
        work_dir = self.work_dir
        user = compositor_user()
        runtime = os.path.join(work_dir, "runtime")
        os.makedirs(runtime, mode=0o700)
        if user:
            # The compositor's user must reach its runtime folder and the bus.
            os.chmod(work_dir, 0o711)
            os.chown(runtime, user.pw_uid, user.pw_gid)
        self.env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "I3SOCK", "QT_QPA_PLATFORM",
                     "QT_QPA_PLATFORMTHEME", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE",
                     "SESSION_MANAGER", "XAUTHORITY"):
            self.env.pop(name, None)
        self.env["XDG_RUNTIME_DIR"] = runtime
        self.bus = SharedSessionBus(work_dir, self.env)
        os.chmod(os.path.join(work_dir, "session-bus"), 0o666)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        config = os.path.join(work_dir, "sway.conf")
        with open(config, "w") as f:
            f.write(SWAY_CONFIG.format(width=SCREEN_WIDTH, height=SCREEN_HEIGHT, bar=BAR_HEIGHT,
                                       tray="*" if self.tray else "none",
                                       repeat_delay=REPEAT_DELAY_MS, repeat_rate=REPEAT_RATE))
        os.chmod(config, 0o644)
        sway_env = {"PATH": self.env.get("PATH", "/usr/bin:/bin"), "XDG_RUNTIME_DIR": runtime,
                    "DBUS_SESSION_BUS_ADDRESS": self.bus.address, "WLR_BACKENDS": "headless",
                    "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman",
                    "HOME": user.pw_dir if user else self.env.get("HOME", "/tmp")}
        argv = ["sway", "--config", config]
        if user:
            argv = ["setpriv", "--reuid", str(user.pw_uid), "--regid", str(user.pw_gid),
                    "--init-groups", "--"] + argv
        self.sway = Process("sway", argv, sway_env, os.path.join(work_dir, "sway.log"))
        self.processes.append(self.sway)

        def sockets():
            check(self.sway.running(), "sway ended at start:\n" + self.sway.log_text()[-3000:])
            names = os.listdir(runtime)
            ipc = [n for n in names if n.startswith("sway-ipc.")]
            way = [n for n in names if n.startswith("wayland-") and not n.endswith(".lock")]
            return (ipc[0], way[0]) if ipc and way else None

        ipc, way = wait_for(sockets, "sway to open its sockets", START_TIMEOUT_S)
        self.env["SWAYSOCK"] = os.path.join(runtime, ipc)
        self.env["WAYLAND_DISPLAY"] = os.path.join(runtime, way)
        wait_for(lambda: self._outputs_ready(), "sway to set up its output", START_TIMEOUT_S)
        self.client = WaylandClient(self.env["WAYLAND_DISPLAY"])
        wait_for(lambda: self.seat_capabilities() & 1, "the seat to offer a pointer")
        # XWayland is there for X programs; the program must not need it.
        self.x_display = wait_for(self._xwayland_display, "XWayland to start", START_TIMEOUT_S)
        self.env["DISPLAY"] = self.x_display
        if self.tray:
            wait_for(lambda: self.tray_host_ready(), "swaybar to host the tray", START_TIMEOUT_S)

    def _outputs_ready(self):
        out = self.swaymsg_json("-t", "get_outputs", check_status=False)
        return out and any(o.get("active") and o["rect"]["width"] == SCREEN_WIDTH for o in out)

    def _xwayland_display(self):
        # "xwayland force" starts it with sway; its display is the
        # argument of the Xwayland that sway started.
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/comm" % pid) as f:
                    if f.read().strip() != "Xwayland":
                        continue
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if self._descends_from_sway(int(pid)):
                for a in args:
                    if a.startswith(b":") and a[1:].isdigit():
                        return a.decode()
        return None

    def _descends_from_sway(self, pid):
        while pid > 1:
            if pid == self.sway.pid:
                return True
            try:
                with open("/proc/%d/stat" % pid) as f:
                    pid = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                return False
        return False

    def close(self):
        if self.client:
            self.client.close()
        for p in reversed(self.processes):
            p.stop()
        if self.bus:
            self.bus.stop()

    # Command-line tools

    def run(self, *argv, timeout=STEP_TIMEOUT_S, check_status=True, binary=False):
        r = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=timeout)
        if check_status and r.returncode != 0:
            raise Failure("%s failed (%d): %s" % (" ".join(argv), r.returncode,
                                                  r.stderr.decode("utf-8", "replace")))
        return r.stdout if binary else r.stdout.decode("utf-8", "replace")

    def swaymsg(self, *args, check_status=True):
        return self.run("swaymsg", *args, check_status=check_status)

    def swaymsg_json(self, *args, check_status=True):
        out = self.swaymsg("-r", *args, check_status=check_status)
        try:
            return json.loads(out)
        except ValueError:
            return None

    def seat_capabilities(self):
        seats = self.swaymsg_json("-t", "get_seats", check_status=False) or []
        return seats[0]["capabilities"] if seats else 0

    def views(self):
        """Every window sway manages, tiled or floating: its tree node."""
        out = []

        def walk(node, scratch=False):
            scratch = scratch or node.get("name") == "__i3_scratch"
            if node.get("type") in ("con", "floating_con") and node.get("pid"):
                out.append(dict(node, in_scratchpad=scratch))
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child, scratch)

        tree = self.swaymsg_json("-t", "get_tree", check_status=False)
        if tree:
            walk(tree)
        return out

    def dbus(self, *args):
        return self.run("dbus-send", "--session", "--print-reply", *args, check_status=False)

    def tray_host_ready(self):
        return "org.kde.StatusNotifierWatcher" in self.dbus(
            "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames")

    def tray_items(self):
        """The items registered with swaybar's watcher."""
        out = self.dbus("--dest=org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                        "org.freedesktop.DBus.Properties.Get", "string:org.kde.StatusNotifierWatcher",
                        "string:RegisteredStatusNotifierItems")
        return [line.split('"')[1] for line in out.splitlines() if line.strip().startswith("string")]

    def tray_item_property(self, item, name):
        service, _, path = item.partition("/")
        return self.dbus("--dest=" + service, "/" + path, "org.freedesktop.DBus.Properties.Get",
                         "string:org.kde.StatusNotifierItem", "string:" + name)

    # Eyes

    def grab(self, x, y, width, height):
        """The screen's pixels in a rectangle, as rows of (r, g, b)."""
        x0, y0 = max(0, x), max(0, y)
        x1, y1 = min(SCREEN_WIDTH, x + width), min(SCREEN_HEIGHT, y + height)
        if x1 <= x0 or y1 <= y0:
            return []
        return self.client.grab(x0, y0, x1 - x0, y1 - y0)

    def pixel(self, x, y):
        rows = self.grab(x, y, 1, 1)
        return rows[0][0] if rows else None

    def screenshot(self, path, rect=None):
        argv = ["grim"]
        if rect:
            argv += ["-g", "%d,%d %dx%d" % rect]
        self.run(*argv, path)

    def tray_icon(self):
        """The centre of the green arrows at the right end of swaybar, or None."""
        width = 80
        rows = self.grab(SCREEN_WIDTH - width, 0, width, BAR_HEIGHT)
        green = [(x, y) for y, row in enumerate(rows) for x, p in enumerate(row)
                 if p == FLASH_GREEN]
        if len(green) < 20:
            return None
        xs = sorted(x for x, _ in green)
        ys = sorted(y for _, y in green)
        return SCREEN_WIDTH - width + xs[len(xs) // 2], ys[len(ys) // 2]

    # Hands

    def move(self, x, y):
        self.swaymsg("seat", "seat0", "cursor", "set", str(x), str(y))

    def click(self, x, y, button=1):
        self.move(x, y)
        self.swaymsg("seat", "seat0", "cursor", "press", "button%d" % button)
        self.swaymsg("seat", "seat0", "cursor", "release", "button%d" % button)

    def key(self, name, modifiers=()):
        """One key's press and release in one wtype run. Each run brings a new
        virtual keyboard, and the first key after it can be lost while the
        client takes the new keymap: a key that no control handles (F24) goes
        first, and wtype waits before the real one."""
        argv = ["wtype", "-k", "F24", "-s", "100"]
        for m in modifiers:
            argv += ["-M", m]
        argv += ["-k", name]
        for m in reversed(modifiers):
            argv += ["-m", m]
        self.run(*argv)

    def hold_key(self, name, seconds):
        """Presses a key and lets it go `seconds` later, in one wtype run that
        goes on in the background: returns the run, to wait for."""
        argv = ["wtype", "-k", "F24", "-s", "100", "-P", name, "-s", str(int(seconds * 1000)),
                "-p", name]
        return subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def keyboard_repeat(self):
        """(rate, delay ms) of the seat's keyboard, as clients learn it; None
        while there is no keyboard."""
        # Asking a seat that never had a keyboard is a protocol error, which
        # would end the connection.
        if not self.seat_capabilities() & 2:
            return None
        return self.client.keyboard_repeat()


class WaylandWindow(ShownWindow):
    """motor485's main window as sway shows it."""

    def __init__(self, desktop, program):
        super().__init__(desktop, program)

        def find():
            self.check_running()
            return self.view()

        wait_for(find, "the program's window to appear", START_TIMEOUT_S)
        # sway may place a new window more than once, and a busy program
        # paints late: the place and the painted fields must agree twice.
        seen = []

        def settled():
            v = self.view()
            top = v and v["type"] == "floating_con" and self._find_central_top()
            seen.append(top is not None and top is not False and (self.geometry(), top))
            return seen[-1] and len(seen) > 1 and seen[-1] == seen[-2] and seen[-1]

        _, self.central_top = wait_for(settled, "the window to settle and paint its fields",
                                       START_TIMEOUT_S)

    def view(self):
        for v in self.desktop.views():
            if v.get("pid") == self.program.process.pid and v.get("name", "").startswith("2016-12-30-KVT"):
                return v
        return None

    def menu_view(self):
        """The tray menu, when it is a window of its own."""
        for v in self.desktop.views():
            if v.get("pid") == self.program.process.pid and v.get("name") == "托盘右键":
                return v
        return None

    def geometry(self):
        """The client area on the screen: x, y, w, h."""
        v = self.view()
        if not v:
            return None
        r, w = v["rect"], v["window_rect"]
        return r["x"] + w["x"], r["y"] + w["y"], w["width"], w["height"]

    def grab(self, x, y, width, height):
        return self.desktop.grab(x, y, width, height)

    def pixel(self, x, y):
        return self.desktop.pixel(x, y)

    def click_at(self, x, y, button=1):
        self.desktop.click(x, y, button=button)

    def focused(self):
        v = self.view()
        return bool(v and v.get("focused"))

    def activate(self):
        if not self.focused():
            self.desktop.swaymsg("[pid=%d] focus" % self.program.process.pid, check_status=False)
        wait_for(self.focused, "the window to have the keyboard focus")


class WaylandCase(Case):
    """One fresh sway desktop, simulator and program folder."""

    def start(self, port_file=b"1", ports=None, motors=(), program_env=None, tray=True):
        self.desktop = SwayDesktop(self.work_dir, tray)
        port_dir = os.path.join(self.work_dir, "ports")
        self.sim = Simulator(self.args.sim, port_dir, self.work_dir, self.desktop.env,
                             ports=ports, motors=motors)
        env = dict(self.desktop.env, MOTOR485_PORT_DIR=port_dir)
        env.update(program_env or {})
        self.program = Program(self.args.program, self.work_dir, env, port_file)
        self.window = WaylandWindow(self.desktop, self.program)
        return self.window

    def start_program(self, port_file=b"1"):
        self.runs += 1
        work_dir = os.path.join(self.work_dir, "run%d" % self.runs)
        os.makedirs(work_dir)
        env = dict(self.desktop.env, MOTOR485_PORT_DIR=self.sim.port_dir)
        self.program = Program(self.args.program, work_dir, env, port_file)
        self.window = WaylandWindow(self.desktop, self.program)
        return self.window

    def diagnostics(self):
        parts = []
        if self.program:
            parts.append("motor485 status: %s" % self.program.process.proc.poll())
            parts.append("motor485 stderr:\n" + self.program.process.log_text()[-4000:])
        if self.sim:
            parts.append("simulator log:\n" + "\n".join(self.sim.log()))
        if self.desktop:
            parts.append("sway log (end):\n" + self.desktop.sway.log_text()[-3000:])
            try:
                parts.append("windows:\n" + "\n".join(
                    "%s %r pid %s %s focused=%s" % (v.get("shell"), v.get("name"), v.get("pid"),
                                                    v.get("rect"), v.get("focused"))
                    for v in self.desktop.views()))
            except Exception as e:
                parts.append("windows: unavailable (%s)" % e)
        return "\n\n".join(parts)


class TrayClicks:
    """Clicks on swaybar's tray icon at an operator's pace (two clicks closer
    than the double-click interval would be one double click)."""

    GAP_S = 0.6

    def __init__(self, case):
        self.case = case
        self.last = 0.0
        self.icon = wait_for(case.desktop.tray_icon, "the tray icon in swaybar")

    def click(self, button=1):
        pause = self.last + self.GAP_S - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        self.case.desktop.click(self.icon[0], self.icon[1], button)
        self.last = time.monotonic()


def wait_hidden(case, what):
    wait_for(lambda: case.window.view() is None,
             "the window to leave the screen after " + what)


def wait_shown(case, what):
    wait_for(lambda: case.window.view() is not None and case.window.geometry() is not None,
             "the window to come back after " + what)
