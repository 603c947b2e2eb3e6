// Resizable hash tables: initialisation, the insertion slow path, the
// deferred resize worker, destruction and walkers.
#include <ovrel/rhashtable.h>
#include <ovrel/bug.h>
#include <ovrel/kernel.h>
#include <ovrel/log2.h>
#include <ovrel/random.h>
#include <ovrel/slab.h>

// Keeps objects in hash chains whose bucket table can be replaced while readers and inserters
// carry on. Tables are linked through future_tbl from ht->tbl to the newest one: an inserter
// follows the links and adds to the last table, while the worker moves chains from the first table
// to the last, publishes the successor and leaves the old table to RCU. Bucket locks guard the
// chains, ht->mutex keeps worker and destruction apart, and ht->lock guards the walker lists. A
// walk goes enter, start, next or peek, stop, exit, where start to stop may repeat.
#define HASH_DEFAULT_SIZE 64UL
#define HASH_MIN_SIZE 4U
// the RCU record of a table not queued for freeing
#define RHT_RCU_UNUSED ((rcu_callback_t)~0UL)

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed)
{
    // length counts u32 words, not bytes; rhashtable_init divides key_len by 4 before it picks
    // this function.
    return jhash2((const u32 *)key, length, seed);
}

static u32 rhashtable_jhash(const void *key, u32 length, u32 seed) { return jhash(key, length, seed); }

// Nested tables: pages of RHT_NESTED_WORDS words. The top page uses its first
// 2^nest entries (the low nest bits of the bucket number); every level below
// takes the next RHT_NESTED_SHIFT bits; the last level's entries are the
// bucket words.
#define RHT_NESTED_SHIFT 9U
#define RHT_NESTED_WORDS (1U << RHT_NESTED_SHIFT)
#define RHT_NESTED_PAGE_BYTES (RHT_NESTED_WORDS * sizeof(void *))

// Read by lookups where a nested page is missing; never locked or written.
static rhash_lock_head *rht_empty_bucket;

static void **nested_top(const bucket_table *tbl)
{
    // In a nested table buckets[0] holds the address of the top page, not a chain.
    return (void **)__atomic_load_n(&tbl->buckets[0], __ATOMIC_ACQUIRE);
}

// `size` is the number of buckets below each entry of `page`.
static void nested_pages_free(void **page, unsigned int size)
{
    // At size 1 the entries are bucket words, not pages, so the recursion ends. With 2^19 buckets
    // and nest 1, size runs through 2^18, 2^9 and 1, which makes three levels of pages.
    if (size > 1) {
        for (unsigned int i = 0; i < RHT_NESTED_WORDS; i++)
            if (page[i])
                nested_pages_free((void **)page[i], size >> RHT_NESTED_SHIFT);
    }
    kfree(page);
}

static void bucket_table_free(bucket_table *tbl)
{
    // The two kinds come from different allocators, so each needs its own release call. Objects
    // still in the chains are not touched.
    if (tbl->nest) {
        void **top = nested_top(tbl);
        if (top)
            nested_pages_free(top, tbl->size >> tbl->nest);
        kfree(tbl);
        return;
    }
    kvfree(tbl);
}

// Walks the pages down to bucket `hash`. With `ht`, missing pages are
// allocated (zero-filled, atomic) and installed by compare-and-exchange;
// without, a missing page answers null.
static rhash_lock_head **nested_bucket(rhashtable *ht, const bucket_table *tbl, unsigned int hash)
{
    // With 1024 buckets nest is 1 and size starts at 512. Bucket 5 selects top entry 1, leaves sub
    // at 2 and ends at word 2 of the page below, where size has become 1.
    unsigned int size = tbl->size >> tbl->nest;
    hash &= tbl->size - 1;
    unsigned int sub = hash >> tbl->nest;
    void **page = nested_top(tbl);
    void **slot = &page[hash & ((1U << tbl->nest) - 1)];

    while (size > 1) {
        page = (void **)__atomic_load_n(slot, __ATOMIC_ACQUIRE);
        if (!page) {
            if (!ht)
                return nullptr;
            // The page has to be zeroed before it is installed: other threads can follow the slot
            // as soon as the exchange succeeds, and they take a null entry as empty.
            void **fresh = (void **)kzalloc(RHT_NESTED_PAGE_BYTES, GFP_ATOMIC);
            if (!fresh)
                return nullptr;
            void *expected = nullptr;
            if (__atomic_compare_exchange_n(slot, &expected, (void *)fresh, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE)) {
                page = fresh;
            } else {
                // another inserter installed this page first
                kfree(fresh);
                // The failed exchange has stored the winner's page in expected.
                page = (void **)expected;
            }
        }
        slot = &page[sub & (RHT_NESTED_WORDS - 1)];
        sub >>= RHT_NESTED_SHIFT;
        size >>= RHT_NESTED_SHIFT;
    }
    return (rhash_lock_head **)slot;
}

rhash_lock_head **__rht_bucket_nested(const bucket_table *tbl, unsigned int hash)
{
    return nested_bucket(nullptr, tbl, hash);
}

rhash_lock_head **rht_bucket_nested(const bucket_table *tbl, unsigned int hash)
{
    rhash_lock_head **bkt = nested_bucket(nullptr, tbl, hash);
    // Readers get a shared empty word, so a page that was never allocated looks like an empty
    // bucket to them. __rht_bucket_nested answers null for callers that must tell the two apart.
    return bkt ? bkt : &rht_empty_bucket;
}

rhash_lock_head **rht_bucket_nested_insert(rhashtable *ht, bucket_table *tbl, unsigned int hash)
{
    return nested_bucket(ht, tbl, hash);
}

// A table of nbuckets (a power of two, at least RHT_NESTED_WORDS) built from
// pages; only the top page is allocated now.
static bucket_table *nested_bucket_table_alloc(size_t nbuckets, gfp_t gfp)
{
    bucket_table *tbl = (bucket_table *)kzalloc(sizeof(bucket_table) + sizeof(tbl->buckets[0]), gfp);
    if (!tbl)
        return nullptr;
    void **top = (void **)kzalloc(RHT_NESTED_PAGE_BYTES, gfp);
    if (!top) {
        kfree(tbl);
        return nullptr;
    }
    tbl->buckets[0] = (rhash_lock_head *)top;
    // Lower levels use 9 bits each and the top page takes the remaining 1 to 9. The result is
    // never 0, because 0 marks a flat table. For 1024 buckets it is (10 - 1) % 9 + 1 = 1, for 2^18
    // buckets (18 - 1) % 9 + 1 = 9.
    tbl->nest = (unsigned int)((ilog2(nbuckets) - 1) % RHT_NESTED_SHIFT) + 1;
    return tbl;
}

static void bucket_table_free_rcu(rcu_head *head)
{
    bucket_table_free(container_of(head, bucket_table, rcu));
}

// Large tables that cannot be had in one piece in atomic context are built
// from pages instead; the worker later replaces them with a flat table.
static bucket_table *bucket_table_alloc(rhashtable *ht, size_t nbuckets, gfp_t gfp)
{
    size_t size = sizeof(bucket_table) + nbuckets * sizeof(rhash_lock_head *);
    bucket_table *tbl = (bucket_table *)kvzalloc(size, gfp);
    // A plain GFP_KERNEL caller gets null rather than a nested table, and so does a request for
    // fewer than 1024 buckets.
    if (!tbl && gfp != GFP_KERNEL && gfp != (GFP_KERNEL | __GFP_NOFAIL) && nbuckets >= 1024)
        tbl = nested_bucket_table_alloc(nbuckets, gfp);
    if (!tbl)
        return nullptr;
    tbl->size = (unsigned int)nbuckets;
    tbl->rcu.func = RHT_RCU_UNUSED;
    INIT_LIST_HEAD(&tbl->walkers);
    // Each table gets its own seed, which lets a replacement of equal size break up an overlong
    // chain.
    tbl->hash_rnd = get_random_u32();
    return tbl;
}

static bucket_table *rhashtable_last_table(rhashtable *ht, bucket_table *tbl)
{
    bucket_table *new_tbl;
    // Answers tbl itself if no newer table is attached to it.
    do {
        new_tbl = tbl;
        tbl = rcu_dereference(tbl->future_tbl);
    } while (tbl);
    return new_tbl;
}

// Moves the last object of the chain at old_hash to the newest table.
static int rhashtable_rehash_one(rhashtable *ht, rhash_lock_head **bkt, unsigned int old_hash)
{
    bucket_table *old_tbl = ht->tbl;
    bucket_table *new_tbl = rhashtable_last_table(ht, old_tbl);
    rhash_head *head, *next, *entry;
    rhash_head **pprev = nullptr;
    unsigned int new_hash;
    int err = -EAGAIN;

    // The code below indexes buckets[] directly, which a nested table does not support. -EAGAIN
    // makes the worker run again, and it can then attach a flat table behind the nested one.
    if (new_tbl->nest)
        goto out;
    // An empty chain leaves -ENOENT, the sign for rhashtable_rehash_chain to stop. Otherwise the
    // loop ends with entry on the last object and pprev on the link leading to it, or null if it
    // is the only one. Moving the last object first protects readers: one standing on it has no
    // old entries left to visit when its next pointer turns into the new chain.
    err = -ENOENT;
    for (entry = rht_ptr_exclusive(bkt); !rht_is_a_nulls(entry); entry = entry->next) {
        err = 0;
        next = entry->next;
        if (rht_is_a_nulls(next))
            break;
        pprev = &entry->next;
    }
    if (err)
        goto out;

    // Size and seed differ between the tables, so the old bucket number cannot be reused.
    new_hash = rht_head_hashfn(ht, new_tbl, entry, ht->p);
    {
        rhash_lock_head **nbkt = &new_tbl->buckets[new_hash];
        // The old bucket is already locked, so bucket locks nest from the older table to the newer
        // one. Taking them the other way round could deadlock.
        rht_lock(new_tbl, nbkt);
        head = rht_ptr_exclusive(nbkt);
        // The object joins the new chain before it leaves the old one, so a reader may meet it
        // twice but does not find it in neither. Only the chain link changes, so in a list table
        // the objects listed behind it move along.
        __atomic_store_n(&entry->next, head, __ATOMIC_RELEASE);
        rht_assign_locked(nbkt, entry);
        rht_unlock(new_tbl, nbkt);
    }
    // cut it off the old chain: its predecessor takes the old end marker
    if (pprev)
        __atomic_store_n(pprev, next, __ATOMIC_RELEASE);
    else
        rht_assign_locked(bkt, next);
out:
    return err;
}

static int rhashtable_rehash_chain(rhashtable *ht, unsigned int old_hash)
{
    bucket_table *old_tbl = ht->tbl;
    rhash_lock_head **bkt = rht_bucket_var(old_tbl, old_hash);
    int err;

    if (!bkt)
        return 0; // a missing nested page holds no entries
    rht_lock(old_tbl, bkt);
    // One object moves per call. The old bucket stays locked throughout, and an inserter that gets
    // the lock afterwards sees future_tbl set and goes on to the newer table.
    while (!(err = rhashtable_rehash_one(ht, bkt, old_hash)))
        ;
    if (err == -ENOENT)
        err = 0;
    rht_unlock(old_tbl, bkt);
    return err;
}

// The exchange succeeds only while future_tbl is null, so one of several competing threads wins.
// On -EEXIST the caller still owns new_tbl and has to free it.
static int rhashtable_rehash_attach(rhashtable *ht, bucket_table *old_tbl, bucket_table *new_tbl)
{
    // another table attached first
    if (cmpxchg(&old_tbl->future_tbl, (bucket_table *)nullptr, new_tbl) != nullptr)
        return -EEXIST;
    return 0;
}

static int rhashtable_rehash_table(rhashtable *ht)
{
    // Objects go straight to the newest table, not to the next one. With A, B and C linked, the
    // chains of A land in C, B becomes ht->tbl, and -EAGAIN asks for another run to empty B.
    bucket_table *old_tbl = ht->tbl;
    bucket_table *new_tbl = rcu_dereference(old_tbl->future_tbl);
    rhashtable_walker *walker;
    unsigned int old_hash;
    int err;

    if (!new_tbl)
        return 0;

    for (old_hash = 0; old_hash < old_tbl->size; old_hash++) {
        // If a chain fails, ht->tbl stays as it is and the chains already moved stay moved; a
        // later run finds those buckets empty and passes over them.
        err = rhashtable_rehash_chain(ht, old_hash);
        if (err)
            return err;
    }

    // Published only after the old buckets have been emptied, so whoever starts at the new table
    // misses no object left behind.
    rcu_assign_pointer(ht->tbl, new_tbl);

    // Detaching the walkers and marking the RCU record share one hold of ht->lock.
    // rhashtable_walk_stop therefore either has its walker on this list in time or sees the mark
    // and lets go of the table.
    spin_lock(&ht->lock);
    list_head *pos, *n;
    list_for_each_safe(pos, n, &old_tbl->walkers) {
        walker = list_entry(pos, rhashtable_walker, list);
        walker->tbl = nullptr;
    }
    // the RCU record now names the freeing callback (walkers check it)
    old_tbl->rcu.func = bucket_table_free_rcu;
    call_rcu(&old_tbl->rcu, bucket_table_free_rcu);
    spin_unlock(&ht->lock);

    return rcu_dereference(new_tbl->future_tbl) ? -EAGAIN : 0;
}

static int rhashtable_rehash_alloc(rhashtable *ht, bucket_table *old_tbl, unsigned int size)
{
    bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
    if (!new_tbl)
        return -ENOMEM;
    int err = rhashtable_rehash_attach(ht, old_tbl, new_tbl);
    // The losing table was never visible to readers, so it can be freed without a grace period.
    if (err)
        bucket_table_free(new_tbl);
    return err;
}

static int rhashtable_shrink(rhashtable *ht)
{
    bucket_table *old_tbl = ht->tbl;
    unsigned int nelems = (unsigned int)atomic_read(&ht->nelems);
    unsigned int size = 0;

    // 100 elements give 150, rounded up to 256 buckets. An empty table gives 0 and falls back to
    // min_size below.
    if (nelems)
        size = (unsigned int)roundup_pow_of_two(nelems * 3 / 2);
    if (size < ht->p.min_size)
        size = ht->p.min_size;
    // Nothing to gain counts as success, so the worker does not queue itself again for it.
    if (old_tbl->size <= size)
        return 0;
    if (rcu_dereference(old_tbl->future_tbl))
        return -EEXIST;
    return rhashtable_rehash_alloc(ht, old_tbl, size);
}

static void rht_deferred_worker(work_struct *work)
{
    rhashtable *ht = container_of(work, rhashtable, run_work);
    bucket_table *tbl;
    int err = 0;

    mutex_lock(&ht->mutex);
    rcu_read_lock();
    // The load is judged on the newest table, where insertions end up, whereas the move further
    // down starts from ht->tbl. A nested table whose load calls for no change is still replaced by
    // a flat one of the same size.
    tbl = rhashtable_last_table(ht, ht->tbl);
    if (rht_grow_above_75(ht, tbl))
        err = rhashtable_rehash_alloc(ht, tbl, tbl->size * 2);
    else if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl))
        err = rhashtable_shrink(ht);
    else if (tbl->nest)
        err = rhashtable_rehash_alloc(ht, tbl, tbl->size);

    // -EEXIST means a newer table is already attached, so there are chains to move all the same.
    // The first error is kept, and any nonzero result, -ENOMEM included, queues the worker again.
    if (!err || err == -EEXIST) {
        int nerr = rhashtable_rehash_table(ht);
        err = err ?: nerr;
    }
    rcu_read_unlock();
    mutex_unlock(&ht->mutex);

    if (err)
        schedule_work(&ht->run_work);
}

// Attaches a bigger table to tbl from the insertion path (atomic context).
static int rhashtable_insert_rehash(rhashtable *ht, bucket_table *tbl)
{
    bucket_table *old_tbl, *new_tbl;
    unsigned int size;
    int err;

    old_tbl = rcu_dereference(ht->tbl);
    size = tbl->size;
    // Above 75% load the new table doubles. Otherwise it keeps the size and relies on a new seed
    // to spread the chains, which is allowed only while tbl is still ht->tbl; -EBUSY keeps such
    // rehashes from piling up behind one already in progress.
    err = -EBUSY;
    if (rht_grow_above_75(ht, tbl))
        size *= 2;
    else if (old_tbl != tbl)
        goto fail;

    err = -ENOMEM;
    new_tbl = bucket_table_alloc(ht, size, GFP_ATOMIC | __GFP_NOWARN);
    if (new_tbl == nullptr)
        goto fail;

    err = rhashtable_rehash_attach(ht, tbl, new_tbl);
    if (err) {
        bucket_table_free(new_tbl);
        // Losing the race still leaves a newer table in place, so the insertion can be retried.
        if (err == -EEXIST)
            err = 0;
    } else {
        schedule_work(&ht->run_work);
    }
    return err;

fail:
    // a newer table appeared meanwhile: the insertion can go there
    if (likely(rcu_access_pointer(tbl->future_tbl)))
        return 0;
    // The worker allocates with GFP_KERNEL and may succeed where the atomic attempt did not. The
    // insertion itself still fails with -ENOMEM.
    if (err == -ENOMEM)
        schedule_work(&ht->run_work);
    return err;
}

static void *rhashtable_lookup_one(rhashtable *ht, rhash_lock_head **bkt, bucket_table *tbl,
                                   const void *key, rhash_head *obj)
{
    // Answers the existing object for a duplicate key, null if obj was joined to the list of its
    // key, -EAGAIN if the chain already holds RHT_ELASTICITY or more entries, and -ENOENT if obj
    // may be added. The compare functions return 0 on a match. A null key matches nothing, so
    // duplicates go unnoticed.
    rhashtable_compare_arg arg = {ht, key};
    rhash_head **pprev = nullptr, *head;
    int elasticity = RHT_ELASTICITY;

    for (head = rht_ptr_exclusive(bkt); !rht_is_a_nulls(head); head = head->next) {
        rhlist_head *list, *plist;
        elasticity--;
        if (!key || (ht->p.obj_cmpfn ? ht->p.obj_cmpfn(&arg, rht_obj(ht, head))
                                     : rhashtable_compare(&arg, rht_obj(ht, head)))) {
            pprev = &head->next;
            continue;
        }
        if (!ht->rhlist)
            return rht_obj(ht, head);

        // the new object takes the chain position; the old one heads its list
        list = container_of(obj, rhlist_head, rhead);
        plist = container_of(head, rhlist_head, rhead);
        // Both links of the new object are set before it becomes reachable, so a reader coming
        // down the chain finds a complete list. The old object keeps its own next pointer for
        // readers standing on it.
        WRITE_ONCE(list->next, plist);
        head = head->next;
        __atomic_store_n(&obj->next, head, __ATOMIC_RELEASE);
        if (pprev)
            __atomic_store_n(pprev, obj, __ATOMIC_RELEASE);
        else
            rht_assign_locked(bkt, obj);
        return nullptr;
    }
    if (elasticity <= 0)
        return ERR_PTR(-EAGAIN);
    return ERR_PTR(-ENOENT);
}

static bucket_table *rhashtable_insert_one(rhashtable *ht, rhash_lock_head **bkt, bucket_table *tbl,
                                           unsigned int hash, rhash_head *obj, void *data)
{
    // The result steers rhashtable_try_insert: a table means go on there, null means the object is
    // in, and an error ends the pass.
    bucket_table *new_tbl;
    rhash_head *head;

    if (!IS_ERR_OR_NULL(data))
        return (bucket_table *)ERR_PTR(-EEXIST);
    if (PTR_ERR(data) != -EAGAIN && PTR_ERR(data) != -ENOENT)
        return (bucket_table *)data;

    // Read under the bucket lock. If no newer table is seen, an object added now is still picked
    // up by a later rehash, which needs this same lock to drain the bucket.
    new_tbl = rcu_dereference(tbl->future_tbl);
    if (new_tbl)
        return new_tbl;
    // An overlong chain matters only in the newest table, as nothing is added to the older ones.
    if (PTR_ERR(data) != -ENOENT)
        return (bucket_table *)data;
    // The hard limit is tested first because -E2BIG is final, while -EAGAIN leads to a bigger
    // table and another try.
    if (unlikely(rht_grow_above_max(ht, tbl)))
        return (bucket_table *)ERR_PTR(-E2BIG);
    if (unlikely(rht_grow_above_100(ht, tbl)))
        return (bucket_table *)ERR_PTR(-EAGAIN);

    head = rht_ptr_exclusive(bkt);
    // Relaxed is enough, as no reader can reach obj before the bucket word points to it.
    __atomic_store_n(&obj->next, head, __ATOMIC_RELAXED);
    if (ht->rhlist) {
        rhlist_head *list = container_of(obj, rhlist_head, rhead);
        list->next = nullptr;
    }
    rht_assign_locked(bkt, obj);

    // An object that joined the list of an existing key has already returned, so it does not raise
    // nelems.
    atomic_inc(&ht->nelems);
    if (rht_grow_above_75(ht, tbl))
        schedule_work(&ht->run_work);
    return nullptr;
}

static void *rhashtable_try_insert(rhashtable *ht, const void *key, rhash_head *obj)
{
    bucket_table *new_tbl, *tbl;
    rhash_lock_head **bkt;
    unsigned int hash;
    void *data;

    // During a resize the key may still sit in an older table, so the search for duplicates starts
    // at ht->tbl and visits each table up to the newest.
    new_tbl = rcu_dereference(ht->tbl);
    do {
        tbl = new_tbl;
        hash = rht_head_hashfn(ht, tbl, obj, ht->p);
        // with a newer table a missing nested page just means "no bucket"
        if (rcu_access_pointer(tbl->future_tbl))
            bkt = rht_bucket_var(tbl, hash);
        else
            bkt = rht_bucket_insert(ht, tbl, hash);
        if (!bkt) {
            // The continue jumps to the loop test: with no newer table the loop ends, and -EAGAIN
            // leads to the rehash below.
            new_tbl = rcu_dereference(tbl->future_tbl);
            data = ERR_PTR(-EAGAIN);
            continue;
        }
        rht_lock(tbl, bkt);
        data = rhashtable_lookup_one(ht, bkt, tbl, key, obj);
        new_tbl = rhashtable_insert_one(ht, bkt, tbl, hash, obj, data);
        // On -EEXIST data keeps the object found, for the caller to see. Otherwise it takes the
        // outcome; if that is a table, the next pass overwrites it.
        if (PTR_ERR(new_tbl) != -EEXIST)
            data = ERR_CAST<void>(new_tbl);
        rht_unlock(tbl, bkt);
    } while (!IS_ERR_OR_NULL(new_tbl));

    // A rehash result of 0 turns into -EAGAIN, so rhashtable_insert_slow tries again; any other
    // error is final.
    if (PTR_ERR(data) == -EAGAIN)
        data = ERR_PTR(rhashtable_insert_rehash(ht, tbl) ?: -EAGAIN);
    return data;
}

void *rhashtable_insert_slow(rhashtable *ht, const void *key, rhash_head *obj)
{
    void *data;
    // The read lock is dropped between attempts, so repeated retries do not hold up the freeing of
    // old tables. The result is null on success, the existing object, or an error pointer.
    do {
        rcu_read_lock();
        data = rhashtable_try_insert(ht, key, obj);
        rcu_read_unlock();
    } while (PTR_ERR(data) == -EAGAIN);
    return data;
}

static size_t rounded_hashtable_size(const rhashtable_params *params)
{
    size_t retsize;
    // The factor 4/3 leaves room for the hinted count at about 75% load: a hint of 100 gives 133,
    // rounded up to 256 buckets.
    if (params->nelem_hint)
        retsize = max(roundup_pow_of_two(params->nelem_hint * 4 / 3), (unsigned long)params->min_size);
    else
        retsize = max(HASH_DEFAULT_SIZE, (unsigned long)params->min_size);
    return retsize;
}

int rhashtable_init(rhashtable *ht, const rhashtable_params *params)
{
    bucket_table *tbl;
    size_t size;

    // Hashing needs either a fixed key length or obj_hashfn, and obj_hashfn is accepted only
    // together with obj_cmpfn.
    if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn))
        return -EINVAL;

    memset(ht, 0, sizeof(*ht));
    mutex_init(&ht->mutex);
    spin_lock_init(&ht->lock);
    memcpy(&ht->p, params, sizeof(*params));

    if (params->min_size)
        ht->p.min_size = (u16)roundup_pow_of_two(params->min_size);

    ht->max_elems = 1u << 31;
    // The element limit is twice the bucket limit: a max_size of 1000 is rounded down to 512 and
    // allows 1024 elements. Comparing with half the limit first keeps the doubling from
    // overflowing.
    if (params->max_size) {
        ht->p.max_size = (unsigned int)rounddown_pow_of_two(params->max_size);
        if (ht->p.max_size < ht->max_elems / 2)
            ht->max_elems = ht->p.max_size * 2;
    }
    ht->p.min_size = max<u16>(ht->p.min_size, HASH_MIN_SIZE);

    size = rounded_hashtable_size(&ht->p);

    ht->key_len = ht->p.key_len;
    if (!params->hashfn) {
        ht->p.hashfn = rhashtable_jhash;
        // Keys of a multiple of 4 bytes are hashed by words, so 16 bytes make ht->key_len 4. The
        // byte length remains in ht->p.key_len.
        if (!(ht->key_len & (sizeof(u32) - 1))) {
            ht->key_len /= sizeof(u32);
            ht->p.hashfn = rhashtable_jhash2;
        }
    }

    tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
    if (unlikely(tbl == nullptr)) {
        // The second attempt settles for the smallest permitted table, which the worker can
        // enlarge later.
        size = max<u16>(ht->p.min_size, HASH_MIN_SIZE);
        tbl = bucket_table_alloc(ht, size, GFP_KERNEL | __GFP_NOFAIL);
        // FIXME: the host allocator can fail even with __GFP_NOFAIL
        if (!tbl)
            return -ENOMEM;
    }

    atomic_set(&ht->nelems, 0);
    RCU_INIT_POINTER(ht->tbl, tbl);
    INIT_WORK(&ht->run_work, rht_deferred_worker);
    return 0;
}

int rhltable_init(rhltable *hlt, const rhashtable_params *params)
{
    int err = rhashtable_init(&hlt->ht, params);
    // Set after the call, because rhashtable_init clears the whole structure.
    hlt->ht.rhlist = true;
    return err;
}

static void rhashtable_free_one(rhashtable *ht, rhash_head *obj, void (*free_fn)(void *ptr, void *arg),
                                void *arg)
{
    if (!ht->rhlist) {
        free_fn(rht_obj(ht, obj), arg);
        return;
    }
    rhlist_head *list = container_of(obj, rhlist_head, rhead);
    do {
        obj = &list->rhead;
        // The link is read before free_fn runs, since that may release the memory holding it.
        list = list->next;
        free_fn(rht_obj(ht, obj), arg);
    } while (list);
}

void rhashtable_free_and_destroy(rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg)
{
    bucket_table *tbl, *next_tbl;
    unsigned int i;

    // The worker takes ht->mutex itself, so waiting for it with the mutex held would deadlock.
    cancel_work_sync(&ht->run_work);
    mutex_lock(&ht->mutex);
    tbl = ht->tbl;
again:
    if (free_fn) {
        for (i = 0; i < tbl->size; i++) {
            rhash_head *pos, *next;
            rhash_lock_head **bkt = rht_bucket_var(tbl, i);
            if (!bkt)
                continue;
            for (pos = rht_ptr_exclusive(bkt), next = !rht_is_a_nulls(pos) ? pos->next : nullptr;
                 !rht_is_a_nulls(pos); pos = next, next = !rht_is_a_nulls(pos) ? pos->next : nullptr)
                rhashtable_free_one(ht, pos, free_fn, arg);
        }
    }
    // An unfinished resize leaves objects spread over several tables, so the links are followed to
    // the end. Tables are freed without a grace period: readers, inserters and walkers must have
    // finished before destruction starts.
    next_tbl = tbl->future_tbl;
    bucket_table_free(tbl);
    if (next_tbl) {
        tbl = next_tbl;
        goto again;
    }
    mutex_unlock(&ht->mutex);
}

// Without a callback only the tables are freed; the objects stay with their owner.
void rhashtable_destroy(rhashtable *ht) { rhashtable_free_and_destroy(ht, nullptr, nullptr); }

// --- walkers ------------------------------------------------------------------

void rhashtable_walk_enter(rhashtable *ht, rhashtable_iter *iter)
{
    iter->ht = ht;
    iter->p = nullptr;
    iter->slot = 0;
    iter->skip = 0;
    iter->end_of_table = false;

    // The table is read and its walker list joined under one hold of the lock, so a rehash cannot
    // retire the table in between without detaching this walker.
    spin_lock(&ht->lock);
    iter->walker.tbl = rcu_dereference_protected(ht->tbl, 1);
    list_add(&iter->walker.list, &iter->walker.tbl->walkers);
    spin_unlock(&ht->lock);
}

void rhashtable_walk_exit(rhashtable_iter *iter)
{
    // Must come after rhashtable_walk_stop, which puts the walker back on a list. A null table
    // means there is no list to leave.
    spin_lock(&iter->ht->lock);
    if (iter->walker.tbl)
        list_del(&iter->walker.list);
    spin_unlock(&iter->ht->lock);
}

int rhashtable_walk_start_check(rhashtable_iter *iter)
{
    rhashtable *ht = iter->ht;
    bool rhlist = ht->rhlist;

    // Remains held on return, even with -EAGAIN, until rhashtable_walk_stop releases it.
    rcu_read_lock();

    // While the walk runs, the read lock keeps the table alive, so the walker can leave the list.
    spin_lock(&ht->lock);
    if (iter->walker.tbl)
        list_del(&iter->walker.list);
    spin_unlock(&ht->lock);

    if (iter->end_of_table)
        return 0;
    if (!iter->walker.tbl) {
        iter->walker.tbl = rcu_dereference(ht->tbl);
        iter->slot = 0;
        iter->skip = 0;
        // the last object's link belongs to the retired table's chains
        iter->p = nullptr;
        return -EAGAIN;
    }

    if (iter->p && !rhlist) {
        // look for the last object returned again, counting objects
        rhash_head *p;
        // Chains may have changed while the walk was stopped, so the position is counted anew: an
        // object now third in its bucket gives skip 3. If it is gone, p becomes null and the walk
        // resumes from the old count.
        int skip = 0;
        for (p = rht_ptr_rcu(rht_bucket(iter->walker.tbl, iter->slot)); !rht_is_a_nulls(p);
             p = rcu_dereference(p->next)) {
            skip++;
            if (p == iter->p) {
                iter->skip = skip;
                goto found;
            }
        }
        iter->p = nullptr;
    } else if (iter->p && rhlist) {
        rhash_head *p;
        int skip = 0;
        for (p = rht_ptr_rcu(rht_bucket(iter->walker.tbl, iter->slot)); !rht_is_a_nulls(p);
             p = rcu_dereference(p->next)) {
            // skip counts the members of each list too, so a position can lie inside a list. p is
            // renewed on a match, as another object may head that list by now.
            for (rhlist_head *list = container_of(p, rhlist_head, rhead); list;
                 list = rcu_dereference(list->next)) {
                skip++;
                if (list == iter->list) {
                    iter->p = p;
                    iter->skip = skip;
                    goto found;
                }
            }
        }
        iter->p = nullptr;
    }
found:
    return 0;
}

// Records p (and, in a list table, its list entry) as the walk's position,
// one further into its bucket, and answers its object.
static void *rhashtable_walk_stop_at(rhashtable_iter *iter, rhash_head *p, rhlist_head *list)
{
    iter->skip++;
    iter->p = p;
    iter->list = list;
    return rht_obj(iter->ht, iter->ht->rhlist ? &list->rhead : p);
}

// The next object from the recorded position (slot, skip).
static void *__rhashtable_walk_find_next(rhashtable_iter *iter)
{
    bucket_table *tbl = iter->walker.tbl;
    rhlist_head *list = iter->list;
    rhash_head *p = iter->p;
    bool rhlist = iter->ht->rhlist;

    if (!tbl)
        return nullptr;

    for (; iter->slot < tbl->size; iter->slot++) {
        // skip is the number of objects already returned from this bucket. With 2, the first two
        // are passed over, the third is returned and rhashtable_walk_stop_at raises the count to
        // 3. A bucket with no more than skip objects counts as finished.
        int skip = iter->skip;
        for (p = rht_ptr_rcu(rht_bucket(tbl, iter->slot)); !rht_is_a_nulls(p); p = rcu_dereference(p->next)) {
            if (rhlist) {
                list = container_of(p, rhlist_head, rhead);
                do {
                    if (!skip)
                        goto next;
                    skip--;
                    list = rcu_dereference(list->next);
                } while (list);
                continue;
            }
            if (!skip)
                break;
            skip--;
        }
    next:
        if (!rht_is_a_nulls(p))
            return rhashtable_walk_stop_at(iter, p, list);
        iter->skip = 0;
    }

    iter->p = nullptr;
    // Orders the chain reads before the read of future_tbl, so a walk that missed objects because
    // they were moved also sees the table they went to.
    smp_rmb();
    iter->walker.tbl = rcu_dereference(tbl->future_tbl);
    if (iter->walker.tbl) {
        iter->slot = 0;
        iter->skip = 0;
        // The walk starts over in the newer table, so the caller may get objects it has already
        // seen.
        return ERR_PTR(-EAGAIN);
    }
    // Stays set, so a later start returns 0 and the next call answers null again instead of
    // beginning a new walk.
    iter->end_of_table = true;
    return nullptr;
}

void *rhashtable_walk_next(rhashtable_iter *iter)
{
    rhlist_head *list = iter->list;
    rhash_head *p = iter->p;
    bool rhlist = iter->ht->rhlist;

    if (p) {
        // In a list table the objects sharing a key are used up first; only then does the walk
        // move along the chain.
        if (!rhlist || !(list = rcu_dereference(list->next))) {
            p = rcu_dereference(p->next);
            list = container_of(p, rhlist_head, rhead);
        }
        if (!rht_is_a_nulls(p))
            return rhashtable_walk_stop_at(iter, p, list);
        // at the end of this bucket: go on with the next one
        iter->skip = 0;
        iter->slot++;
    }
    return __rhashtable_walk_find_next(iter);
}

void *rhashtable_walk_peek(rhashtable_iter *iter)
{
    rhlist_head *list = iter->list;
    rhashtable *ht = iter->ht;
    rhash_head *p = iter->p;

    if (p)
        return rht_obj(ht, ht->rhlist ? &list->rhead : p);

    // no current object: find the last one returned again
    if (iter->skip) {
        // skip already includes the last object returned. Lowering 3 to 2 makes the search stop at
        // the third object again, which restores 3, so peeking does not advance the walk.
        iter->skip--;
    }
    return __rhashtable_walk_find_next(iter);
}

void rhashtable_walk_stop(rhashtable_iter *iter)
{
    rhashtable *ht;
    bucket_table *tbl = iter->walker.tbl;

    // Null after the end of the walk, leaving only the read lock to release.
    if (!tbl)
        goto out;
    ht = iter->ht;

    spin_lock(&ht->lock);
    if (tbl->rcu.func == bucket_table_free_rcu) {
        // the table is being freed: restart in the new one next time
        iter->walker.tbl = nullptr;
    } else {
        WARN_ON_ONCE(tbl->rcu.func != RHT_RCU_UNUSED);
        // Back on the list, so a rehash that runs while the walk is stopped can clear walker.tbl
        // before the table is freed.
        list_add(&iter->walker.list, &tbl->walkers);
    }
    spin_unlock(&ht->lock);
out:
    rcu_read_unlock();
}
