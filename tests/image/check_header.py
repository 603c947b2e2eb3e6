#!/usr/bin/env python3
"""Checks every field of the boot image header and the PE32+ header of the
built image against the layout the boot protocol and UEFI loaders expect, and
reads the file back with pefile, an independent PE parser."""
import struct
import subprocess
import sys

sys.path.insert(0, __file__.rsplit("/", 3)[0] + "/tools")
from pe_finish import pe_checksum, CHECKSUM_OFFSET  # noqa: E402

passed = failed = 0


def check(what, got, want):
    global passed, failed
    if got == want:
        passed += 1
    else:
        failed += 1
        print(f"FAIL {what}: got {got!r}, want {want!r}")


def elf_symbols(elf):
    out = subprocess.run(["llvm-nm-14", elf], capture_output=True, text=True, check=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = int(parts[0], 16)
    return syms


def main():
    img = open(sys.argv[1], "rb").read()
    syms = elf_symbols(sys.argv[2])
    text = syms["_text"]
    image_size = syms["_end"] - text
    data_start = syms["__pe_data_start_va"] - text
    edata = syms["_edata"] - text

    # Arm64 image header
    check("code0", img[0:4], bytes([0x4D, 0x5A, 0x40, 0xFA]))
    code1 = struct.unpack_from("<I", img, 4)[0]
    check("code1 is a B", code1 >> 26, 0b000101)
    target = 4 + ((code1 & 0x3FFFFFF) << 2)
    check("code1 reaches primary_entry", target, syms["primary_entry"] - text)
    text_offset, size, flags, r1, r2, r3 = struct.unpack_from("<QQQQQQ", img, 8)
    check("text_offset", text_offset, 0)
    check("image_size", size, image_size)
    check("flags", flags, 0xA)
    check("reserved", (r1, r2, r3), (0, 0, 0))
    check("magic", img[0x38:0x3C], b"ARM\x64")
    check("pe_header_offset", struct.unpack_from("<I", img, 0x3C)[0], 0x40)

    # PE signature and COFF header
    check("PE signature", img[0x40:0x44], b"PE\0\0")
    machine, nsect, stamp, symptr, nsyms, optsize, chars = struct.unpack_from("<HHIIIHH", img, 0x44)
    check("Machine", machine, 0xAA64)
    check("NumberOfSections", nsect, 2)
    check("TimeDateStamp", stamp, 0)
    check("PointerToSymbolTable", symptr, 0)
    check("NumberOfSymbols", nsyms, 0)
    check("SizeOfOptionalHeader", optsize, 0xA0)
    check("Characteristics", chars, 0x206)

    # Optional header
    o = 0x58
    magic, lmaj, lmin, code, idata, udata, entry, base_code = struct.unpack_from("<HBBIIIII", img, o)
    check("Magic", magic, 0x20B)
    check("LinkerVersion", (lmaj, lmin), (2, 20))
    check("SizeOfCode", code, data_start - 0x10000)
    check("SizeOfInitializedData", idata, edata - data_start)
    check("SizeOfUninitializedData", udata, 0)
    check("AddressOfEntryPoint", entry, syms["stub_pe_entry"] - text)
    check("BaseOfCode", base_code, 0x10000)
    (image_base, sect_align, file_align, osmaj, osmin, imgmaj, imgmin, submaj, submin, win32,
     size_img, size_hdr, csum, subsystem, dllch, ssr, ssc, shr, shc, loader, nrva) = \
        struct.unpack_from("<QIIHHHHHHIIIIHHQQQQII", img, o + 24)
    check("ImageBase", image_base, 0)
    check("SectionAlignment", sect_align, 0x10000)
    check("FileAlignment", file_align, 0x200)
    check("OS version", (osmaj, osmin), (0, 0))
    check("Image version", (imgmaj, imgmin), (1, 0))
    check("Subsystem version", (submaj, submin), (0, 0))
    check("Win32VersionValue", win32, 0)
    check("SizeOfImage", size_img, image_size)
    check("SizeOfHeaders", size_hdr, 0x10000)
    check("Subsystem", subsystem, 10)
    check("DllCharacteristics", dllch, 0x100)
    check("stack/heap sizes", (ssr, ssc, shr, shc), (0, 0, 0, 0))
    check("LoaderFlags", loader, 0)
    check("NumberOfRvaAndSizes", nrva, 6)
    dirs = struct.unpack_from("<12I", img, o + 112)
    check("data directories empty", dirs, (0,) * 12)

    # Section table
    s = 0xF8
    want = [
        (b".text\0\0\0", data_start - 0x10000, 0x10000, data_start - 0x10000, 0x10000, 0x60000020),
        (b".data\0\0\0", image_size - data_start, data_start, edata - data_start, data_start, 0xC0000040),
    ]
    for i, w in enumerate(want):
        name, vsize, va, rawsize, rawptr, relocs, lines, nrel, nlin, ch = struct.unpack_from(
            "<8sIIIIIIHHI", img, s + 40 * i)
        check(f"section {i}", (name, vsize, va, rawsize, rawptr, ch), w)
        check(f"section {i} relocs/lines", (relocs, lines, nrel, nlin), (0, 0, 0, 0))
    check("data start 64 KB aligned", data_start % 0x10000, 0)

    # NOP fill, file size, checksum
    fill = struct.unpack_from(f"<{(0x10000 - 0x148) // 4}I", img, 0x148)
    check("NOP fill up to 0x10000", set(fill), {0xD503201F})
    check("file ends at the initialised data", len(img), edata)
    stored = struct.unpack_from("<I", img, CHECKSUM_OFFSET)[0]
    zeroed = bytearray(img)
    struct.pack_into("<I", zeroed, CHECKSUM_OFFSET, 0)
    check("CheckSum", stored, pe_checksum(bytes(zeroed)))

    # An independent PE reader agrees
    try:
        import pefile
    except ImportError:
        sys.path.insert(0, "/usr/lib/python3/dist-packages")
        import pefile
    pe = pefile.PE(sys.argv[1])
    check("pefile: entry point", pe.OPTIONAL_HEADER.AddressOfEntryPoint, entry)
    check("pefile: checksum", pe.generate_checksum(), stored)
    check("pefile: sections", [x.Name.rstrip(b"\0") for x in pe.sections], [b".text", b".data"])

    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
