#!/usr/bin/env python3
"""Prints what Python's zipfile reads from an archive: one line per file
entry, "<sha256 of the content> <entry name as stored, in hexadecimal>".
When a name occurs twice, the later entry is the one that counts, as it is
for an extraction that overwrites."""
import hashlib
import sys
import zipfile


def stored_name(info):
    # zipfile decodes names; the stored bytes are what the extraction sees.
    return info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")


def main(path):
    digests = {}
    with zipfile.ZipFile(path) as archive:
        for info in archive.infolist():
            if info.is_dir():
                continue
            digest = hashlib.sha256()
            with archive.open(info) as entry:
                for block in iter(lambda: entry.read(1 << 20), b""):
                    digest.update(block)
            name = stored_name(info)
            digests.pop(name, None)
            digests[name] = digest.hexdigest()
    for name, digest in digests.items():
        print(digest, name.hex())


if __name__ == "__main__":
    main(sys.argv[1])
