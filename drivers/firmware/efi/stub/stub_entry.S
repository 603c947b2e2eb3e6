// The PE entry point of the image when UEFI firmware starts it.
//
// FIXME: the EFI stub proper (command line, memory map, kernel placement,
// initial RAM disk, hand-over) is not built yet; until it is, starting the
// image as a UEFI application returns EFI_LOAD_ERROR to the firmware.
#include <asm/assembler.h>

    .text
SYM_FUNC_START(stub_pe_entry)
    mov x0, #1
    orr x0, x0, #(1 << 63)              // EFI_LOAD_ERROR
    ret
SYM_FUNC_END(stub_pe_entry)
