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
import tempfile
import time

# A test may rewrite a behaviour file while the agent calls the tool (a card
# that gets busy, then idle): a file caught half written is read again for
# this long before the call fails.
PARTIAL_READ_SECONDS = 2.0

# nvidia-smi's units for the query fields the stand-in knows, as its CSV
# header names them ("memory.total [MiB]") and as values carry them unless
# "nounits" is asked for.
GPU_FIELD_UNITS = {
    "index": "", "name": "", "uuid": "", "pci.bus_id": "", "driver_version": "",
    "memory.total": "MiB", "memory.used": "MiB", "memory.free": "MiB",
    "utilization.gpu": "%", "utilization.memory": "%", "temperature.gpu": "",
}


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
    deadline = time.monotonic() + PARTIAL_READ_SECONDS
    while True:
        try:
            with open(path, encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return {}
        except ValueError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.02)


def write_behaviour(shim_dir, name, behaviour):
    """Replaces the tool's behaviour file in one rename, so that a call made
    meanwhile reads the old behaviour or the new one, never half of one."""
    os.makedirs(shim_dir, exist_ok=True)
    fd, scratch = tempfile.mkstemp(prefix="." + name + ".", dir=shim_dir)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(behaviour, f)
        os.replace(scratch, os.path.join(shim_dir, name + ".json"))
    except BaseException:
        os.unlink(scratch)
        raise


def _option(args, name):
    """The value of "--name=value" or "--name value", or None."""
    for i, arg in enumerate(args):
        if arg.startswith(name + "="):
            return arg[len(name) + 1:]
        if arg == name and i + 1 < len(args):
            return args[i + 1]
    return None


def gpu_query(cards, args):
    """(stdout, exit status) of nvidia-smi --query-gpu=FIELDS --format=csv[,
    noheader][,nounits] for the configured cards: each card an object keyed
    by the query's field names ("name", "memory.total", "memory.used",
    "utilization.gpu", ...). "index" defaults to the card's place and
    "memory.free" to total less used; a field the card leaves out reads
    "[N/A]", as nvidia-smi prints a value the driver does not give."""
    fields = [field.strip() for field in (_option(args, "--query-gpu") or "").split(",")]
    for field in fields:
        if field not in GPU_FIELD_UNITS:
            return f'Field "{field}" is not a valid field to query.\n\n', 2
    if not cards:
        return "No devices were found\n", 6
    options = {part.strip() for part in (_option(args, "--format") or "csv").split(",")}
    lines = []
    if "noheader" not in options:
        lines.append(", ".join(f"{field} [{GPU_FIELD_UNITS[field]}]"
                               if GPU_FIELD_UNITS[field] else field for field in fields))
    for index, card in enumerate(cards):
        known = dict(card)
        known.setdefault("index", index)
        if "memory.total" in known and "memory.used" in known:
            known.setdefault("memory.free", known["memory.total"] - known["memory.used"])
        values = []
        for field in fields:
            if field not in known:
                values.append("[N/A]")
                continue
            unit = GPU_FIELD_UNITS[field]
            values.append(f"{known[field]} {unit}" if unit and "nounits" not in options
                          else str(known[field]))
        lines.append(", ".join(values))
    # What the real tool writes on Windows: CR LF line ends.
    return "".join(line + "\r\n" for line in lines), 0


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
    stdout, status = behaviour.get("stdout", ""), 0
    if "gpus" in behaviour and _option(args, "--query-gpu") is not None:
        stdout, status = gpu_query(behaviour["gpus"], args)
    write(sys.stdout, stdout)
    write(sys.stderr, behaviour.get("stderr", ""))
    return int(behaviour.get("exit", status))


def main():
    name = os.path.basename(sys.argv[0])
    return run(name, sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
