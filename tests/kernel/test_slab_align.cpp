// Hardware-cache alignment of slab caches follows the CPU's cache-line size
// (CTR_EL0's writeback granule while the firmware has recorded none).
#include <ovrel/ktest.h>
#include <ovrel/slab.h>
#include <asm/cache.h>
#include <asm/sysreg.h>
#include "../../mm/slab.h"

// A constructor keeps the test caches from being merged into others.
static void ktest_hwalign_ctor(void *obj) {}

KTEST(slab_hwcache_align_is_cache_line)
{
    u64 ctr = read_sysreg(ctr_el0);
    unsigned int cwg = (ctr >> 24) & 0xf;
    unsigned int line = (unsigned int)cache_line_size();

    KEXPECT(line == (cwg ? 4U << cwg : 128U));
    // the kmalloc caches made before any cache information was read agree
    KEXPECT(calculate_alignment(SLAB_HWCACHE_ALIGN, 0, line + 1) == line);

    static const struct {
        unsigned int size, align;
    } cases[] = {
        {line + 1, line},     // larger than a line: a whole line
        {line / 2 + 1, line}, // more than half a line
        {line / 4, line / 4}, // small objects share a line, naturally aligned
        {3, 8},               // never below a word
    };
    for (auto &c : cases) {
        kmem_cache *s = kmem_cache_create("ktest_hwalign", c.size, 0, SLAB_HWCACHE_ALIGN, ktest_hwalign_ctor);
        KASSERT(s);
        KEXPECT(s->align == c.align);
        void *a = kmem_cache_alloc(s, GFP_KERNEL), *b = kmem_cache_alloc(s, GFP_KERNEL);
        KEXPECT(a && b && (unsigned long)a % c.align == 0 && (unsigned long)b % c.align == 0);
        kmem_cache_free(s, a);
        kmem_cache_free(s, b);
        kmem_cache_destroy(s);
    }
}
