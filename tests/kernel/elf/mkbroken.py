"""Makes the malformed ELF files of the loader's in-kernel tests from real
ones built by the linker: mkbroken.py KIND INPUT OUTPUT.
  trunc   the first 40 bytes only (the header is cut)
  phnum   e_phnum = 0xffff (a table far above the loader's limit)
  phoff   e_phoff past the end of the file (the table cannot be read)
  noterm  the last byte of the interpreter path is not NUL"""

import struct
import sys


def main():
    kind, src, dst = sys.argv[1:4]
    data = bytearray(open(src, "rb").read())
    if kind == "trunc":
        data = data[:40]
    elif kind == "phnum":
        struct.pack_into("<H", data, 56, 0xFFFF)
    elif kind == "phoff":
        struct.pack_into("<Q", data, 32, len(data) + 4096)
    elif kind == "noterm":
        phoff, = struct.unpack_from("<Q", data, 32)
        phnum, = struct.unpack_from("<H", data, 56)
        for i in range(phnum):
            p_type, _, p_offset, _, _, p_filesz = struct.unpack_from("<IIQQQQ", data, phoff + 56 * i)
            if p_type == 3:
                data[p_offset + p_filesz - 1] = ord("x")
                break
        else:
            sys.exit("no PT_INTERP in " + src)
    else:
        sys.exit("unknown kind " + kind)
    open(dst, "wb").write(data)


main()
