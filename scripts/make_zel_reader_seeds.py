#!/usr/bin/env python3
"""Writes the small seed files of the ZEL reader fuzz target."""
import os
import struct
import sys

IDENT = 0x034C455A
RGBA8 = 0x0808080861626772
ETC1 = 6


def v3(fmt, height, width, blocks=b"", members=1, faces=1, mips=1, data=b""):
    header = struct.pack("<IIQIIIIIIIII", IDENT, 0, fmt, 0, 0, height, width, 1, members, faces, mips, len(blocks))
    return header + blocks + data


def block(fourcc, key, payload):
    return struct.pack("<III", fourcc, key, len(payload)) + payload


def v2(height, width, mip_count, flags, surfaces, data):
    words = [52, height, width, mip_count, flags, len(data), 32, 0, 0, 0, 0, 0x214C455A, surfaces]
    return struct.pack("<13I", *words) + data


def v1(height, width, mip_count, flags, data):
    words = [44, height, width, mip_count, flags, len(data), 32, 0, 0, 0, 0]
    return struct.pack("<11I", *words) + data


def pattern(n, seed=1):
    return bytes((i * 7 + seed) & 0xFF for i in range(n))


seeds = {
    "v3_plain": v3(RGBA8, 2, 2, data=pattern(16)),
    "v3_cube_mips_meta": v3(
        RGBA8, 2, 2,
        block(IDENT, 3, bytes([0, 2, 0])) + block(IDENT, 4, struct.pack("<III", 1, 1, 0))
        + block(IDENT, 2, b"XxYyZz") + block(0x41424344, 7, b"abc") + block(IDENT, 5, b"\0"),
        faces=6, mips=2, data=pattern(6 * 20)),
    "v3_etc1_array": v3(ETC1, 4, 4, block(IDENT, 1, struct.pack("<f", 1.0) + b"xyz\0"), members=2,
                        data=pattern(16)),
    "v2_cube_mips_flags": v2(2, 2, 1, 18 | 0x100 | 0x1000 | 0x400 | 0x10000, 6, pattern(6 * 20)),
    "v2_array": v2(2, 2, 0, 18, 2, pattern(32)),
    "v1_mips": v1(2, 2, 1, 18 | 0x100, pattern(20)),
}

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "fuzz", "corpus",
                                                           "zel_reader")
os.makedirs(out, exist_ok=True)
for name, image in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(image)
