#!/usr/bin/env python3
"""The tray icon: there from the start, a left click hides and shows the
window, minimising hides it with no task-bar entry, and the right button's
menu works while the window is hidden. The same through a StatusNotifierItem
panel over D-Bus; and on a desktop with no tray at all, minimising leaves the
window on the task bar. A tray that comes later takes the icon; a panel that
goes gives a hidden window back to the task bar."""

import re
import time

from e2e_support import (FRAME_HEIGHT, FRAME_WIDTH, NO_TRAY, SCREEN_WIDTH, SNI_TRAY, TrayHand,
                         check, expect_exit, run_cases, show_bytes, wait_for, wait_hidden)

MENU_ITEMS = 4  # 退出程序, 显示窗口, 窗口最小化, 退出
MENU_OFFSET = 5  # px: the menu's top right corner is this far left of and above the pointer
TOGGLES = 3
TRAY_TOOLTIP = "电机增量控制程序"
# Where a top panel's StatusNotifierItem icon would be clicked.
SNI_CLICK_POINT = (SCREEN_WIDTH - 40, 12)


def designed_icon_argb():
    """The icon's 16 x 16 image as a StatusNotifierItem carries it (ARGB32,
    byte by byte): two green triangles whose rows 4..14, counted from 1, are
    1, 2, 3, 4, 5, 6, 5, 4, 3, 2, 1 pixels wide from columns 2 and 10."""
    clear, green = bytes(4), bytes([0xFF, 0x00, 0xFF, 0x00])
    rows = [[clear] * 16 for _ in range(16)]
    for i, width in enumerate((1, 2, 3, 4, 5, 6, 5, 4, 3, 2, 1)):
        for start in (2, 10):
            for x in range(start - 1, start - 1 + width):
                rows[3 + i][x] = green
    return b"".join(b"".join(row) for row in rows)


class SniHand:
    """Clicks on the icon in a StatusNotifierItem panel: the panel is clicked
    where the pointer is and asks the item over D-Bus, Activate for the left
    button, ContextMenu for the right one."""

    METHODS = {1: "activate", 2: "secondary", 3: "context"}

    def __init__(self, case):
        self.case = case

    def click(self, button=1):
        x, y = SNI_CLICK_POINT
        self.case.desktop.xdotool("mousemove", str(x), str(y))
        self.case.desktop.sni.call(self.METHODS[button], x, y)


def wait_shown(case, what):
    desktop, window = case.desktop, case.window

    def shown():
        state = desktop.xprop(window.id, "WM_STATE")
        return (window.map_state() == "IsViewable" and window.id in desktop.client_list()
                and re.search(r"window state: Normal", state))

    wait_for(shown, "the window to be shown in the normal state after " + what)
    # openbox may still be growing the frame back from the icon.
    wait_for(lambda: (window.frame() or (0, 0, 0, 0))[2:] == (FRAME_WIDTH, FRAME_HEIGHT),
             "the frame to be %dx%d again after %s" % (FRAME_WIDTH, FRAME_HEIGHT, what))


def check_stays_shown(case, what):
    """The shown window takes a key: its frame on the bus means the program
    handled an event after the showing, and the window must still be there."""
    window, sim = case.window, case.sim
    window.activate()
    sent = len(sim.received())
    case.desktop.key("z")
    data, _ = sim.wait_received(sent + 1, "Z on the window shown by " + what)
    check(data[3] == 0x11 and sum(data[:6]) & 0xFF == data[6],
          "Z sent %s, expected an Open frame" % show_bytes(data))
    check(window.map_state() == "IsViewable" and window.id in case.desktop.client_list(),
          "the window hid itself again after " + what)


def open_tray_menu(case, hand, known):
    """Right-clicks the icon; returns the new popup's geometry."""
    hand.click(button=3)
    return wait_popup(case, known, "the tray menu to open")


def wait_popup(case, known, what):
    """The geometry of a popup menu of the program that is not in known."""
    desktop = case.desktop

    def popup():
        out = desktop.run("xdotool", "search", "--onlyvisible", "--class", "motor485",
                          check_status=False)
        for wid in (int(v) for v in out.split()):
            if wid in known:
                continue
            info = desktop.xwininfo(wid)
            if "Override Redirect State: yes" in info and "IsViewable" in info:
                return desktop.geometry(wid)
        return None

    return wait_for(popup, what)


def menu_item_point(menu, position):
    """The centre of the menu's item at a position counted from 1."""
    x, y, w, h = menu
    return x + w // 2, y + (h * (2 * position - 1)) // (2 * MENU_ITEMS)


def left_click_toggles_and_minimise_hides(case):
    window = case.start(port_file=b"1")
    desktop = case.desktop
    hand = TrayHand(case)
    case.save_screenshot("tray.png", desktop.tray_panel())

    for n in range(1, TOGGLES + 1):
        hand.click()
        wait_hidden(case, "left click %d on the icon" % (2 * n - 1))
        hand.click()
        wait_shown(case, "left click %d on the icon" % (2 * n))
        check_stays_shown(case, "left click %d on the icon" % (2 * n))

    desktop.xdotool("windowminimize", str(window.id))
    wait_hidden(case, "the minimise box")
    hand.click()
    wait_shown(case, "a left click on the icon of the minimised window")
    check_stays_shown(case, "a left click on the icon of the minimised window")

    window.activate()
    desktop.key("Escape")
    expect_exit(case, b"1")


def tray_menu_shows_and_ends_a_hidden_window(case):
    window = case.start(port_file=b"3")
    desktop = case.desktop
    hand = TrayHand(case)
    hand.click()
    wait_hidden(case, "a left click on the icon")

    known = {window.id}
    menu = open_tray_menu(case, hand, known)
    pointer = desktop.pointer()
    case.save_screenshot("tray_menu.png", menu)
    right, top = menu[0] + menu[2] - 1, menu[1]
    check((right, top) == (pointer[0] - MENU_OFFSET, pointer[1] - MENU_OFFSET),
          "menu %s: top right corner at %s, pointer at %s" % (menu, (right, top), pointer))
    check(window.map_state() == "IsUnMapped", "opening the menu showed the window")

    desktop.click(*menu_item_point(menu, 3))  # 窗口最小化 on a hidden window: nothing changes
    time.sleep(0.5)  # a window that wrongly came back would be mapped by now
    check(window.map_state() == "IsUnMapped", "窗口最小化 showed the hidden window")

    menu = open_tray_menu(case, hand, known)
    desktop.click(*menu_item_point(menu, 2))  # 显示窗口
    wait_shown(case, "显示窗口 from the tray menu")
    check_stays_shown(case, "显示窗口 from the tray menu")

    hand.click()
    wait_hidden(case, "a left click on the icon")
    menu = open_tray_menu(case, hand, known)
    desktop.click(*menu_item_point(menu, 4))  # 退出
    expect_exit(case, b"3")


def check_menu_at_pointer(case, menu):
    pointer = case.desktop.pointer()
    right, top = menu[0] + menu[2] - 1, menu[1]
    check((right, top) == (pointer[0] - MENU_OFFSET, pointer[1] - MENU_OFFSET),
          "menu %s: top right corner at %s, pointer at %s" % (menu, (right, top), pointer))


def status_notifier_item(case):
    window = case.start(port_file=b"2", tray=SNI_TRAY)
    desktop, host = case.desktop, case.desktop.sni
    service = host.wait_line("registered ", "the tray icon to register with the watcher").split()[1]
    tip = host.wait_line("tooltip ", "the tray icon's tooltip")
    check(tip == "tooltip " + TRAY_TOOLTIP, "the tray icon's tooltip: %r" % tip)
    images = [line.split()[1:] for line in host.log() if line.startswith("icon ")]
    designed = designed_icon_argb().hex()
    check(["16x16", designed] in images,
          "no 16x16 image of the designed icon among: %s"
          % ", ".join(size for size, _ in images))

    hand = SniHand(case)
    for n in range(1, 3):
        hand.click()
        wait_hidden(case, "Activate %d" % (2 * n - 1))
        hand.click()
        wait_shown(case, "Activate %d" % (2 * n))
        check_stays_shown(case, "Activate %d" % (2 * n))
    desktop.xdotool("windowminimize", str(window.id))
    wait_hidden(case, "the minimise box")
    hand.click()
    wait_shown(case, "Activate on the minimised window")

    known = {window.id}
    menu = open_tray_menu(case, hand, known)
    check_menu_at_pointer(case, menu)
    check(window.map_state() == "IsViewable", "opening the menu hid the window")
    desktop.click(*menu_item_point(menu, 3))  # 窗口最小化
    wait_hidden(case, "窗口最小化 from the tray menu")
    menu = open_tray_menu(case, hand, known)
    check_menu_at_pointer(case, menu)
    desktop.click(*menu_item_point(menu, 2))  # 显示窗口
    wait_shown(case, "显示窗口 from the tray menu")
    check_stays_shown(case, "显示窗口 from the tray menu")

    menu = open_tray_menu(case, hand, known)
    desktop.click(*menu_item_point(menu, 1))  # 退出程序
    expect_exit(case, b"2")
    host.wait_line("unregistered " + service, "the tray icon to leave the panel")


def wait_on_task_bar(case, what):
    """Minimised, not withdrawn: iconic to the window manager and still in
    its client list, so a task bar shows it; and it stays so."""
    desktop, window = case.desktop, case.window

    def iconic():
        state = desktop.xprop(window.id, "WM_STATE", "_NET_WM_STATE")
        return (window.id in desktop.client_list() and "window state: Iconic" in state
                and "_NET_WM_STATE_HIDDEN" in state)

    wait_for(iconic, "the window to be minimised on the task bar after " + what)
    time.sleep(0.5)  # a window wrongly hidden after its minimising is withdrawn by now
    check(iconic(), "the window left the task bar after " + what)


def restore_from_task_bar(case, what):
    """A click on the task-bar entry: the window manager is asked to activate it."""
    case.desktop.xdotool("windowactivate", str(case.window.id))
    wait_shown(case, what)
    check_stays_shown(case, what)


def no_tray_keeps_the_window_on_the_task_bar(case):
    window = case.start(port_file=b"5", tray=NO_TRAY)
    desktop = case.desktop

    desktop.xdotool("windowminimize", str(window.id))
    wait_on_task_bar(case, "the minimise box")
    restore_from_task_bar(case, "a click on the task-bar entry")

    # 窗口最小化 from the window's own menu bar.
    x, y, _, _ = window.geometry()
    desktop.click(x + 30, y + window.central_top // 2)
    menu = wait_popup(case, {window.id}, "the menu bar's menu to open")
    desktop.click(*menu_item_point(menu, 3))
    wait_on_task_bar(case, "窗口最小化")
    restore_from_task_bar(case, "a click on the task-bar entry")

    window.activate()
    desktop.key("Escape")
    expect_exit(case, b"5")


def tray_that_comes_later_takes_the_icon(case):
    window = case.start(port_file=b"4", tray=NO_TRAY)
    case.desktop.start_trayer()
    hand = TrayHand(case)
    hand.click()
    wait_hidden(case, "a left click on the icon in the late tray")
    hand.click()
    wait_shown(case, "a second left click on the icon")
    window.activate()
    case.desktop.key("Escape")
    expect_exit(case, b"4")


def panel_that_goes_gives_the_window_back(case):
    window = case.start(port_file=b"8", tray=SNI_TRAY)
    case.desktop.sni.wait_line("registered ", "the tray icon to register with the watcher")
    SniHand(case).click()
    wait_hidden(case, "Activate")
    case.desktop.sni.stop()
    wait_on_task_bar(case, "the panel went")
    restore_from_task_bar(case, "a click on the task-bar entry")
    window.activate()
    case.desktop.key("Escape")
    expect_exit(case, b"8")


if __name__ == "__main__":
    run_cases([left_click_toggles_and_minimise_hides, tray_menu_shows_and_ends_a_hidden_window,
               status_notifier_item, no_tray_keeps_the_window_on_the_task_bar,
               tray_that_comes_later_takes_the_icon, panel_that_goes_gives_the_window_back])
