// Early page tables: 4 KB granule, four levels, 2 MB blocks at level 2.
// Tables are taken from a bump area and addressed physically (the MMU may be
// off, or on with an identity map).
#include "pi.h"

static void pi_clear_page(u64 *page)
{
    volatile u64 *p = page;
    for (unsigned i = 0; i < PI_PAGE / 8; i++)
        p[i] = 0;
}

static u64 *pi_alloc_table(pi_pt_area *area)
{
    u64 *t = area->next;
    if (t >= area->end) {
        // no room: nothing can be reported this early; stop here
        for (;;)
            __asm__ volatile("wfe");
    }
    area->next = t + PI_PAGE / 8;
    pi_clear_page(t);
    return t;
}

static u64 *pi_next_level(u64 *table, unsigned idx, pi_pt_area *area)
{
    volatile u64 *entry = &table[idx];
    if (!(*entry & 1)) {
        u64 *t = pi_alloc_table(area);
        *entry = (u64)t | 3;
    }
    return (u64 *)(*entry & 0x0000fffffffff000UL);
}

// Maps [va_start, va_end) onto pa with 2 MB blocks; existing level-2 entries
// in the range are overwritten (which is how regions get remapped).
void pi_map_range(u64 *root, u64 va_start, u64 va_end, u64 pa, u64 flags, pi_pt_area *area)
{
    va_start &= ~(PI_SZ_2M - 1);
    pa &= ~(PI_SZ_2M - 1);
    for (u64 va = va_start; va < va_end; va += PI_SZ_2M, pa += PI_SZ_2M) {
        u64 *l1 = pi_next_level(root, (va >> 39) & 511, area);
        u64 *l2 = pi_next_level(l1, (va >> 30) & 511, area);
        volatile u64 *e = &l2[(va >> 21) & 511];
        *e = pa | flags;
    }
}

#define PI_FLAGS_RO 0x781UL
#define PI_FLAGS_RW 0x701UL
extern "C" char early_boot_stack[];

// Identity map of the image (read-only) plus room for the device tree, the
// boot page-table area and the early stack made writable. Answers the device
// tree's address inside the identity map.
u64 __pi_create_idmap(u64 *root, u64 image_start, u64 image_end, u64 fdt_phys, u64 init_pg_dir)
{
    pi_pt_area area = {root + PI_PAGE / 8, root + 5 * PI_PAGE / 8};
    pi_clear_page(root);
    u64 start = image_start & ~(PI_SZ_2M - 1);
    u64 end = image_end + 2 * PI_SZ_2M;
    pi_map_range(root, start, end, start, PI_FLAGS_RO, &area);
    u64 stack = (u64)early_boot_stack;
    u64 rw_start = stack < init_pg_dir ? stack : init_pg_dir;
    pi_map_range(root, rw_start, image_end, rw_start, PI_FLAGS_RW, &area);

    u64 fdt_va = ((image_end + PI_SZ_2M) & ~(PI_SZ_2M - 1)) + (fdt_phys & (PI_SZ_2M - 1));
    u64 fdt_slot = fdt_va & ~(PI_SZ_2M - 1);
    pi_map_range(root, fdt_slot, fdt_slot + 2 * PI_SZ_2M, fdt_phys & ~(PI_SZ_2M - 1), PI_FLAGS_RW,
                 &area);
    __asm__ volatile("dmb sy" ::: "memory");
    return fdt_va;
}

#define KIMAGE_LINK 0xffff800008000000UL

// Clears the boot page-table area and maps the image at its randomized
// virtual address.
void __pi_create_kernel_mapping(u64 *root, u64 image_start, u64 image_end, u64 displacement)
{
    for (unsigned i = 0; i < 5; i++)
        pi_clear_page(root + i * PI_PAGE / 8);
    pi_pt_area area = {root + PI_PAGE / 8, root + 5 * PI_PAGE / 8};
    u64 va = KIMAGE_LINK + displacement;
    pi_map_range(root, va, va + (image_end - image_start), image_start, PI_FLAGS_RW, &area);
}
