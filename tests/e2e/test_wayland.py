#!/usr/bin/env python3
"""motor485 on a Wayland desktop: sway (headless, XWayland beside it) with
swaybar as the StatusNotifierItem tray, the program on Qt's own Wayland
platform, against the simulator. What differs from X11 is what Wayland does
not let a client do: place its windows, know the pointer outside them, learn
that it was minimised; each case says what the program does instead."""

import signal
import time

from e2e_support import (FAILED_TEXT_WIDTH, PAIR_BUTTON, PORT_UP_BUTTON, STARTED_TEXT_WIDTH,
                         STEP_TIMEOUT_S, WINDOW_TITLE, check, expect_exit, hex_bytes, run_cases,
                         show_bytes, wait_for)
from test_key_repeat import HOLD_S, OPEN as HELD_OPEN, STOP as HELD_STOP
from test_shortcuts import STEPS as SHORTCUT_STEPS
from wayland_support import (REPEAT_DELAY_MS, REPEAT_RATE, TOOLS, TrayClicks, WaylandCase,
                              wait_hidden, wait_shown)

# The command buttons, in the area below the menu bar (x, y, w, h).
OPEN_BUTTON = (16, 176, 80, 40)  # 按钮_开
STOP_BUTTON = (184, 176, 80, 40)  # 按钮_停
CLOSE_BUTTON = (360, 176, 80, 40)  # 按钮_关
FULL_OPEN_BUTTON = (16, 232, 80, 40)  # 按钮_全速开
FULL_CLOSE_BUTTON = (360, 232, 80, 40)  # 按钮_全速关
EMPTY_PLACE = (480, 300, 100, 60)  # bare panel right of the command buttons

# After the shortcut steps the motor stands at 0 and the count field says 0.
BUTTON_STEPS = [
    (OPEN_BUTTON, "03 02 01 11 01 00 18"),  # Open 0 -> 0
    (FULL_OPEN_BUTTON, "03 02 01 1E 01 00 25"),  # FullSpeedOpen -> 255
    (STOP_BUTTON, "03 02 01 55 01 FF 5B"),  # Stop -> 255
    (CLOSE_BUTTON, "03 02 01 33 01 FF 39"),  # Close 255 -> 0
    (FULL_CLOSE_BUTTON, "03 02 01 3C 01 00 43"),  # FullSpeedClose -> 0
]

# The tray menu "托盘右键": its items from the top, and where the n-th one's
# middle lies below the menu's top edge (Qt's menu: about 21 px a row).
MENU_ITEMS = ["退出程序", "显示窗口", "窗口最小化", "退出"]
MENU_ROW_PX = 21
MENU_FIRST_ROW_MIDDLE_PX = 10
MENU_CLICK_FROM_RIGHT_PX = 40
TRAY_TOOLTIP = "电机增量控制程序"
# How long a window must stay after the minimise box where nothing hides it.
STAY_WATCH_S = 1.5


def program_tray_item(case):
    """The StatusNotifierItem that the program registered with swaybar."""
    def find():
        for item in case.desktop.tray_items():
            if TRAY_TOOLTIP in case.desktop.tray_item_property(item, "ToolTip"):
                return item
        return None
    return wait_for(find, "the program's tray item to register with swaybar")


def window_is_native_fixed_and_titled(case):
    window = case.start(port_file=b"1")
    view = window.view()
    # XWayland runs and DISPLAY names it, yet Qt takes its own Wayland platform.
    check(view["shell"] == "xdg_shell", "the window runs through %s, not Wayland's own "
          "protocol" % view["shell"])
    check(view["name"] == WINDOW_TITLE, "title %r" % view["name"])
    # Fixed size: sway floats it rather than tiling it over the screen.
    check(view["type"] == "floating_con", "the window is %s, not floating" % view["type"])
    _, _, w, h = window.geometry()
    check((w, h) == (622, 432), "client area %dx%d, expected 622x432 (the compositor's "
          "title bar is outside it)" % (w, h))
    window.wait_status(STARTED_TEXT_WIDTH, "port 1 started")
    program_tray_item(case)  # registered, with its Chinese tooltip
    window.activate()
    case.desktop.key("Escape")
    expect_exit(case, b"1")


def every_letter_and_button_sends_and_the_reply_flashes(case):
    # The X11 group's table (its one click is on 对码), then the other buttons.
    steps = [((kind, PAIR_BUTTON if kind == "click" else what), frame)
             for (kind, what), frame in SHORTCUT_STEPS]
    steps += [(("click", place), frame) for place, frame in BUTTON_STEPS]
    for _, frame in steps:
        data = hex_bytes(frame)
        check(sum(data[:6]) & 0xFF == data[6], "bad checksum in the table: " + frame)

    window = case.start(port_file=b"1")
    window.activate()
    for number, ((kind, what), frame) in enumerate(steps, start=1):
        step = "%s %s" % (kind, what)
        if kind == "key":
            case.desktop.key(what)
        elif kind == "shift":
            # Shift stays down until the letter is released.
            case.desktop.key(what, modifiers=("shift",))
        else:
            window.click(what)
        data, note = case.sim.wait_received(number, "the frame of " + step)
        check(data == hex_bytes(frame), "%s sent %s, expected %s (%s)"
              % (step, show_bytes(data), frame, note))
        window.wait_reply_shown(step)
    received = case.sim.received()
    check(len(received) == len(steps), "%d frames on the bus, expected %d"
          % (len(received), len(steps)))


def port_step_to_a_port_without_device(case):
    window = case.start(port_file=b"1", ports="1")
    window.wait_status(STARTED_TEXT_WIDTH, "port 1 started")
    window.click(PORT_UP_BUTTON)
    window.wait_status(FAILED_TEXT_WIDTH, "port 2 failed to start")
    window.activate()
    case.desktop.key("z")
    case.desktop.key("Escape")
    expect_exit(case, b"2")
    marker = case.sim.barrier()
    received = case.sim.received()
    check(received == [marker], "frames sent with no port open: %s"
          % [show_bytes(f) for f in received if f != marker])


def menu_item_point(case, item):
    """Where to click an item of the tray menu. On Wayland it is a small
    window of its own, which sway places; the program's window stays as it
    was."""
    seen = []

    def settled():
        # Mapped, focused, and placed: its title bar above it, not yet
        # inside, and the same place twice in a row.
        view = case.window.menu_view()
        placed = view and view.get("focused") and view["rect"]["height"] - view["window_rect"]["height"] \
            < view["deco_rect"]["height"]
        seen.append(placed and (view["rect"], view["window_rect"]))
        return seen[-1] and len(seen) > 1 and seen[-1] == seen[-2] and view

    view = wait_for(settled, "the tray menu to open as a window of its own")
    r, w = view["rect"], view["window_rect"]
    right, top = r["x"] + w["x"] + w["width"], r["y"] + w["y"]
    return (right - MENU_CLICK_FROM_RIGHT_PX,
            top + MENU_FIRST_ROW_MIDDLE_PX + MENU_ITEMS.index(item) * MENU_ROW_PX)


def choose_from_tray_menu(case, tray, item):
    shown = case.window.view() is not None
    tray.click(button=3)
    point = menu_item_point(case, item)
    check((case.window.view() is not None) == shown,
          "opening the tray menu %s the window" % ("hid" if shown else "showed"))
    case.desktop.click(*point)


def tray_icon_activate_and_menu(case):
    window = case.start(port_file=b"1")
    program_tray_item(case)
    tray = TrayClicks(case)
    # Activate (swaybar's left click) toggles: to the tray and back.
    tray.click()
    wait_hidden(case, "a left click on the tray icon")
    tray.click()
    wait_shown(case, "a second left click on the tray icon")
    wait_for(window.focused, "the window to be focused when it comes back")
    # The menu on the shown window: "窗口最小化" hides it.
    choose_from_tray_menu(case, tray, "窗口最小化")
    wait_hidden(case, "窗口最小化 from the tray menu")
    wait_for(lambda: window.menu_view() is None, "the tray menu to close")
    # The menu while hidden, the window staying hidden until "显示窗口".
    choose_from_tray_menu(case, tray, "显示窗口")
    wait_shown(case, "显示窗口 from the tray menu")
    wait_for(lambda: window.menu_view() is None, "the tray menu to close")
    # Opened and left: a click on the window closes it, nothing chosen.
    tray.click(button=3)
    menu_item_point(case, "退出")
    window.click(EMPTY_PLACE)
    wait_for(lambda: window.menu_view() is None, "the tray menu to close on a click elsewhere")
    check(window.view() is not None, "a click beside the tray menu hid the window")
    # Shown again, it still takes keys.
    window.activate()
    case.desktop.key("z")
    case.sim.wait_received(1, "the frame of Z after coming back from the tray")
    window.wait_reply_shown("Z after coming back")
    check(case.program.process.running(), "the program ended")


def click_minimise_box(case, window):
    """Has sway leave the decorations to the program (as GNOME does), then
    clicks the minimise box of Qt's own title bar."""
    # The title bar is Qt's now, and the program fits the design's outer
    # 622 x 432 around it: the surface (with its shadow margins) grows, the
    # window's geometry keeps the design's size. Its buttons are at the right
    # end, the minimise box the third from the right.
    def title_bar():
        v = window.view()
        return v and v["window_rect"]["height"] > 432 \
            and (v["geometry"]["width"], v["geometry"]["height"]) == (622, 432) and v
    case.desktop.swaymsg("[pid=%d] border csd" % case.program.process.pid)
    view = wait_for(title_bar, "Qt's own title bar to appear within the design's 622 x 432")
    r, w = view["rect"], view["window_rect"]
    right, top = r["x"] + w["x"] + w["width"], r["y"] + w["y"]
    case.desktop.click(right - 62, top + 14)


def minimise_box_hides_into_the_tray(case):
    # Qt draws its own title bar where the compositor leaves it to the client
    # (GNOME); sway does so when told "border csd". Its minimise box hides the
    # window into the tray at once, since no compositor tells a client it was
    # minimised (sway cannot minimise at all).
    window = case.start(port_file=b"1")
    tray = TrayClicks(case)
    # Twice: the way back leaves the box working. Each time the window comes
    # back it is a new window to sway, with sway's own title bar again.
    for _ in range(2):
        click_minimise_box(case, window)
        wait_hidden(case, "the minimise box")
        check(case.program.process.running(), "the program ended")
        tray.click()
        wait_shown(case, "a left click on the tray icon")
        wait_for(window.focused, "the window to be focused when it comes back")


def without_a_tray_the_window_stays(case):
    # GNOME's case: nothing hosts StatusNotifierItems. With no tray icon to
    # come back by, the minimise box must not hide the window; it only asks
    # the compositor (GNOME would minimise it to its overview and dock, sway
    # keeps it), and the program goes on.
    window = case.start(port_file=b"1", tray=False)
    check(not case.desktop.tray_host_ready(), "something hosts a tray on the session bus")
    window.wait_status(STARTED_TEXT_WIDTH, "port 1 started")
    click_minimise_box(case, window)
    deadline = time.monotonic() + STAY_WATCH_S
    while time.monotonic() < deadline:
        check(window.view() is not None, "the minimise box hid the window with no tray to "
              "bring it back")
        time.sleep(0.1)
    check(case.program.process.running(), "the program ended")
    # sway's own title bar again, so that the fields are where they were.
    case.desktop.swaymsg("[pid=%d] border normal" % case.program.process.pid)
    wait_for(lambda: (window.view() or {}).get("window_rect", {}).get("height") == 432,
             "sway's own title bar back")
    window.activate()
    case.desktop.key("z")
    data, _ = case.sim.wait_received(1, "the frame of Z")
    check(data == hex_bytes(HELD_OPEN), "Z sent %s, expected %s" % (show_bytes(data), HELD_OPEN))
    window.wait_reply_shown("Z after the minimise box")
    case.desktop.key("Escape")
    expect_exit(case, b"1")


def held_key_sends_one_frame(case):
    # Qt repeats a held key itself on Wayland, by the compositor's repeat
    # settings: the repeats must not reach the buttons as releases.
    window = case.start(port_file=b"1")
    window.activate()
    holding = case.desktop.hold_key("z", HOLD_S)
    try:
        # What Qt hears from the compositor about the held key's keyboard.
        wait_for(lambda: case.desktop.keyboard_repeat() == (REPEAT_RATE, REPEAT_DELAY_MS),
                 "the held key's keyboard to repeat after %d ms, %d a second"
                 % (REPEAT_DELAY_MS, REPEAT_RATE))
        time.sleep(HOLD_S / 2)  # well into the repeats
        during = case.sim.received()
    finally:
        _, err = holding.communicate(timeout=HOLD_S + STEP_TIMEOUT_S)
    check(holding.returncode == 0, "wtype failed: %s" % err.decode("utf-8", "replace"))
    check(not during, "frames while Z was held: %s" % [show_bytes(f) for f in during])
    data, _ = case.sim.wait_received(1, "the frame of the released Z")
    check(data == hex_bytes(HELD_OPEN), "Z sent %s, expected %s" % (show_bytes(data), HELD_OPEN))
    # X after it: once its frame is on the bus, everything Z caused is too.
    case.desktop.key("x")
    case.sim.wait_received(2, "the frame of X")
    received = case.sim.received()
    check(received == [hex_bytes(HELD_OPEN), hex_bytes(HELD_STOP)],
          "frames: %s, expected Open once then Stop" % [show_bytes(f) for f in received])


def exit_road(trigger, hidden):
    def run(case):
        window = case.start(port_file=b"3", ports="3")
        tray = TrayClicks(case)
        item = program_tray_item(case)
        window.click(PORT_UP_BUTTON)
        window.wait_status(FAILED_TEXT_WIDTH, "port 4 failed to start")
        if hidden:
            tray.click()
            wait_hidden(case, "a left click on the tray icon")
        if trigger == "Escape":
            window.activate()
            case.desktop.key("Escape")
        elif trigger == "SIGTERM":
            case.program.process.proc.send_signal(signal.SIGTERM)
        else:
            choose_from_tray_menu(case, tray, trigger)
        expect_exit(case, b"4")
        wait_for(lambda: item not in case.desktop.tray_items(),
                 "the tray item to leave swaybar after " + trigger)
    run.__name__ = "exit_by_%s_%s" % ({"退出程序": "exit_program_item", "退出": "exit_item"}
                                      .get(trigger, trigger), "hidden" if hidden else "shown")
    return run


EXITS = [("Escape", False), ("退出程序", True), ("退出", False), ("SIGTERM", False),
         ("SIGTERM", True)]


if __name__ == "__main__":
    # The runner's own ignored signals are not passed on to the program.
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    run_cases([window_is_native_fixed_and_titled,
               every_letter_and_button_sends_and_the_reply_flashes,
               port_step_to_a_port_without_device,
               tray_icon_activate_and_menu,
               minimise_box_hides_into_the_tray,
               without_a_tray_the_window_stays,
               held_key_sends_one_frame]
              + [exit_road(t, h) for t, h in EXITS],
              case_class=WaylandCase, tools=TOOLS)
