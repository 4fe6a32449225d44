"""pyserial's own RFC 2217 client, driven step by step by an interop test.

Usage: pyserial_client.py URL. Reads a word per line on stdin and answers on stdout:
  open   -> "OPEN cd=<0|1>"      (2400 8N1, no handshake)
  send   -> "SENT"               (every byte value 0..255 once)
  recv   -> "GOT ok" or "GOT bad <hex>" (expects every byte value once)
  set    -> "SET"                (9600 7E2)
  dtr0   -> "CD 0" once the carrier has dropped, or "CD 1" after 3 s
"""
import sys
import time

import serial


def main():
    url = sys.argv[1]
    s = None
    for line in sys.stdin:
        cmd = line.strip()
        if cmd == "open":
            s = serial.serial_for_url(url, baudrate=2400, timeout=5)
            print("OPEN cd=%d" % s.cd, flush=True)
        elif cmd == "send":
            s.write(bytes(range(256)))
            s.flush()
            print("SENT", flush=True)
        elif cmd == "recv":
            got = s.read(256)
            print("GOT ok" if got == bytes(range(256)) else "GOT bad " + got.hex(), flush=True)
        elif cmd == "set":
            s.baudrate = 9600
            s.bytesize = 7
            s.parity = "E"
            s.stopbits = 2
            print("SET", flush=True)
        elif cmd == "dtr0":
            s.dtr = False
            deadline = time.time() + 3
            while s.cd and time.time() < deadline:
                time.sleep(0.05)
            print("CD %d" % s.cd, flush=True)
        elif cmd == "quit":
            break
    if s is not None:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
