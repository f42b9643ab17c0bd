#!/usr/bin/python3
# tty-session.py COMMAND...: runs COMMAND (a `docker run -it ...`) on a pty as a user at a terminal
# would, and drives the shell it shows: a command interrupted with Ctrl-C, one stopped with Ctrl-Z
# and brought back with fg, then a last command. Prints "ctrl-c MS" (from the keystroke to the
# shell's next prompt), "jobs ok" or "jobs FAIL ...", "alive ok" or "alive FAIL ..."; exits 0
# when each went right, 1 otherwise. Every wait is bounded.
import os, pty, select, sys, time

pid, fd = pty.fork()
if pid == 0:
    os.execvp(sys.argv[1], sys.argv[1:])

seen = b""


def read_until(needle, limit, after=0):
    global seen
    end = time.monotonic() + limit
    while needle not in seen[after:]:
        left = end - time.monotonic()
        if left <= 0:
            return False
        r, _, _ = select.select([fd], [], [], left)
        if not r:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            return False
        if not chunk:
            return False
        seen += chunk
    return True


def send(text):
    os.write(fd, text)


ok = True
# The prompt of the shell entry.
PROMPT = b"tty-ready# "
if not read_until(PROMPT, 30):
    print("no prompt: %r" % seen[-300:])
    sys.exit(1)

send(b"sleep 30\n")
time.sleep(0.5)
mark = len(seen)
start = time.monotonic()
send(b"\x03")
if read_until(PROMPT, 10, mark):
    print("ctrl-c %d ms" % ((time.monotonic() - start) * 1000))
else:
    print("ctrl-c FAIL: %r" % seen[-300:])
    ok = False

mark = len(seen)
send(b"sleep 31\n")
time.sleep(0.5)
send(b"\x1a")
time.sleep(0.5)
send(b"jobs; fg\n")
time.sleep(0.5)
send(b"\x03")
time.sleep(0.5)
send(b"echo job-$((40+2))\n")
if read_until(b"job-42", 10, mark) and b"Stopped" in seen[mark:] and b"no job control" not in seen:
    print("jobs ok")
else:
    print("jobs FAIL: %r" % seen[mark:][-400:])
    ok = False

mark = len(seen)
send(b"echo alive-$((6*7))\n")
if read_until(b"alive-42", 10, mark):
    print("alive ok")
else:
    print("alive FAIL: %r" % seen[mark:][-300:])
    ok = False
sys.stdout.flush()
os.write(2, seen.replace(b"\r", b""))
sys.exit(0 if ok else 1)
