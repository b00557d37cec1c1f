#!/usr/bin/python3
"""pyserial's RFC 2217 server (serial.rfc2217.PortManager, from Debian's
python3-serial) in front of one device, as a second serial server beside
ser2net: listens on 127.0.0.1, prints its port, serves one client at a time
and opens the device for each, set for another line (19200 8N2, RTS/CTS):
only the client's RFC 2217 settings make it 9600 8N1. (Not another parity or
data size: Linux 6.18 refuses both to a pseudo-terminal.)

usage: pyserial_rfc2217_server.py DEVICE"""

import socket
import sys
import threading

import serial
import serial.rfc2217


class Terminal(serial.Serial):
    """A pseudo-terminal has no modem lines: they read low, and RTS and DTR
    are set on nothing (pyserial's ioctl would fail and end the server)."""

    cts = dsr = ri = cd = property(lambda self: False)

    def _update_rts_state(self):
        pass

    def _update_dtr_state(self):
        pass


class Client:
    def __init__(self, connection, device):
        self.connection = connection
        self.lock = threading.Lock()
        self.port = Terminal(device, baudrate=19200, stopbits=serial.STOPBITS_TWO,
                             rtscts=True, timeout=0.05)
        self.manager = serial.rfc2217.PortManager(self.port, self)
        self.alive = True

    def write(self, data):
        """What PortManager says and what the device sends, one at a time."""
        with self.lock:
            self.connection.sendall(data)

    def to_network(self):
        try:
            while self.alive:
                data = self.port.read(self.port.in_waiting or 1)
                if data:
                    self.write(b"".join(self.manager.escape(data)))
        except OSError:  # the client has gone
            pass

    def serve(self):
        reader = threading.Thread(target=self.to_network, daemon=True)
        reader.start()
        try:
            while True:
                data = self.connection.recv(1024)
                if not data:
                    break
                self.port.write(b"".join(self.manager.filter(data)))
        except OSError:
            pass
        self.alive = False
        reader.join()
        self.port.close()
        self.connection.close()


def main():
    device = sys.argv[1]
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)
    while True:
        connection, _ = listener.accept()
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        Client(connection, device).serve()


if __name__ == "__main__":
    main()
