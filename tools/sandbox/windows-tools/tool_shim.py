#!/usr/bin/env python3
"""Scriptable stand-in for the Windows command-line tools the agent runs.

The tool name is the basename of argv[0], so one implementation serves
icacls.exe, tasklist.exe, explorer.exe and the rest through small entry
scripts.  Everything is driven by files in $TARVO_SHIM_DIR; without that
variable a tool succeeds silently, so stray calls in unrelated tests do no
harm.
"""

import fcntl
import json
import os
import subprocess
import sys
import time


def record_call(shim_dir, name, args):
    line = json.dumps({"tool": name, "args": args, "time": time.time()})
    # One write on an O_APPEND descriptor keeps concurrent calls' lines whole.
    fd = os.open(os.path.join(shim_dir, "calls.jsonl"),
                 os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, (line + "\n").encode("utf-8"))
    finally:
        os.close(fd)


def load_behaviour(shim_dir, name):
    path = os.path.join(shim_dir, name + ".json")
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def next_call_number(shim_dir, name, counter=".count"):
    """1-based number of this call, counted across processes."""
    path = os.path.join(shim_dir, name + counter)
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        raw = os.read(fd, 64).decode("ascii", "replace").strip()
        number = (int(raw) if raw.isdigit() else 0) + 1
        os.lseek(fd, 0, os.SEEK_SET)
        os.ftruncate(fd, 0)
        os.write(fd, b"%d\n" % number)
        return number
    finally:
        os.close(fd)


def write(stream, text):
    if text:
        stream.buffer.write(text.encode("utf-8"))
        stream.flush()


def run(name, args):
    shim_dir = os.environ.get("TARVO_SHIM_DIR")
    if not shim_dir:
        return 0
    os.makedirs(shim_dir, exist_ok=True)
    # Record before doing anything slow, so a call the runner kills still shows.
    record_call(shim_dir, name, args)
    behaviour = load_behaviour(shim_dir, name)
    number = next_call_number(shim_dir, name)

    sequence = behaviour.get("sequence")
    if sequence:
        behaviour = dict(behaviour)
        behaviour.update(sequence[min(number, len(sequence)) - 1])

    failing = number <= int(behaviour.get("fail_times", 0))
    matching = behaviour.get("fail_matching")
    if matching and all(arg in args for arg in matching.get("args", [])):
        # Only the calls with these arguments count, so one step of many
        # that use the same tool can be made to fail.
        seen = next_call_number(shim_dir, name, ".matched")
        failing = failing or seen > int(matching.get("after", 0))

    sleep = float(behaviour.get("sleep", 0))
    sleeper = behaviour.get("spawn_sleeper", False)
    if sleeper and sleep > 0:
        # The grandchild shares our stdout/stderr: a runner that waits for
        # end-of-output instead of killing the process group hangs here.
        child = subprocess.Popen(["sleep", repr(sleep)])
        if sleeper != "background":
            child.wait()
        else:
            child.returncode = 0  # left running on purpose
    elif sleep > 0:
        time.sleep(sleep)

    if failing:
        write(sys.stdout, behaviour.get("fail_output", ""))
        return int(behaviour.get("fail_exit", 1))
    write(sys.stdout, behaviour.get("stdout", ""))
    write(sys.stderr, behaviour.get("stderr", ""))
    return int(behaviour.get("exit", 0))


def main():
    name = os.path.basename(sys.argv[0])
    return run(name, sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
