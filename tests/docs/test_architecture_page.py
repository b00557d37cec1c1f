#!/usr/bin/env python3
"""Keeps docs/ARCHITECTURE.md true: every file or folder it names in backticks
exists, every function a table row or an "`f` in `file`" phrase places in a
file is found there, and each folder's "may include" cell names exactly what
its CMakeLists.txt links. It first shows on copies of the page that a gone
file, a moved function and a link the page leaves out are caught.

    test_architecture_page.py SOURCE_DIR
"""
import os
import re
import sys

PAGE = os.path.join("docs", "ARCHITECTURE.md")
TICKED = re.compile(r"`([^`]+)`")
# A path: a folder ("ui/") or a file with an extension ("ui/main_window.cpp").
PATH = re.compile(r"^[\w.-]+(/[\w.-]+)*(/|\.\w+)$")
NAME = re.compile(r"^[A-Za-z_]\w*(::[A-Za-z_]\w*)?$")
IN_FILE = re.compile(r"`([A-Za-z_][\w:]*)`\s+in\s+`([^`]+)`")


def paths_named(text):
    return sorted({t for t in TICKED.findall(text) if "/" in t and PATH.match(t)})


def placements(text):
    """(name, file) pairs: from table rows whose cells hold names and files,
    and from phrases "`name` in `file`"."""
    pairs = set()
    for line in text.splitlines():
        if not line.startswith("|"):
            continue
        cells = [c.strip() for c in line.strip("|").split("|")]
        files = [t for c in cells for t in TICKED.findall(c) if PATH.match(t) and not t.endswith("/")]
        names = [t for c in cells for t in TICKED.findall(c) if NAME.match(t)]
        # Rows of the two roads: functions in one cell, their file in another.
        if len(cells) == 3 and files and names and not cells[0].startswith("`"):
            pairs.update((n, f) for n in names for f in files)
    pairs.update(IN_FILE.findall(text))
    return sorted(p for p in pairs if PATH.match(p[1]))


def defines(source, name):
    """Whether the file's text holds the function or type `name` (A::b or b)."""
    if "::" in name:
        owner, member = name.split("::")
        if re.search(r"\b%s::%s\s*\(" % (owner, member), source):
            return True
        return bool(re.search(r"\b(class|struct)\s+%s\b" % owner, source)
                    and re.search(r"\b%s\s*\(" % member, source))
    return bool(re.search(r"\b%s\s*\(" % name, source)
                or re.search(r"\b(class|struct)\s+%s\b" % name, source))


LINKS = re.compile(r"target_link_libraries\(\s*\S+\s+([^)]*)\)")
# Our libraries by the folder that builds them; what a folder's own programs
# link of that folder is no inclusion.
LIBRARY_FOLDER = {"protocol": "protocol/", "serial": "serial/", "ui": "ui/", "app": "app/",
                  "ctlcore": "ctl/", "simcore": "sim/", "posix": "posix/", "uilogic": "ui/logic/",
                  "netlines": "netlines/", "bus": "bus/", "gatewaycore": "gateway/",
                  "mqtt": "mqtt/"}
EXTERNAL_NAMES = {"PkgConfig::XCB_XKB": "xcb-xkb", "PkgConfig::MOSQUITTO": "libmosquitto"}
FOLDER_ROW = re.compile(r"^\|\s*`([\w/]+/)`\s*\|[^|]*\|([^|]*)\|\s*$")


def linked(root, folder):
    """What the folder's CMakeLists.txt links, named as the page names it."""
    with open(os.path.join(root, folder, "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    names = set()
    for group in LINKS.findall(text):
        for word in group.split():
            if word in ("PUBLIC", "PRIVATE", "INTERFACE"):
                continue
            name = LIBRARY_FOLDER.get(word, EXTERNAL_NAMES.get(word, word))
            if name != folder:
                names.add(name)
    return names


def may_include(text):
    """{folder: the names in its "may include" cell}, from the folder table."""
    cells = {}
    for line in text.splitlines():
        row = FOLDER_ROW.match(line)
        if row:
            cell = row.group(2)
            names = set(TICKED.findall(cell))
            names.update(n for n in EXTERNAL_NAMES.values() if n in cell)
            cells[row.group(1)] = names
    return cells


def problems(root, text):
    found = []
    for folder, named in sorted(may_include(text).items()):
        links = linked(root, folder)
        for name in sorted(links - named):
            found.append("%s links %s, which its \"may include\" leaves out" % (folder, name))
        for name in sorted(named - links):
            found.append("%s may include %s, which it does not link" % (folder, name))
    for path in paths_named(text):
        if not os.path.exists(os.path.join(root, path)):
            found.append("names %s, which is not there" % path)
    for name, path in placements(text):
        full = os.path.join(root, path)
        if not os.path.isfile(full):
            continue  # reported above
        with open(full, encoding="utf-8") as f:
            if not defines(f.read(), name):
                found.append("places %s in %s, which does not hold it" % (name, path))
    return found


def self_test(root, text):
    """The check must fail on a page that names a gone file or misplaces a function."""
    gone = text + "\n| gone | `ui/no_such_file.cpp` |\n"
    moved = text + "\nThe tick is `MainWindow::onFlashTick` in `protocol/number_text.cpp`.\n"
    narrow = text.replace("| `serial/`, `mqtt/`, `Qt6::Network` |", "| `serial/`, `mqtt/` |", 1)
    ok = True
    for label, page in (("a gone file", gone), ("a moved function", moved),
                        ("a link left out", narrow)):
        if not problems(root, page):
            print("self-test: %s went unnoticed" % label)
            ok = False
    if len(may_include(text)) < 6:
        print("self-test: the folder table names %d folders" % len(may_include(text)))
        ok = False
    if len(paths_named(text)) < 20 or len(placements(text)) < 15:
        print("self-test: the page names too little to check (%d paths, %d placements)"
              % (len(paths_named(text)), len(placements(text))))
        ok = False
    return ok


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), "..", ".."))
    with open(os.path.join(root, PAGE), encoding="utf-8") as f:
        text = f.read()
    found = problems(root, text)
    for line in found:
        print("%s: %s" % (PAGE, line))
    if not self_test(root, text):
        return 1
    if found:
        return 1
    print("%s: %d paths and %d placements hold" % (PAGE, len(paths_named(text)), len(placements(text))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
