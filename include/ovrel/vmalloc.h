#pragma once
// Virtually contiguous kernel memory: the allocator of kernel virtual
// address space in the vmalloc range (vmap areas), the areas built on it
// (vmalloc, vmap, I/O mappings, per-CPU chunks), cheap short-lived
// mappings (vm_map_ram) and the page-table work behind all of them.
#include <ovrel/types.h>
#include <ovrel/gfp.h>
#include <ovrel/list.h>
#include <ovrel/rbtree.h>
#include <ovrel/compiler.h>

struct page;
struct notifier_block;
struct work_struct;
struct seq_buf;
struct vm_area_struct;

#ifndef NUMA_NO_NODE
#define NUMA_NO_NODE (-1)
#endif

// The vmalloc range, just above the 128 MB module area.
#define MODULES_VADDR 0xffff800000000000UL
#define VMALLOC_START 0xffff800008000000UL
#define VMALLOC_END 0xfffffbfff0000000UL

// VM flags of a vm_struct.
#define VM_IOREMAP 0x00000001UL          // I/O mapping, aligned to its size
#define VM_ALLOC 0x00000002UL            // vmalloc allocation
#define VM_MAP 0x00000004UL              // vmap of caller pages
#define VM_USERMAP 0x00000008UL          // may be mapped into user space
#define VM_DMA_COHERENT 0x00000010UL     // coherent DMA buffer mapping
#define VM_UNINITIALIZED 0x00000020UL    // still being populated
#define VM_NO_GUARD 0x00000040UL         // no trailing guard page
#define VM_FLUSH_RESET_PERMS 0x00000100UL // reset linear-map permissions on free
#define VM_MAP_PUT_PAGES 0x00000200UL    // the area owns its page array
#define VM_ALLOW_HUGE_VMAP 0x00000400UL  // may be mapped with 2 MB blocks

// One mapped area of the vmalloc range.
struct vm_struct {
    vm_struct *next;     // early list only (before vmalloc_init)
    void *addr;
    unsigned long size;  // whole span, guard page included
    unsigned long flags;
    page **pages;
    unsigned int page_order;
    unsigned int nr_pages;
    phys_addr_t phys_addr; // I/O mappings
    const void *caller;
};

// A range of kernel virtual address space: free, busy or lazily freed.
struct vmap_area {
    unsigned long va_start;
    unsigned long va_end;
    rb_node rb_node;
    list_head list;
    union {
        unsigned long subtree_max_size; // in the free tree
        vm_struct *vm;                  // in the busy tree
    };
};

// Usable size of an area: without its guard page.
static inline size_t get_vm_area_size(const vm_struct *area)
{
    if (!(area->flags & VM_NO_GUARD))
        return area->size - 4096;
    return area->size;
}

static inline bool is_vmalloc_addr(const void *x)
{
    return (unsigned long)x - VMALLOC_START < VMALLOC_END - VMALLOC_START;
}
static inline bool is_vmalloc_or_module_addr(const void *x)
{
    return (unsigned long)x - MODULES_VADDR < VMALLOC_END - MODULES_VADDR;
}

// ---- the address space ---------------------------------------------------------
// A busy range of [vstart, vend) of size bytes (page multiple), aligned to
// align (power of two); -EBUSY before vmalloc_init or when nothing fits,
// -ENOMEM when the record cannot be allocated. May sleep.
[[nodiscard]] vmap_area *alloc_vmap_area(unsigned long size, unsigned long align,
                                         unsigned long vstart, unsigned long vend, int node,
                                         gfp_t gfp_mask);
// Busy -> lazily freed; the range's page tables must already be cleared.
void free_vmap_area_noflush(vmap_area *va);
// The busy area containing addr, or none.
vmap_area *find_vmap_area(unsigned long addr);
// Flushes and frees every lazily freed range (takes vmap_purge_lock).
void purge_vmap_area_lazy(void);
int register_vmap_purge_notifier(notifier_block *nb);
int unregister_vmap_purge_notifier(notifier_block *nb);
// Pages a lazily freed backlog may reach before it is drained.
unsigned long lazy_max_pages(void);

// ---- areas -----------------------------------------------------------------------
[[nodiscard]] vm_struct *__get_vm_area_node(unsigned long size, unsigned long align,
                                            unsigned long shift, unsigned long flags,
                                            unsigned long start, unsigned long end, int node,
                                            gfp_t gfp_mask, const void *caller);
[[nodiscard]] vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags,
                                              unsigned long start, unsigned long end,
                                              const void *caller);
[[nodiscard]] vm_struct *get_vm_area(unsigned long size, unsigned long flags);
[[nodiscard]] vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags,
                                            const void *caller);
vm_struct *find_vm_area(const void *addr);
vm_struct *remove_vm_area(const void *addr);
void free_vm_area(vm_struct *area);

// ---- allocation ------------------------------------------------------------------
[[nodiscard]] void *vmalloc(unsigned long size);
[[nodiscard]] void *vzalloc(unsigned long size);
[[nodiscard]] void *vmalloc_node(unsigned long size, int node);
[[nodiscard]] void *vzalloc_node(unsigned long size, int node);
[[nodiscard]] void *__vmalloc(unsigned long size, gfp_t gfp_mask);
[[nodiscard]] void *vmalloc_32(unsigned long size);
[[nodiscard]] void *vmalloc_user(unsigned long size);
[[nodiscard]] void *vmalloc_32_user(unsigned long size);
[[nodiscard]] void *vmalloc_huge(unsigned long size, gfp_t gfp_mask);
[[nodiscard]] void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask,
                                   int node, const void *caller);
[[nodiscard]] void *__vmalloc_node_range(unsigned long size, unsigned long align,
                                         unsigned long start, unsigned long end, gfp_t gfp_mask,
                                         u64 prot, unsigned long vm_flags, int node,
                                         const void *caller);
[[nodiscard]] void *__vmalloc_array(size_t n, size_t size, gfp_t flags);
[[nodiscard]] void *vmalloc_array(size_t n, size_t size);
[[nodiscard]] void *__vcalloc(size_t n, size_t size, gfp_t flags);
[[nodiscard]] void *vcalloc(size_t n, size_t size);
void vfree(const void *addr);
void vfree_atomic(const void *addr);
// Pages held by vmalloc areas.
unsigned long vmalloc_nr_pages(void);

// ---- mapping caller pages -------------------------------------------------------
[[nodiscard]] void *vmap(page **pages, unsigned int count, unsigned long flags, u64 prot);
[[nodiscard]] void *vmap_pfn(unsigned long *pfns, unsigned int count, u64 prot);
void vunmap(const void *addr);

// Short-lived mappings without a vm_struct; vm_unmap_ram takes the count
// given to vm_map_ram.
[[nodiscard]] void *vm_map_ram(page **pages, unsigned int count, int node);
void vm_unmap_ram(const void *mem, unsigned int count);
// Flushes every lazily unmapped alias (plus [start, end) when flush).
void vm_unmap_aliases(void);
void _vm_unmap_aliases(unsigned long start, unsigned long end, int flush);

// ---- information, remapping, per-CPU areas, boot ---------------------------------
// The /proc/vmallocinfo text.
void vmalloc_info_show(seq_buf *s);
// Reads vmalloc memory (unmapped parts and I/O areas as zeros).
long vread(char *buf, char *addr, unsigned long count);
[[nodiscard]] int remap_vmalloc_range_partial(vm_area_struct *vma, unsigned long uaddr, void *kaddr,
                                              unsigned long pgoff, unsigned long size);
[[nodiscard]] int remap_vmalloc_range(vm_area_struct *vma, void *addr, unsigned long pgoff);
bool vmalloc_dump_obj(void *object);
// Reserves nr_vms areas at offsets[i] from one base (highest possible) and
// sizes[i] long, for the per-CPU allocator's chunks; none on failure.
[[nodiscard]] vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes,
                                            int nr_vms, size_t align);
void pcpu_free_vm_areas(vm_struct **vms, int nr_vms);
// Boot-time registration, before vmalloc_init.
void vm_area_add_early(vm_struct *vm);
void vm_area_register_early(vm_struct *vm, size_t align);
void vmalloc_init(void);
extern bool vmap_allow_huge;

// ---- page tables of the vmalloc range --------------------------------------------
extern unsigned int ioremap_max_page_shift;
[[nodiscard]] int vmap_pages_range_noflush(unsigned long addr, unsigned long end, u64 prot,
                                           page **pages, unsigned int page_shift);
[[nodiscard]] int __vmap_pages_range_noflush(unsigned long addr, unsigned long end, u64 prot,
                                             page **pages, unsigned int page_shift);
[[nodiscard]] int vmap_range_noflush(unsigned long addr, unsigned long end, phys_addr_t phys_addr,
                                     u64 prot, unsigned int max_page_shift);
[[nodiscard]] int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr,
                                     u64 prot);
void vunmap_range_noflush(unsigned long start, unsigned long end);
void __vunmap_range_noflush(unsigned long start, unsigned long end);
void vunmap_range(unsigned long addr, unsigned long end);
page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
// Invalidates kernel translations of [start, end): per page up to 2 MB,
// else the whole kernel TLB.
void flush_tlb_kernel_range(unsigned long start, unsigned long end);

// Large allocations that fall back to vmalloc.
[[nodiscard]] void *kvcalloc(size_t n, size_t size, gfp_t flags);
[[nodiscard]] void *kvmalloc_array(size_t n, size_t size, gfp_t flags);
void kvfree_sensitive(const void *addr, size_t len);
[[nodiscard]] void *kvrealloc(const void *p, size_t oldsize, size_t newsize, gfp_t flags);
