#!/usr/bin/env python3
"""A motor's reply changes what the next command sends: its value becomes
the count byte, its address the target address."""

from e2e_support import check, hex_bytes, run_cases, show_bytes


def send(case, key, number, expected):
    case.desktop.key(key)
    data, note = case.sim.wait_received(number, "the frame of key " + key)
    check(data == hex_bytes(expected), "key %s sent %s, expected %s (%s)"
          % (key, show_bytes(data), expected, note))
    return note


def reply_value_becomes_the_count_byte(case):
    window = case.start(port_file=b"1")
    window.activate()

    send(case, "z", 1, "03 02 01 11 01 02 1A")  # Open 2: position 2
    window.wait_reply_shown("Open")
    send(case, "f", 2, "03 02 01 1E 01 02 27")  # FullSpeedOpen: position 255
    reply, _ = case.sim.wait_sent(2, "the reply to FullSpeedOpen")
    check(reply == hex_bytes("03 02 01 1E FF 23"), "reply %s" % show_bytes(reply))
    window.wait_reply_shown("FullSpeedOpen")
    send(case, "z", 3, "03 02 01 11 01 FF 17")  # the count byte is the reply's 255


def broadcast_reply_sets_the_target_address(case):
    window = case.start(port_file=b"1", motors=["0A0B0C"])
    window.activate()

    # The design's address 010203 has no motor here: nobody answers.
    note = send(case, "z", 1, "03 02 01 11 01 02 1A")
    check("no such motor" in note, "unexpected answer: %s" % note)
    send(case, "a", 2, "00 00 00 20 01 02 23")  # ReadAddress to everyone
    reply, _ = case.sim.wait_sent(1, "the reply to the broadcast")
    check(reply == hex_bytes("0C 0B 0A 20 00 41"), "reply %s" % show_bytes(reply))
    window.wait_reply_shown("ReadAddress")
    # Now to the motor that answered, with its position 0 as the count.
    send(case, "z", 3, "0C 0B 0A 11 01 00 33")
    reply, _ = case.sim.wait_sent(2, "the reply to Open")
    check(reply == hex_bytes("0C 0B 0A 11 00 32"), "reply %s" % show_bytes(reply))


if __name__ == "__main__":
    run_cases([reply_value_becomes_the_count_byte, broadcast_reply_sets_the_target_address])
