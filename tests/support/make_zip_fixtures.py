#!/usr/bin/env python3
"""Builds the ZIP archives the extraction tests read, with real producers:
Python's zipfile and Info-ZIP zip. Damaged archives are made by editing
good ones at known offsets."""
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import zipfile


def write(path, entries, compression=zipfile.ZIP_DEFLATED, force_zip64=False):
    with zipfile.ZipFile(path, "w", compression) as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name)
            info.compress_type = compression
            if name.endswith("/"):
                info.external_attr = 0o40755 << 16 | 0x10
                archive.writestr(info, b"")
            else:
                with archive.open(info, "w", force_zip64=force_zip64) as out:
                    out.write(data)


def central_directory_offset(data):
    end = data.rfind(b"PK\x05\x06")
    return struct.unpack_from("<I", data, end + 16)[0]


def main(out):
    out = pathlib.Path(out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    write(out / "separators.zip", [("a/b.txt", b"first"), ("a\\b.txt", b"second")])
    write(out / "dotdot.zip", [("ok.txt", b"ok"), ("../x", b"escape")])
    write(out / "dotdot-nested.zip", [("a/../../x", b"escape")])
    write(out / "absolute.zip", [("/abs.txt", b"rooted")])
    write(out / "self.zip", [("a/..", b"")])
    write(out / "dirs.zip", [("top/", b""), ("top/sub/", b""), ("top/sub/f.txt", b"x" * 1000)])
    write(out / "stored.zip", [("s.bin", bytes(range(256)) * 40)], compression=zipfile.ZIP_STORED)
    write(out / "zip64-python.zip", [("big.txt", b"zip64 " * 5000), ("small.txt", b"s")],
          force_zip64=True)

    # A corrupted byte inside a stored entry's data: only the CRC can tell.
    good = bytearray((out / "stored.zip").read_bytes())
    good[30 + len("s.bin") + 100] ^= 0xFF
    (out / "crc.zip").write_bytes(bytes(good))

    # Cut in the middle of the data: the central directory is gone.
    whole = (out / "dirs.zip").read_bytes()
    (out / "truncated.zip").write_bytes(whole[: len(whole) // 2])

    # The central directory claims fewer bytes than the data holds.
    lying = bytearray((out / "stored.zip").read_bytes())
    cd = central_directory_offset(lying)
    struct.pack_into("<I", lying, cd + 24, 100)  # uncompressed size
    struct.pack_into("<I", lying, cd + 20, 100)  # compressed size
    (out / "lying-size.zip").write_bytes(bytes(lying))

    # Two directory entries that point at the same local header.
    double = bytearray((out / "separators.zip").read_bytes())
    cd = central_directory_offset(double)
    first_len = 46 + struct.unpack_from("<H", double, cd + 28)[0] + \
        struct.unpack_from("<H", double, cd + 30)[0] + struct.unpack_from("<H", double, cd + 32)[0]
    struct.pack_into("<I", double, cd + first_len + 42, 0)
    (out / "overlap.zip").write_bytes(bytes(double))

    # Info-ZIP: a tree with folders, a symbolic link and a forced ZIP64 archive.
    tree = out / "tree"
    shutil.rmtree(tree, ignore_errors=True)
    (tree / "docs" / "deep").mkdir(parents=True)
    (tree / "docs" / "readme.txt").write_text("hello from info-zip\n" * 50)
    (tree / "docs" / "deep" / "data.bin").write_bytes(os.urandom(70000))
    (tree / "empty.txt").write_bytes(b"")
    os.symlink("docs/readme.txt", tree / "link")
    for name, flags in (("infozip.zip", ["-r", "-y", "-q"]), ("zip64-infozip.zip", ["-r", "-q", "-fz"])):
        target = out / name
        target.unlink(missing_ok=True)
        subprocess.run(["zip", *flags, str(target), "docs", "empty.txt"] +
                       (["link"] if "-y" in flags else []), cwd=tree, check=True)


if __name__ == "__main__":
    main(sys.argv[1])
