#!/usr/bin/python3
"""The interactive far end at a terminal (a pty).
  test_interactive.py modemsim MODEMSIM
    quor-modemsim --interactive, with pyserial as the door: the person at the far end sees the
    door's text, and the hang-up, the ringing of the call-back and its connection each on a
    line of their own; no log line reaches that screen; what they type reaches the door.
  test_interactive.py demo QUOR_DEMO QUOR EXAMPLES
    the demo with you as the caller: its instructions come back after the menu clears the
    screen and when the call-back rings, and the whole verification goes through."""
import os
import re
import select
import subprocess
import sys
import time

import serial

master, slave = os.openpty()
if sys.argv[1] == "demo":
    command = [sys.argv[2], "--interactive", "--quor", sys.argv[3], "--examples", sys.argv[4]]
else:
    command = [sys.argv[2], "--listen", "127.0.0.1:0", "--interactive"]
proc = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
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


def far_end_at_modemsim():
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
    os.write(master, b"\x1d")  # Ctrl-] quits


def caller_in_demo():
    """Plays the caller and the person who answers, as the demo's instructions say."""
    check(read_until(rb"\x1b\[2J\x1b\[H\[demo: you are the caller[^]]*\]\r+\n"),
          "the instructions are not back at the top after the menu cleared the screen")
    for prompt, answer in ((rb"Your choice", b"1"), (rb"Long Distance", b"n"),
                           (rb"Enter phone number", b"5550188"), (rb"correct\?", b"y")):
        check(read_until(prompt, 30), "no prompt " + prompt.decode())
        time.sleep(0.3)
        os.write(master, answer)
    check(read_until(rb"\n\[your phone rings[^]]*\]\r+\n\[demo: when your phone rings[^]]*\]\r+\n", 60),
          "the instructions for the call-back did not come when it rang")
    check(read_until(rb"BBS\? ", 30), "no question on the call-back")
    time.sleep(2.5)  # the door empties its input once the question is out
    os.write(master, b"Y")
    check(read_until(rb"quor exit status: 0", 60), "the demo did not end with the door's status 0")
    check(read_until(rb"Successfully Validated", 5), "no validation in the demo's activity.log")


try:
    if sys.argv[1] == "demo":
        caller_in_demo()
    else:
        far_end_at_modemsim()
finally:
    try:
        rc = proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        rc = proc.wait()
    check(rc == 0, "%s ended with %d" % (sys.argv[1], rc))

if failures:
    print("--- the far end's screen:\n" + screen.decode("latin-1"))
    sys.exit(1)
print("%s: events and instructions on lines of their own, no log on the screen" % sys.argv[1])
