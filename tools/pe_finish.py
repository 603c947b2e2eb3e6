#!/usr/bin/env python3
"""Finishes the raw kernel image made by objcopy: pads it to the end of the
initialised data that the PE header declares and writes the PE image
checksum (the standard one: 16-bit one's-complement-style sum over the whole
file with the checksum field taken as zero, plus the file length)."""
import struct
import sys

CHECKSUM_OFFSET = 0x40 + 4 + 20 + 64  # PE signature, COFF header, optional header up to CheckSum


def pe_checksum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    total = 0
    for (word,) in struct.iter_unpack("<H", data):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def section_table(img: bytes):
    pe = struct.unpack_from("<I", img, 0x3C)[0]
    nsect = struct.unpack_from("<H", img, pe + 6)[0]
    opt_size = struct.unpack_from("<H", img, pe + 20)[0]
    base = pe + 24 + opt_size
    for i in range(nsect):
        name, vsize, va, rawsize, rawptr = struct.unpack_from("<8sIIII", img, base + 40 * i)
        yield name.rstrip(b"\0").decode(), vsize, va, rawsize, rawptr


def main() -> int:
    path = sys.argv[1]
    img = bytearray(open(path, "rb").read())
    end = max(rawptr + rawsize for _, _, _, rawsize, rawptr in section_table(img))
    if len(img) > end:
        print(f"pe_finish: image is {len(img)} bytes, past the declared end {end}", file=sys.stderr)
        return 1
    img += b"\0" * (end - len(img))
    struct.pack_into("<I", img, CHECKSUM_OFFSET, 0)
    struct.pack_into("<I", img, CHECKSUM_OFFSET, pe_checksum(bytes(img)))
    open(path, "wb").write(img)
    return 0


if __name__ == "__main__":
    sys.exit(main())
