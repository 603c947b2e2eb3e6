// vm_map_ram: short-lived mappings of a few pages carved with a bump
// pointer from 4 MB blocks that each CPU keeps, so that small mappings touch
// neither the global trees nor their locks. Unmapped pieces are only
// counted as dirty; their stale TLB entries go when the whole block is
// freed, when a fragmented block is purged, or on vm_unmap_aliases.
//
// Locking: a block's counters under its lock; membership of a CPU's queue
// under the queue's lock, taken inside the block lock. Queue walks are RCU
// readers, and block records are freed after a grace period.
#include "vmalloc_internal.h"
#include <ovrel/kernel.h>
#include <ovrel/bug.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/log2.h>
#include <ovrel/percpu.h>
#include <ovrel/cpumask.h>
#include <ovrel/rcupdate.h>
#include <ovrel/xarray.h>
#include <asm/pgtable.h>

// Requests up to this many pages come from blocks.
#define VMAP_MAX_ALLOC 64
// Pages per block; blocks are aligned to their size.
#define VMAP_BBMAP_BITS 1024
#define VMAP_BLOCK_SIZE (VMAP_BBMAP_BITS * PAGE_SIZE)

struct vmap_block_queue {
    spinlock lock;
    list_head free; // blocks with pages never handed out
};

struct vmap_block {
    spinlock lock;
    vmap_area *va;
    unsigned long free, dirty;
    unsigned long dirty_min, dirty_max; // page range covering the dirty pages
    list_head free_list;
    rcu_head rcu_head;
    list_head purge;
};

static DEFINE_PER_CPU(vmap_block_queue, vmap_block_queues);
// Block index -> block, for unmapping by address.
static DEFINE_XARRAY(vmap_blocks);

// Queue links are published and removed so that concurrent RCU walkers
// always find a valid next pointer.
static inline void queue_add_tail_rcu(list_head *n, list_head *head)
{
    list_head *prev = head->prev;
    n->next = head;
    n->prev = prev;
    smp_wmb();
    WRITE_ONCE(prev->next, n);
    head->prev = n;
}

static inline void queue_del_rcu(list_head *e)
{
    __list_del(e->prev, e->next);
    e->prev = LIST_POISON2;
}

#define for_each_queued_block(vb, head)                                                   \
    for (vb = list_entry(READ_ONCE((head)->next), vmap_block, free_list);                 \
         &vb->free_list != (head);                                                        \
         vb = list_entry(READ_ONCE(vb->free_list.next), vmap_block, free_list))

static inline unsigned long addr_to_vb_idx(unsigned long addr)
{
    return (addr - VMALLOC_START) / VMAP_BLOCK_SIZE;
}

static unsigned long vmap_block_vaddr(unsigned long va_start, unsigned long pages_off)
{
    unsigned long addr = va_start + (pages_off << PAGE_SHIFT);
    BUG_ON(addr_to_vb_idx(addr) != addr_to_vb_idx(va_start));
    return addr;
}

void vmap_block_init_cpus(void)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        vmap_block_queue *vbq = &per_cpu(vmap_block_queues, cpu);
        spin_lock_init(&vbq->lock);
        INIT_LIST_HEAD(&vbq->free);
    }
}

// A new block for this CPU with its first 2^order pages handed out.
static void *new_vmap_block(unsigned int order, gfp_t gfp_mask)
{
    vmap_block *vb = (vmap_block *)kmalloc(sizeof(*vb), gfp_mask & GFP_RECLAIM_MASK);
    if (unlikely(!vb))
        return ERR_PTR(-ENOMEM);

    vmap_area *va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START, VMALLOC_END,
                                    NUMA_NO_NODE, gfp_mask);
    if (IS_ERR(va)) {
        kfree(vb);
        return va;
    }

    unsigned long vaddr = vmap_block_vaddr(va->va_start, 0);
    spin_lock_init(&vb->lock);
    vb->va = va;
    vb->free = VMAP_BBMAP_BITS - (1UL << order);
    vb->dirty = 0;
    vb->dirty_min = VMAP_BBMAP_BITS;
    vb->dirty_max = 0;
    INIT_LIST_HEAD(&vb->free_list);

    int err = xa_insert(&vmap_blocks, addr_to_vb_idx(va->va_start), vb, gfp_mask);
    if (err) {
        kfree(vb);
        free_vmap_area(va);
        return ERR_PTR(err);
    }

    vmap_block_queue *vbq = raw_cpu_ptr(&vmap_block_queues);
    spin_lock(&vbq->lock);
    queue_add_tail_rcu(&vb->free_list, &vbq->free);
    spin_unlock(&vbq->lock);
    return (void *)vaddr;
}

static void free_vmap_block(vmap_block *vb)
{
    vmap_block *tmp = (vmap_block *)xa_erase(&vmap_blocks, addr_to_vb_idx(vb->va->va_start));
    BUG_ON(tmp != vb);
    free_vmap_area_noflush(vb->va);
    kfree_rcu(vb, rcu_head);
}

// Nothing is mapped any more, but some pages were never used: the block
// can go. Caller holds vb->lock.
static bool purge_fragmented_block(vmap_block *vb, vmap_block_queue *vbq, list_head *purge_list)
{
    if (!(vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS))
        return false;
    // neither used nor purged again
    vb->free = 0;
    vb->dirty = VMAP_BBMAP_BITS;
    vb->dirty_min = 0;
    vb->dirty_max = VMAP_BBMAP_BITS;
    spin_lock(&vbq->lock);
    queue_del_rcu(&vb->free_list);
    spin_unlock(&vbq->lock);
    list_add_tail(&vb->purge, purge_list);
    return true;
}

static void purge_fragmented_blocks(int cpu)
{
    LIST_HEAD(purge);
    vmap_block_queue *vbq = &per_cpu(vmap_block_queues, cpu);
    vmap_block *vb;

    rcu_read_lock();
    for_each_queued_block(vb, &vbq->free) {
        if (!(vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS))
            continue;
        spin_lock(&vb->lock);
        purge_fragmented_block(vb, vbq, &purge);
        spin_unlock(&vb->lock);
    }
    rcu_read_unlock();

    vmap_block *n_vb;
    list_for_each_entry_safe(vb, n_vb, &purge, purge) {
        list_del(&vb->purge);
        free_vmap_block(vb);
    }
}

void purge_fragmented_blocks_allcpus(void)
{
    int cpu;
    for_each_possible_cpu(cpu)
        purge_fragmented_blocks(cpu);
}

static void *vb_alloc(unsigned long size, gfp_t gfp_mask)
{
    BUG_ON(size & ~PAGE_MASK);
    BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
    if (WARN_ON(size == 0))
        return nullptr;
    unsigned int order = (unsigned int)order_base_2(size >> PAGE_SHIFT);

    void *vaddr = nullptr;
    vmap_block *vb;
    rcu_read_lock();
    vmap_block_queue *vbq = raw_cpu_ptr(&vmap_block_queues);
    for_each_queued_block(vb, &vbq->free) {
        spin_lock(&vb->lock);
        if (vb->free < (1UL << order)) {
            spin_unlock(&vb->lock);
            continue;
        }
        unsigned long pages_off = VMAP_BBMAP_BITS - vb->free;
        vaddr = (void *)vmap_block_vaddr(vb->va->va_start, pages_off);
        vb->free -= 1UL << order;
        if (vb->free == 0) {
            spin_lock(&vbq->lock);
            queue_del_rcu(&vb->free_list);
            spin_unlock(&vbq->lock);
        }
        spin_unlock(&vb->lock);
        break;
    }
    rcu_read_unlock();

    if (!vaddr)
        vaddr = new_vmap_block(order, gfp_mask);
    return vaddr;
}

static void vb_free(unsigned long addr, unsigned long size)
{
    BUG_ON(size & ~PAGE_MASK);
    BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
    unsigned int order = (unsigned int)order_base_2(size >> PAGE_SHIFT);
    unsigned long offset = (addr & (VMAP_BLOCK_SIZE - 1)) >> PAGE_SHIFT;
    vmap_block *vb = (vmap_block *)xa_load(&vmap_blocks, addr_to_vb_idx(addr));
    BUG_ON(!vb);

    vunmap_range_noflush(addr, addr + size);

    spin_lock(&vb->lock);
    vb->dirty_min = min(vb->dirty_min, offset);
    vb->dirty_max = max(vb->dirty_max, offset + (1UL << order));
    vb->dirty += 1UL << order;
    if (vb->dirty == VMAP_BBMAP_BITS) {
        BUG_ON(vb->free);
        spin_unlock(&vb->lock);
        free_vmap_block(vb);
    } else {
        spin_unlock(&vb->lock);
    }
}

void _vm_unmap_aliases(unsigned long start, unsigned long end, int flush)
{
    if (unlikely(!vmap_initialized))
        return;

    int cpu;
    for_each_possible_cpu(cpu) {
        vmap_block_queue *vbq = &per_cpu(vmap_block_queues, cpu);
        vmap_block *vb;
        rcu_read_lock();
        for_each_queued_block(vb, &vbq->free) {
            spin_lock(&vb->lock);
            if (vb->dirty && vb->dirty != VMAP_BBMAP_BITS) {
                unsigned long va_start = vb->va->va_start;
                start = min(start, va_start + (vb->dirty_min << PAGE_SHIFT));
                end = max(end, va_start + (vb->dirty_max << PAGE_SHIFT));
                flush = 1;
            }
            spin_unlock(&vb->lock);
        }
        rcu_read_unlock();
    }

    mutex_lock(&vmap_purge_lock);
    purge_fragmented_blocks_allcpus();
    if (!__purge_vmap_area_lazy(start, end) && flush)
        flush_tlb_kernel_range(start, end);
    mutex_unlock(&vmap_purge_lock);
}

void vm_unmap_aliases(void) { _vm_unmap_aliases(ULONG_MAX, 0, 0); }

void vm_unmap_ram(const void *mem, unsigned int count)
{
    unsigned long size = (unsigned long)count << PAGE_SHIFT;
    unsigned long addr = (unsigned long)mem;

    BUG_ON(!addr);
    BUG_ON(addr < VMALLOC_START);
    BUG_ON(addr > VMALLOC_END);
    BUG_ON(!PAGE_ALIGNED(addr));

    if (likely(count <= VMAP_MAX_ALLOC)) {
        vb_free(addr, size);
        return;
    }
    vmap_area *va = find_vmap_area(addr);
    BUG_ON(!va);
    vunmap_range_noflush(va->va_start, va->va_end);
    free_vmap_area_noflush(va);
}

void *vm_map_ram(page **pages, unsigned int count, int node)
{
    unsigned long size = (unsigned long)count << PAGE_SHIFT;
    unsigned long addr;
    void *mem;

    if (likely(count <= VMAP_MAX_ALLOC)) {
        mem = vb_alloc(size, GFP_KERNEL);
        if (IS_ERR_OR_NULL(mem))
            return nullptr;
        addr = (unsigned long)mem;
    } else {
        vmap_area *va = alloc_vmap_area(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END, node, GFP_KERNEL);
        if (IS_ERR(va))
            return nullptr;
        addr = va->va_start;
        mem = (void *)addr;
    }

    if (vmap_pages_range_noflush(addr, addr + size, PAGE_KERNEL, pages, PAGE_SHIFT) < 0) {
        vm_unmap_ram(mem, count);
        return nullptr;
    }
    return mem;
}
