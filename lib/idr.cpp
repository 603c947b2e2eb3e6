// The IDR (ids with pointers, over the radix tree) and the IDA (bare ids,
// bitmaps of 1024 ids in an XArray).
//
// Locking: IDR callers serialise changes themselves and may read under RCU.
// Every IDA operation holds the array's lock with interrupts disabled and
// allocates memory that may sleep only with the lock dropped, starting its
// search over afterwards.
#include <ovrel/idr.h>
#include <ovrel/err.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

// Hands out the lowest free integer ids in a range, either tied to a pointer or bare. The IDR half
// stores pointers at index id - base and lets the IDR_FREE tag, not the pointer, tell whether an
// id is taken; idr_alloc and idr_alloc_cyclic are range policies over idr_alloc_u32. The IDA half
// splits an id into a block index and a bit, keeps a sparse block inside the array entry itself
// and moves to an allocated bitmap when a higher bit is needed. XA_FREE_MARK steers its search
// past full blocks.
void idr_preload(gfp_t gfp_mask)
{
    // a failed preload is not an error: the allocation itself reports it
    (void)__radix_tree_preload(gfp_mask, IDR_PRELOAD_SIZE);
}

int idr_alloc_u32(idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp)
{
    radix_tree_iter iter;
    unsigned int base = idr->base;
    unsigned int id = *nextid;

    if (WARN_ON_ONCE(!(idr->idr_rt.flags & ROOT_IS_IDR)))
        idr->idr_rt.flags |= IDR_RT_MARKER;
    if (max < base)
        return -ENOSPC;
    // The tree is indexed from 0: with base 1, a request for id 0 or 1 starts at index 0, and
    // index 0 is reported as id 1.
    id = id < base ? 0 : id - base;
    radix_tree_iter_init(&iter, id);
    void **slot = idr_get_free(&idr->idr_rt, &iter, gfp, max - base);
    if (IS_ERR(slot))
        return PTR_ERR(slot);
    *nextid = iter.index + base;
    // The id was stored through nextid before ptr is published here, so if nextid points into the
    // object, a reader that finds it also finds its id. Clearing the tag then marks the id as
    // taken, even for a null ptr.
    radix_tree_iter_replace(&idr->idr_rt, &iter, slot, ptr);
    radix_tree_iter_tag_clear(&idr->idr_rt, &iter, IDR_FREE);
    return 0;
}

// The range excludes end: start 5 and end 8 allow ids 5 to 7. An end of 0 or less means up to
// INT_MAX, so the id fits the int result.
int idr_alloc(idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
    u32 id = start;
    if (WARN_ON_ONCE(start < 0))
        return -EINVAL;
    int ret = idr_alloc_u32(idr, ptr, &id, end > 0 ? end - 1 : INT_MAX, gfp);
    if (ret)
        return ret;
    return id;
}

int idr_alloc_cyclic(idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
    u32 id = idr->next;
    int max = end > 0 ? end - 1 : INT_MAX;
    // After id INT_MAX the stored next is negative as an int, so this also brings the search back
    // to start.
    if ((int)id < start)
        id = start;
    int err = idr_alloc_u32(idr, ptr, &id, max, gfp);
    // The upper part of the range is used up, so ids freed below the cursor get a second search
    // from start.
    if (err == -ENOSPC && id > (u32)start) {
        id = start;
        err = idr_alloc_u32(idr, ptr, &id, max, gfp);
    }
    if (err)
        return err;
    idr->next = id + 1;
    return id;
}

void *idr_remove(idr *idr, unsigned long id)
{
    return radix_tree_delete_item(&idr->idr_rt, id - idr->base, nullptr);
}

void *idr_find(const idr *idr, unsigned long id) { return radix_tree_lookup(&idr->idr_rt, id - idr->base); }

// Calls fn in ascending id order until it returns nonzero, and passes that value on.
int idr_for_each(const idr *idr, int (*fn)(int id, void *p, void *data), void *data)
{
    radix_tree_iter iter;
    void **slot;
    unsigned long base = idr->base;
    radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, 0) {
        unsigned long id = iter.index + base;
        if (WARN_ON_ONCE(id > INT_MAX))
            break;
        int ret = fn(id, radix_tree_deref_slot(slot), data);
        if (ret)
            return ret;
    }
    return 0;
}

// Finds the first non-null pointer at *nextid or above. The id found is written back, so the
// caller must add one before asking for the next; without a match *nextid is unchanged.
void *idr_get_next_ul(idr *idr, unsigned long *nextid)
{
    radix_tree_iter iter;
    void **slot;
    void *entry = nullptr;
    unsigned long base = idr->base;
    unsigned long id = *nextid;

    id = id < base ? 0 : id - base;
    radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, id) {
        entry = radix_tree_deref_slot(slot);
        if (!entry)
            continue;
        if (!xa_is_internal(entry))
            break;
        // a leaf may hold any pointer; only the retry entry, or an internal
        // entry in the head, means the tree changed under us
        if (slot != (void **)&idr->idr_rt.head && !xa_is_retry(entry))
            break;
        slot = radix_tree_iter_retry(&iter);
    }
    if (!slot)
        return nullptr;
    *nextid = iter.index + base;
    return entry;
}

void *idr_get_next(idr *idr, int *nextid)
{
    unsigned long id = *nextid;
    void *entry = idr_get_next_ul(idr, &id);
    if (WARN_ON_ONCE(id > INT_MAX))
        return nullptr;
    *nextid = id;
    return entry;
}

void *idr_replace(idr *idr, void *ptr, unsigned long id)
{
    radix_tree_node *node;
    void **slot = nullptr;
    id -= idr->base;
    void *entry = __radix_tree_lookup(&idr->idr_rt, id, &node, &slot);
    // A slot can exist for an id that was never allocated, and an allocated id may hold null, so
    // the tag decides.
    if (!slot || radix_tree_tag_get(&idr->idr_rt, id, IDR_FREE))
        return ERR_PTR(-ENOENT);
    __radix_tree_replace(&idr->idr_rt, node, slot, ptr);
    return entry;
}

// Releases the tree's nodes only; the objects behind the pointers remain the caller's.
void idr_destroy(idr *idr)
{
    void *node = idr->idr_rt.head;
    if (radix_tree_is_internal_node(node))
        radix_tree_free_nodes(node);
    __atomic_store_n(&idr->idr_rt.head, (void *)nullptr, __ATOMIC_RELEASE);
    // In an empty tree every id is free, and the root tag must say so for later allocations.
    idr->idr_rt.flags |= 1U << (ROOT_TAG_SHIFT + IDR_FREE);
}

// --- IDA -----------------------------------------------------------------------

static unsigned int find_next_zero(const unsigned long *words, unsigned int nbits, unsigned int start)
{
    for (unsigned int bit = start; bit < nbits;) {
        // Inverting turns the search into one for a set bit. For the word 0b0111 and start 1, the
        // shifted inverse has its lowest set bit at 2, giving bit 3.
        unsigned long word = ~words[bit / BITS_PER_LONG] >> (bit % BITS_PER_LONG);
        if (word) {
            bit += __builtin_ctzl(word);
            return bit < nbits ? bit : nbits;
        }
        bit = (bit / BITS_PER_LONG + 1) * BITS_PER_LONG;
    }
    return nbits;
}

static bool ida_bitmap_full(const ida_bitmap *b)
{
    for (unsigned int i = 0; i < IDA_BITMAP_LONGS; i++)
        if (~b->bitmap[i])
            return false;
    return true;
}

static bool ida_bitmap_empty(const ida_bitmap *b)
{
    for (unsigned int i = 0; i < IDA_BITMAP_LONGS; i++)
        if (b->bitmap[i])
            return false;
    return true;
}

// Takes the lowest free id from min to max, both included. Whenever the lock was dropped to get
// memory, the search starts over from min, because the array may have changed.
int ida_alloc_range(ida *ida, unsigned int min, unsigned int max, gfp_t gfp)
{
    XA_STATE(xas, &ida->xa, min / IDA_BITMAP_BITS);
    // Id 1100 lies in block 1 at bit 76.
    unsigned int bit = min % IDA_BITMAP_BITS;
    unsigned long flags;
    ida_bitmap *alloc = nullptr; // the spare bitmap
    void *entry;

    if ((int)min < 0)
        return -ENOSPC;
    // Ids are returned as int, with negative values kept for errors.
    if ((int)max < 0)
        max = INT_MAX;

retry:
    xas_lock_irqsave(&xas, flags);
next:
    entry = xas_find_marked(&xas, max / IDA_BITMAP_BITS, XA_FREE_MARK);
    // The lower bound matters only in the block that holds min; later blocks are searched from
    // their first bit.
    if (xas.index > min / IDA_BITMAP_BITS)
        bit = 0;
    if (xas.index * IDA_BITMAP_BITS + bit > max)
        goto nospc;

    if (xa_is_value(entry)) {
        unsigned long tmp = xa_to_value(entry);
        // A value entry holds the low BITS_PER_XA_VALUE ids of its block, 63 on 64-bit machines,
        // without a separate allocation.
        if (bit < BITS_PER_XA_VALUE) {
            bit = find_next_zero(&tmp, BITS_PER_XA_VALUE, bit);
            if (xas.index * IDA_BITMAP_BITS + bit > max)
                goto nospc;
            if (bit < BITS_PER_XA_VALUE) {
                tmp |= 1UL << bit;
                xas_store(&xas, xa_mk_value(tmp));
                goto out;
            }
        }
        // the block outgrows its value entry: convert it to a bitmap
        ida_bitmap *bitmap = alloc ? alloc : (ida_bitmap *)kzalloc(sizeof(*bitmap), GFP_NOWAIT);
        if (!bitmap)
            goto alloc;
        alloc = nullptr;
        bitmap->bitmap[0] = tmp;
        xas_store(&xas, bitmap);
        if (xas_error(&xas)) {
            // The bitmap did not get into the array. It is cleared because a spare must be all
            // zero when it is used again.
            bitmap->bitmap[0] = 0;
            alloc = bitmap;
            goto out;
        }
        entry = bitmap;
    }

    if (entry) {
        ida_bitmap *bitmap = (ida_bitmap *)entry;
        bit = find_next_zero(bitmap->bitmap, IDA_BITMAP_BITS, bit);
        if (xas.index * IDA_BITMAP_BITS + bit > max)
            goto nospc;
        // The block has free ids only below min, so the search goes on with the next marked block.
        if (bit == IDA_BITMAP_BITS)
            goto next;
        bitmap->bitmap[bit / BITS_PER_LONG] |= 1UL << (bit % BITS_PER_LONG);
        // A full block loses its mark so that searches pass it by; ida_free sets it again.
        if (ida_bitmap_full(bitmap))
            xas_clear_mark(&xas, XA_FREE_MARK);
    } else if (bit < BITS_PER_XA_VALUE) {
        xas_store(&xas, xa_mk_value(1UL << bit));
    } else {
        ida_bitmap *bitmap = alloc ? alloc : (ida_bitmap *)kzalloc(sizeof(*bitmap), GFP_NOWAIT);
        if (!bitmap)
            goto alloc;
        alloc = nullptr;
        bitmap->bitmap[bit / BITS_PER_LONG] |= 1UL << (bit % BITS_PER_LONG);
        xas_store(&xas, bitmap);
        if (xas_error(&xas)) {
            memset(bitmap, 0, sizeof(*bitmap));
            alloc = bitmap; // keep it for the next attempt
        }
    }
out:
    xas_unlock_irqrestore(&xas, flags);
    // True when a store failed for want of memory and some has now been obtained.
    if (xas_nomem(&xas, gfp)) {
        xas.index = min / IDA_BITMAP_BITS;
        bit = min % IDA_BITMAP_BITS;
        goto retry;
    }
    kfree(alloc);
    if (xas_error(&xas)) {
        if (xas_error(&xas) == -ENOMEM) {
            xas_lock_irqsave(&xas, flags);
            xa_prune_empty(&ida->xa);
            xas_unlock_irqrestore(&xas, flags);
        }
        return xas_error(&xas);
    }
    return xas.index * IDA_BITMAP_BITS + bit;
alloc:
    xas_unlock_irqrestore(&xas, flags);
    // Sleeping is allowed here if gfp permits it. The new bitmap is kept as the spare across the
    // retry.
    alloc = (ida_bitmap *)kzalloc(sizeof(*alloc), gfp);
    if (!alloc)
        return -ENOMEM;
    xas_set(&xas, min / IDA_BITMAP_BITS);
    bit = min % IDA_BITMAP_BITS;
    goto retry;
nospc:
    xas_unlock_irqrestore(&xas, flags);
    kfree(alloc);
    return -ENOSPC;
}

void ida_free(ida *ida, unsigned int id)
{
    XA_STATE(xas, &ida->xa, id / IDA_BITMAP_BITS);
    unsigned int bit = id % IDA_BITMAP_BITS;
    unsigned long flags;

    if ((int)id < 0)
        return;
    xas_lock_irqsave(&xas, flags);
    void *entry = xas_load(&xas);
    if (xa_is_value(entry)) {
        unsigned long v = xa_to_value(entry);
        // Bits beyond the value entry were never handed out, and shifting by them would be
        // undefined.
        if (bit >= BITS_PER_XA_VALUE || !(v & (1UL << bit)))
            goto err;
        v &= ~(1UL << bit);
        // A block without ids leaves the array, so no empty entry stays behind.
        xas_store(&xas, v ? xa_mk_value(v) : nullptr);
    } else {
        ida_bitmap *bitmap = (ida_bitmap *)entry;
        if (!bitmap || !(bitmap->bitmap[bit / BITS_PER_LONG] & (1UL << (bit % BITS_PER_LONG))))
            goto err;
        bitmap->bitmap[bit / BITS_PER_LONG] &= ~(1UL << (bit % BITS_PER_LONG));
        // The block may have been full and unmarked; now it has a free id again.
        xas_set_mark(&xas, XA_FREE_MARK);
        if (ida_bitmap_empty(bitmap)) {
            kfree(bitmap);
            xas_store(&xas, nullptr);
        }
    }
    xas_unlock_irqrestore(&xas, flags);
    return;
err:
    xas_unlock_irqrestore(&xas, flags);
    WARN(1, "ida_free called for id=%d which is not allocated.\n", id);
}

// Drops every id at once: bitmaps are freed, while value entries own no memory and are just
// cleared.
void ida_destroy(ida *ida)
{
    XA_STATE(xas, &ida->xa, 0);
    unsigned long flags;
    void *entry;
    xas_lock_irqsave(&xas, flags);
    xas_for_each(&xas, entry, ULONG_MAX) {
        if (!xa_is_value(entry))
            kfree(entry);
        xas_store(&xas, nullptr);
    }
    xas_unlock_irqrestore(&xas, flags);
}
