// Reverse-mapping roots: anon_vma records, their chain records, and the
// rules that link memory areas to them at first fault, split and fork.
//
// Locking: only the root anon_vma's rwsem is taken; it covers every anon_vma
// of the tree, their interval trees and chain records. The root lock (write)
// comes before the address space's page_table_lock. Folio lookups run under
// RCU on type-stable records and re-check that the folio is still mapped.
#include <ovrel/rmap.h>
#include <ovrel/mm.h>
#include <ovrel/slab.h>
#include <ovrel/rcupdate.h>
#include <ovrel/spinlock.h>
#include <ovrel/errno.h>
#include <ovrel/bug.h>
#include "rmap_internal.h"

static kmem_cache *anon_vma_cachep;
static kmem_cache *anon_vma_chain_cachep;

void anon_vma_ctor(void *obj)
{
    auto *av = static_cast<anon_vma *>(obj);
    init_rwsem(&av->rwsem);
    atomic_set(&av->ref_count, 0);
    av->interval_tree = RB_ROOT_CACHED;
}

void anon_vma_init(void)
{
    // Type-stable under RCU: lockless readers may look at a freed record.
    anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(anon_vma), 0,
                                        SLAB_DESTROY_BY_RCU | SLAB_PANIC_ON_FAILURE | SLAB_MEMCG_ACCOUNT,
                                        anon_vma_ctor);
    anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(anon_vma_chain), 8,
                                              SLAB_PANIC_ON_FAILURE | SLAB_MEMCG_ACCOUNT, nullptr);
}

static anon_vma *anon_vma_alloc(void)
{
    auto *av = static_cast<anon_vma *>(kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL));
    if (!av)
        return nullptr;
    atomic_set(&av->ref_count, 1);
    av->child_count = 0;
    av->active_vma_count = 0;
    av->parent = av;
    av->root = av;
    return av;
}

static void anon_vma_free(anon_vma *av)
{
    // A reader in folio_lock_anon_vma_read may hold the root lock without a
    // reference; taking it once waits it out (pairs with the barrier of the
    // atomic decrement that brought us here).
    if (rwsem_is_locked(&av->root->rwsem)) {
        anon_vma_lock_write(av);
        anon_vma_unlock_write(av);
    }
    kmem_cache_free(anon_vma_cachep, av);
}

static anon_vma_chain *anon_vma_chain_alloc(gfp_t gfp)
{
    return static_cast<anon_vma_chain *>(kmem_cache_alloc(anon_vma_chain_cachep, gfp));
}

static void anon_vma_chain_free(anon_vma_chain *avc) { kmem_cache_free(anon_vma_chain_cachep, avc); }

void anon_vma_chain_link(vm_area_struct *vma, anon_vma_chain *avc, anon_vma *av)
{
    avc->vma = vma;
    avc->anon_vma = av;
    list_add(&avc->area_link, &vma->anon_vma_chain);
    anon_vma_interval_tree_insert(avc, &av->interval_tree);
}

void __put_anon_vma(anon_vma *av)
{
    anon_vma *root = av->root;
    anon_vma_free(av);
    if (root != av && atomic_dec_and_test(&root->ref_count))
        anon_vma_free(root);
}

int anon_vma_prepare(vm_area_struct *vma)
{
    if (likely(READ_ONCE(vma->anon_vma)))
        return 0;
    return __anon_vma_prepare(vma);
}

int __anon_vma_prepare(vm_area_struct *vma)
{
    mm_struct *mm = vma->vm_mm;
    anon_vma *av, *allocated = nullptr;

    anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
    if (!avc)
        return -ENOMEM;

    av = find_mergeable_anon_vma(vma);
    if (!av) {
        av = anon_vma_alloc();
        if (unlikely(!av)) {
            anon_vma_chain_free(avc);
            return -ENOMEM;
        }
        allocated = av;
        av->child_count++; // a new root counts its self-parent link
    }

    anon_vma_lock_write(av);
    spin_lock(&mm->page_table_lock);
    if (likely(!vma->anon_vma)) {
        vma->anon_vma = av;
        anon_vma_chain_link(vma, avc, av);
        av->active_vma_count++;
        allocated = nullptr;
        avc = nullptr;
    }
    spin_unlock(&mm->page_table_lock);
    anon_vma_unlock_write(av);

    // another thread of the process won the race
    if (unlikely(allocated))
        put_anon_vma(allocated);
    if (unlikely(avc))
        anon_vma_chain_free(avc);
    return 0;
}

// Takes the root lock of `av` unless `root` (the one held so far, or null)
// is it already; a different root on one area's list is a warning.
static anon_vma *lock_anon_vma_root(anon_vma *root, anon_vma *av) __no_thread_safety_analysis // lock chosen at run time
{
    anon_vma *new_root = av->root;
    if (new_root != root) {
        if (WARN_ON_ONCE(root))
            up_write(&root->rwsem);
        root = new_root;
        down_write(&root->rwsem);
    }
    return root;
}

static void unlock_anon_vma_root(anon_vma *root) __no_thread_safety_analysis // as above
{
    if (root)
        up_write(&root->rwsem);
}

int anon_vma_clone(vm_area_struct *dst, vm_area_struct *src)
{
    anon_vma *root = nullptr;
    // from the oldest (the root, last on the list) to the newest
    for (list_head *l = src->anon_vma_chain.prev; l != &src->anon_vma_chain; l = l->prev) {
        anon_vma_chain *pavc = list_entry(l, anon_vma_chain, area_link);
        anon_vma_chain *avc = anon_vma_chain_alloc(GFP_NOWAIT | __GFP_NOWARN);
        if (unlikely(!avc)) {
            unlock_anon_vma_root(root);
            root = nullptr;
            avc = anon_vma_chain_alloc(GFP_KERNEL);
            if (!avc)
                goto enomem_failure;
        }
        anon_vma *av = pavc->anon_vma;
        root = lock_anon_vma_root(root, av);
        anon_vma_chain_link(dst, avc, av);

        // Reuse an anon_vma that has no areas left and at most one child,
        // so that chains do not grow without bound under repeated fork.
        if (!dst->anon_vma && src->anon_vma && av->child_count < 2 && av->active_vma_count == 0)
            dst->anon_vma = av;
    }
    if (dst->anon_vma)
        dst->anon_vma->active_vma_count++;
    unlock_anon_vma_root(root);
    return 0;

enomem_failure:
    // undo the links made so far; the area ends without an anon_vma
    dst->anon_vma = nullptr;
    unlink_anon_vmas(dst);
    return -ENOMEM;
}

int anon_vma_fork(vm_area_struct *vma, vm_area_struct *pvma)
{
    if (!pvma->anon_vma)
        return 0;

    // the child's field was copied from the parent
    vma->anon_vma = nullptr;
    int error = anon_vma_clone(vma, pvma);
    if (error)
        return error;
    if (vma->anon_vma) // an existing anon_vma was reused
        return 0;

    anon_vma *av = anon_vma_alloc();
    if (!av)
        goto out_error;
    av->active_vma_count++;
    {
        anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
        if (!avc)
            goto out_error_free_anon_vma;

        av->root = pvma->anon_vma->root;
        av->parent = pvma->anon_vma;
        get_anon_vma(av->root);
        vma->anon_vma = av;
        anon_vma_lock_write(av);
        anon_vma_chain_link(vma, avc, av);
        av->parent->child_count++;
        anon_vma_unlock_write(av);
    }
    return 0;

out_error_free_anon_vma:
    put_anon_vma(av);
out_error:
    unlink_anon_vmas(vma);
    return -ENOMEM;
}

void unlink_anon_vmas(vm_area_struct *vma)
{
    anon_vma_chain *avc, *next;
    anon_vma *root = nullptr;

    if (list_empty(&vma->anon_vma_chain)) {
        if (vma->anon_vma) {
            vma->anon_vma->active_vma_count--;
            vma->anon_vma = nullptr;
        }
        return;
    }

    // newest first; records of anon_vmas left empty stay for the second pass
    list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, area_link) {
        anon_vma *av = avc->anon_vma;
        root = lock_anon_vma_root(root, av);
        anon_vma_interval_tree_remove(avc, &av->interval_tree);
        if (RB_EMPTY_ROOT(&av->interval_tree.rb_root)) {
            av->parent->child_count--;
            continue;
        }
        list_del(&avc->area_link);
        anon_vma_chain_free(avc);
    }
    if (vma->anon_vma) {
        vma->anon_vma->active_vma_count--;
        vma->anon_vma = nullptr;
    }
    unlock_anon_vma_root(root);

    // Put the emptied anon_vmas outside the lock (freeing takes it); the
    // newest-first order frees the root last.
    list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, area_link) {
        list_del(&avc->area_link);
        put_anon_vma(avc->anon_vma);
        anon_vma_chain_free(avc);
    }
}

// ---- finding a folio's anon_vma ----

// The folio's anon_vma when its mapping word says "anonymous, not merged".
static anon_vma *folio_anon_vma_raw(folio *f)
{
    unsigned long mapping = (unsigned long)READ_ONCE(f->page.mapping);
    if ((mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON)
        return nullptr;
    return (anon_vma *)(mapping - PAGE_MAPPING_ANON);
}

// Takes a reference unless the count is 0 (a record being freed).
static bool anon_vma_tryget(anon_vma *av)
{
    int old = atomic_read(&av->ref_count);
    do {
        if (old == 0)
            return false;
    } while (!atomic_try_cmpxchg(&av->ref_count, &old, old + 1));
    return true;
}

anon_vma *folio_get_anon_vma(folio *f)
{
    anon_vma *av = nullptr;

    rcu_read_lock();
    anon_vma *cand = folio_anon_vma_raw(f);
    if (!cand || !folio_mapped(f))
        goto out;
    if (!anon_vma_tryget(cand))
        goto out;
    // the record may have been freed and reused meanwhile: "still mapped"
    // proves it is still this folio's
    if (!folio_mapped(f)) {
        rcu_read_unlock();
        put_anon_vma(cand);
        return nullptr;
    }
    av = cand;
out:
    rcu_read_unlock();
    return av;
}

anon_vma *folio_lock_anon_vma_read(folio *f, rmap_walk_request *rwc) __no_thread_safety_analysis // returns with the lock held
{
    anon_vma *av = nullptr;

    rcu_read_lock();
    anon_vma *cand = folio_anon_vma_raw(f);
    if (!cand || !folio_mapped(f))
        goto out;

    {
        anon_vma *root = READ_ONCE(cand->root);
        if (down_read_trylock(&root->rwsem)) {
            if (!folio_mapped(f)) {
                up_read(&root->rwsem);
                goto out;
            }
            av = cand;
            goto out;
        }
    }
    if (rwc && rwc->try_lock_only) {
        rwc->contended = true;
        goto out;
    }

    // pin the record before sleeping for its lock
    if (!anon_vma_tryget(cand))
        goto out;
    if (!folio_mapped(f)) {
        rcu_read_unlock();
        put_anon_vma(cand);
        return nullptr;
    }
    rcu_read_unlock();
    anon_vma_lock_read(cand);
    if (atomic_dec_and_test(&cand->ref_count)) {
        // we held the last reference: nobody maps the folio through it
        anon_vma_unlock_read(cand);
        __put_anon_vma(cand);
        return nullptr;
    }
    return cand;

out:
    rcu_read_unlock();
    return av;
}
