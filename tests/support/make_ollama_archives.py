#!/usr/bin/env python3
"""Builds stand-ins of the Ollama release archive for the managed-runtime
tests: OUT PYTHON MODEL_SERVER.

Its "ollama.exe" is a shell script. Every start appends a line to
launches.log beside it (arguments, OLLAMA_HOST, OLLAMA_MODELS, process id),
then does what the file "mode" beside it says: "serve" runs the sandbox model
server on 127.0.0.1:11434, "exit N" waits a second and exits with N."""
import pathlib
import struct
import sys
import zipfile

SCRIPT = """#!/bin/sh
here=$(dirname "$0")
echo "$* host=$OLLAMA_HOST models=$OLLAMA_MODELS pid=$$" >> "$here/launches.log"
mode=$(cat "$here/mode" 2>/dev/null || echo "exit 0")
case "$mode" in
  serve) exec "{python}" "{server}" --port 11434 ;;
  exit*) sleep 1; exit ${{mode#exit }} ;;
esac
"""


def write(path, entries):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = mode << 16
            if name.endswith("/"):
                info.external_attr |= 0x10
            archive.writestr(info, data)


def declare_sizes(path, size):
    """Sets every entry's declared size in the central directory."""
    data = bytearray(path.read_bytes())
    end = data.rfind(b"PK\x05\x06")
    count = struct.unpack_from("<H", data, end + 10)[0]
    at = struct.unpack_from("<I", data, end + 16)[0]
    for _ in range(count):
        struct.pack_into("<I", data, at + 24, size)
        name, extra, comment = struct.unpack_from("<HHH", data, at + 28)
        at += 46 + name + extra + comment
    path.write_bytes(bytes(data))


def main(out, python, server):
    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    script = SCRIPT.format(python=python, server=server).encode()
    exe = ("ollama.exe", script, 0o100755)
    write(out / "good.zip", [exe, ("lib/ollama/", b"", 0o40755),
                             ("lib/ollama/runner.txt", b"runner", 0o100644),
                             ("a/../readme.txt", b"new readme", 0o100644)])
    write(out / "nested.zip", [("dist/ollama.exe", script, 0o100755)])
    unsafe = {"dotdot": "../x", "nested-dotdot": "a/../../x", "backslash-dotdot": "a\\..\\..\\x",
              "colon": "C:x", "dots": "..hidden", "absolute": "/abs"}
    for label, name in unsafe.items():
        write(out / f"unsafe-{label}.zip", [("ok.txt", b"ok", 0o100644), (name, b"bad", 0o100644)])
    # The program comes first and a later entry fails: nothing may count as
    # installed afterwards.
    write(out / "exe-then-unsafe.zip", [exe, ("../x", b"bad", 0o100644)])
    write(out / "symlink.zip", [("ok.txt", b"ok", 0o100644), ("link", b"/etc/passwd", 0o120777)])
    # Two folders that declare almost 4 GiB each: over the 6 GiB limit at the
    # second. (0xFFFFFFFF itself would mean "see the ZIP64 field".)
    expansion = out / "expansion.zip"
    write(expansion, [("one/", b"", 0o40755), ("two/", b"", 0o40755)])
    declare_sizes(expansion, 0xFFFFFFFE)
    # Three folders of 2 GiB each: exactly 6 GiB, which is allowed.
    exact = out / "expansion-exact.zip"
    write(exact, [("one/", b"", 0o40755), ("two/", b"", 0o40755), ("three/", b"", 0o40755)])
    declare_sizes(exact, 2147483648)


if __name__ == "__main__":
    main(*sys.argv[1:4])
