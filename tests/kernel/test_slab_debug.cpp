// Debug caches in the image: corruption is reported in the log, repaired,
// and the boot goes on.
#include <ovrel/ktest.h>
#include <ovrel/slab.h>
#include <ovrel/panic.h>
#include <ovrel/string.h>
#include "../../mm/slab.h"

KTEST(slab_debug_right_redzone_overwrite)
{
    kmem_cache *s = kmem_cache_create("ktest_redzone", 40, 0,
                                      SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER, nullptr);
    KASSERT(s);
    unsigned char *p = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
    KASSERT(p);
    KEXPECT(get_track(s, p, TRACK_ALLOC)->addr != 0);
    KEXPECT(get_track(s, p, TRACK_ALLOC)->handle != 0);
    pr_info("ktest: expect a Right Redzone report for ktest_redzone\n");
    p[40] = 0; // one byte past the object
    kmem_cache_free(s, p);
    KEXPECT(p[40] == SLUB_RED_ACTIVE);
    KEXPECT(test_taint(TAINT_BAD_PAGE));
    // the object was left allocated; a clean free now goes through
    kmem_cache_free(s, p);
    KEXPECT(p[0] == POISON_FREE);
    KEXPECT(get_track(s, p, TRACK_FREE)->addr != 0);
    KEXPECT(validate_slab_cache(s) >= 1);
    kmem_cache_destroy(s);
}

KTEST(slab_debug_double_free)
{
    kmem_cache *s = kmem_cache_create("ktest_double", 64, 0, SLAB_SANITY_CHECKS | SLAB_STORE_USER, nullptr);
    KASSERT(s);
    void *a = kmem_cache_alloc(s, GFP_KERNEL);
    void *b = kmem_cache_alloc(s, GFP_KERNEL);
    KASSERT(a && b);
    kmem_cache_free(s, a);
    slab *sl = page_slab(compound_head(virt_to_page(a)));
    unsigned int used = sl->in_use;
    pr_info("ktest: expect an Object already free report for ktest_double\n");
    kmem_cache_free(s, a);
    KEXPECT(sl->in_use == used);
    KEXPECT(sl->free_head == a);
    kmem_cache_free(s, b);
    kmem_cache_destroy(s);
}
