#!/usr/bin/env python3
"""Saves a picture of the running window, frame included, as
docs/screenshot.png: the program on a private Xvfb desktop with the
simulator answering on port 1, after one Open command and its reply.

    tests/e2e/screenshot.py [--program build/app/motor485]
                            [--sim build/sim/motor485-sim] [--output FILE]
"""

import argparse
import os
import sys

from e2e_support import Case, check, hex_bytes, missing_tools

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--program", default=os.path.join(ROOT, "build", "app", "motor485"))
    p.add_argument("--sim", default=os.path.join(ROOT, "build", "sim", "motor485-sim"))
    p.add_argument("--output", default=os.path.join(ROOT, "docs", "screenshot.png"))
    args = p.parse_args()
    missing = missing_tools()
    if missing:
        sys.exit("missing tools: %s (scripts/lib.sh installs them)" % ", ".join(missing))

    case = Case(argparse.Namespace(program=args.program, sim=args.sim, out=None), "screenshot")
    try:
        window = case.start(port_file=b"1")
        window.activate()
        case.desktop.key("z")
        data, _ = case.sim.wait_received(1, "the Open frame")
        check(data == hex_bytes("03 02 01 11 01 02 1A"), "unexpected frame")
        # After the green flash, so the fields show their lasting colours.
        window.wait_reply_shown("Open")
        os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
        case.desktop.screenshot(os.path.abspath(args.output), window.frame())
        print("saved", args.output)
    except Exception:
        print(case.diagnostics(), file=sys.stderr)
        raise
    finally:
        case.close()


if __name__ == "__main__":
    main()
