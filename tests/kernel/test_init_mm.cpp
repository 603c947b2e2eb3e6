// The initial address space knows the kernel image's bounds.
#include <ovrel/ktest.h>
#include <ovrel/mm_types.h>
#include <asm/sections.h>

KTEST(mm_init_mm_image_bounds)
{
    KEXPECT(init_mm.start_code == (unsigned long)_stext);
    KEXPECT(init_mm.end_code == (unsigned long)_etext);
    KEXPECT(init_mm.end_data == (unsigned long)_edata);
    KEXPECT(init_mm.brk == (unsigned long)_end);
    KEXPECT(init_mm.start_code < init_mm.end_code && init_mm.end_data < init_mm.brk);
}
