// Host stand-in of the taint-status text of bug reports: one letter per
// taint bit that is set ("B" for a bad page), as the kernel prints it.
#include <ovrel/panic.h>

const char *print_tainted(void)
{
    static const char letters[TAINT_FLAGS_COUNT + 1] = "PFSRMBUDAWCIOELKXTN";
    static thread_local char buf[16 + TAINT_FLAGS_COUNT];
    unsigned long mask = get_taint();
    if (!mask)
        return "Not tainted";
    char *p = buf;
    for (const char *s = "Tainted: "; *s; s++)
        *p++ = *s;
    for (int i = 0; i < TAINT_FLAGS_COUNT; i++)
        if (mask & (1UL << i))
            *p++ = letters[i];
    *p = 0;
    return buf;
}
