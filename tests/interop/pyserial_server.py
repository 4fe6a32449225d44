"""An RFC 2217 server built on pyserial's PortManager over a loop:// port, for interop tests.

Data written by the client comes back to it. The port's carrier follows its DTR, like a
null-modem cable. Prints "PORT n" once listening, then one line per change of settings or
lines: "SETTINGS baud bits parity stop", "DTR 0/1", "RTS 0/1". Ends when the client leaves.
"""
import select
import socket
import sys

import serial
import serial.rfc2217
from serial.urlhandler.protocol_loop import Serial as LoopSerial


class Line(LoopSerial):
    @property
    def cd(self):
        return self._dtr_state


class Conn:
    def __init__(self, sock):
        self.sock = sock

    def write(self, data):
        self.sock.sendall(data)


def main():
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(10)
    print("PORT", srv.getsockname()[1], flush=True)
    sock, _ = srv.accept()
    port = Line("loop://", timeout=0)
    pm = serial.rfc2217.PortManager(port, Conn(sock))
    last = None
    while True:
        r, _, _ = select.select([sock], [], [], 0.05)
        if r:
            data = sock.recv(4096)
            if not data:
                break
            for b in pm.filter(data):
                port.write(b)
        n = port.in_waiting
        if n:
            sock.sendall(b"".join(pm.escape(port.read(n))))
        pm.check_modem_lines()
        now = ("SETTINGS %d %d %s %s" % (port.baudrate, port.bytesize, port.parity, port.stopbits),
               "DTR %d" % port.dtr, "RTS %d" % port.rts)
        for i, text in enumerate(now):
            if last is None or last[i] != text:
                print(text, flush=True)
        last = now
    return 0


if __name__ == "__main__":
    sys.exit(main())
