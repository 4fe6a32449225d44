#!/usr/bin/python3
"""quor-modemsim --interactive at a terminal (a pty), with pyserial as the door: the person at
the far end sees the door's text, and the hang-up, the ringing of the call-back and its
connection each on a line of their own; no log line reaches that screen; what they type
reaches the door.   test_interactive.py MODEMSIM"""
import os
import re
import select
import subprocess
import sys
import time

import serial

modemsim = sys.argv[1]
master, slave = os.openpty()
proc = subprocess.Popen([modemsim, "--listen", "127.0.0.1:0", "--interactive"],
                        stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
os.close(slave)
screen = b""


def read_until(pattern, timeout=10.0):
    """Reads the far end's screen until the regex matches what came since `start`."""
    global screen
    deadline = time.monotonic() + timeout
    while not re.search(pattern, screen):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([master], [], [], left)
        if ready:
            try:
                screen += os.read(master, 4096)
            except OSError:
                return False
    return True


failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


try:
    check(read_until(rb"serving (rfc2217://127\.0\.0\.1:\d+)"), "the simulator did not start")
    url = re.search(rb"serving (rfc2217://127\.0\.0\.1:\d+)", screen).group(1).decode()
    door = serial.serial_for_url(url, baudrate=2400, timeout=0.2)
    start = len(screen)

    door.write(b"Enter phone number: ")
    check(read_until(rb"Enter phone number: "), "the door's text did not reach the far end")
    door.dtr = False  # the door hangs up to call back
    check(read_until(rb"number: \r+\n\[the line is hung up \(DTR dropped\)\]\r+\n"),
          "the hang-up is not on a line of its own")
    door.dtr = True
    door.write(b"ATDT5550188\r")
    check(read_until(rb"\n\[your phone rings: the modem dials 5550188\]\r+\n"),
          "the ringing is not on a line of its own")
    check(read_until(rb"\n\[the call is connected \(2400[^]]*\)\]\r+\n"),
          "the connection is not on a line of its own")
    door.write(b"Did you call? ")
    check(read_until(rb"\]\r+\nDid you call\? "), "the door's question did not follow")
    os.write(master, b"Y")
    got = b""
    deadline = time.monotonic() + 5
    while b"Y" not in got and time.monotonic() < deadline:
        got += door.read(16)
    check(b"Y" in got, "the far end's answer did not reach the door")
    shown = screen[start:].decode("latin-1")
    for log_word in ("command ", "result ", "settings ", "dtr ", "dcd ", "to-far-end", "from-dte"):
        check(log_word not in shown, "a log line reached the far end's screen: " + repr(log_word))
    door.close()
finally:
    os.write(master, b"\x1d")  # Ctrl-] quits
    try:
        rc = proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        rc = proc.wait()
    check(rc == 0, "quor-modemsim ended with %d" % rc)

if failures:
    print("--- the far end's screen:\n" + screen.decode("latin-1"))
    sys.exit(1)
print("interactive far end: events on lines of their own, no log on the screen")
