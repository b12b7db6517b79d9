#!/usr/bin/env python3
"""Builds the Windows installer with wixl from packaging/windows/quellmark.wxs, the same bytes for
the same inputs and SOURCE_DATE_EPOCH.

wixl writes the time of the build into the summary information (created, last saved) and a
random package code, and the cabinet keeps each file's modification time; everything else it
writes depends on its inputs alone. So the files are staged with the epoch as their time, and
afterwards the summary's times are set to the epoch and the package code to a name-based UUID of
the rest of the file (a different package still gets a different code). Without SOURCE_DATE_EPOCH
the times stay those of the build.

Usage: make_msi.py WIXL WXS OUT.msi VERSION HELP_LINK EXE ICON README LICENSE CHANGELOG"""

import hashlib
import math
import os
import shutil
import struct
import subprocess
import sys
import uuid

SUMMARY = "\x05SummaryInformation"
PID_REVISION = 9  # the package code, "{GUID}"
PID_CREATED = 12
PID_SAVED = 13
VT_LPSTR = 30
VT_FILETIME = 64
END_OF_CHAIN = 0xFFFFFFFE
# The upgrade code of packaging/windows/quellmark.wxs: the package codes' own name space.
# Product codes are named by "Quellmark <version>": a new one for each version, the same for every
# build of one.
NAMESPACE = uuid.UUID("E842D977-4076-48AC-8745-739E85A52AAB")


def chain(table, start):
    found = []
    while start != END_OF_CHAIN:
        if start >= len(table) or len(found) > len(table):
            sys.exit("broken sector chain")
        found.append(start)
        start = table[start]
    return found


def summary_offsets(data):
    """The file offset of each byte of the summary information stream."""
    if data[:8] != bytes.fromhex("D0CF11E0A1B11AE1"):
        sys.exit("not a compound file")
    sector = 1 << struct.unpack_from("<H", data, 0x1E)[0]
    mini = 1 << struct.unpack_from("<H", data, 0x20)[0]
    first_dir, _, cutoff, first_minifat, _, _, difat_count = struct.unpack_from("<7I", data, 0x30)
    if difat_count:
        sys.exit("a FAT this large is not expected of an MSI this small")

    def at(n):
        return 512 + n * sector

    fat = []
    for fat_sector in struct.unpack_from("<109I", data, 0x4C):
        if fat_sector < 0xFFFFFFFA:
            fat += struct.unpack_from(f"<{sector // 4}I", data, at(fat_sector))
    minifat = []
    for n in chain(fat, first_minifat):
        minifat += struct.unpack_from(f"<{sector // 4}I", data, at(n))

    entries = b"".join(data[at(n):at(n) + sector] for n in chain(fat, first_dir))
    root_start = struct.unpack_from("<I", entries, 116)[0]
    for e in range(0, len(entries), 128):
        name_len = struct.unpack_from("<H", entries, e + 64)[0]
        name = entries[e:e + max(name_len - 2, 0)].decode("utf-16-le")
        if name != SUMMARY:
            continue
        start, size = struct.unpack_from("<IQ", entries, e + 116)
        if size >= cutoff:
            return [at(n) + i for n in chain(fat, start) for i in range(sector)][:size]
        root = [at(n) + i for n in chain(fat, root_start) for i in range(sector)]
        return [root[n * mini + i] for n in chain(minifat, start) for i in range(mini)][:size]
    sys.exit("no summary information")


def value_offsets(stream):
    """{pid: (type, offset of the value in the stream)} of the first property set."""
    section = struct.unpack_from("<I", stream, 28 + 16)[0]
    count = struct.unpack_from("<I", stream, section + 4)[0]
    found = {}
    for n in range(count):
        pid, where = struct.unpack_from("<II", stream, section + 8 + 8 * n)
        found[pid] = (struct.unpack_from("<I", stream, section + where)[0], section + where + 4)
    return found


def stamp(path, epoch):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    offsets = summary_offsets(data)
    stream = bytes(data[i] for i in offsets)
    props = value_offsets(stream)

    def put(at, value):
        for i, byte in enumerate(value):
            data[offsets[at + i]] = byte

    kind, at = props[PID_REVISION]
    length = struct.unpack_from("<I", stream, at)[0]
    if kind != VT_LPSTR or length != 39:
        sys.exit("the package code is not a GUID string")
    for pid in (PID_CREATED, PID_SAVED):
        kind, where = props[pid]
        if kind != VT_FILETIME:
            sys.exit("the summary's time is not a FILETIME")
        if epoch is not None:
            # 100 ns steps since 1601.
            put(where, struct.pack("<Q", (epoch + 11644473600) * 10_000_000))
    put(at + 4, b"{" + b"0" * 36 + b"}")
    code = uuid.uuid5(NAMESPACE, hashlib.sha256(data).hexdigest())
    put(at + 4, f"{{{str(code).upper()}}}".encode("ascii"))
    with open(path, "wb") as f:
        f.write(data)


def main():
    wixl, wxs, out, version, help_link, exe, icon, *texts = sys.argv[1:]
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    epoch = int(epoch) if epoch else None
    stage = out + ".stage"
    shutil.rmtree(stage, ignore_errors=True)
    os.makedirs(stage)
    staged = {"Exe": "quellmark.exe", "Icon": "quellmark.ico", "Readme": "README.txt",
              "License": "LICENSE.txt", "Changelog": "CHANGELOG.txt"}
    for name, source in zip(staged.values(), [exe, icon, *texts]):
        with open(source, "rb") as f:
            data = f.read()
        if name.endswith(".txt"):
            data = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
        target = os.path.join(stage, name)
        with open(target, "wb") as f:
            f.write(data)
        if epoch is not None:
            os.utime(target, (epoch, epoch))
    installed = [staged[v] for v in ("Exe", "Readme", "License", "Changelog")]
    size_kb = sum(math.ceil(os.path.getsize(os.path.join(stage, n)) / 1024) for n in installed)
    defines = dict(staged, Version=version, HelpLink=help_link, SizeKB=str(size_kb),
                   ProductCode=str(uuid.uuid5(NAMESPACE, f"Quellmark {version}")).upper())
    # wixl finds the sources relative to the folder it runs in; it takes no absolute path.
    command = [wixl, "-a", "x64", "-o", os.path.abspath(out) + ".new", os.path.abspath(wxs)]
    for name, value in defines.items():
        command += ["-D", f"{name}={value}"]
    # wixl only warns about what it does not know and leaves it out: a WiX attribute it ignores
    # would make a different installer than the source says.
    try:
        done = subprocess.run(command, cwd=stage, stderr=subprocess.PIPE, text=True)
        if done.returncode or done.stderr.strip():
            sys.exit(f"wixl: {done.stderr.strip() or 'failed'}")
        stamp(out + ".new", epoch)
        os.replace(out + ".new", out)
    finally:
        shutil.rmtree(stage)
        if os.path.exists(out + ".new"):
            os.remove(out + ".new")


if __name__ == "__main__":
    main()
