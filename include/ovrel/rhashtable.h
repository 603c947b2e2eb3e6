#pragma once
// Resizable hash tables. Lookups run under RCU without a lock; inserts and
// removals lock only their bucket (bit 0 of the bucket word, with bottom
// halves disabled); a deferred worker grows or shrinks the table, moving
// entries to a new table while readers and writers follow the link from the
// old table to the new one. The list variant (rhltable) keeps several
// objects under one key.
//
// Locking: ht->mutex serialises resizing and destruction; ht->walker_lock
// protects the walker lists of the bucket tables.
#include <ovrel/atomic.h>
#include <ovrel/err.h>
#include <ovrel/jhash.h>
#include <ovrel/list.h>
#include <ovrel/mutex.h>
#include <ovrel/rcupdate.h>
#include <ovrel/spinlock.h>
#include <ovrel/string.h>
#include <ovrel/workqueue.h>

struct rhash_head {
    rhash_head *next;
};
struct rhlist_head {
    rhash_head rhead;
    rhlist_head *next; // the next object with the same key
};
// A bucket word: the first link's address | lock bit. Opaque on purpose.
struct rhash_lock_head {};

struct rhashtable;
struct rhashtable_compare_arg {
    rhashtable *ht;
    const void *key;
};
typedef u32 (*rht_hashfn_t)(const void *data, u32 len, u32 seed);
typedef u32 (*rht_obj_hashfn_t)(const void *data, u32 len, u32 seed);
typedef int (*rht_obj_cmpfn_t)(rhashtable_compare_arg *arg, const void *obj);

struct rhashtable_params {
    u16 nelem_hint;
    u16 key_len;
    u16 key_offset;
    u16 head_offset;
    unsigned int max_size;
    u16 min_size;
    bool automatic_shrinking;
    rht_hashfn_t hashfn;
    rht_obj_hashfn_t obj_hashfn;
    rht_obj_cmpfn_t obj_cmpfn;
};

struct bucket_table {
    unsigned int size;
    unsigned int nest; // 0: flat
    u32 hash_rnd;
    list_head walkers;
    rcu_head rcu; // func is all ones until queued for freeing
    bucket_table *future_tbl;
    rhash_lock_head *buckets[];
};

struct rhashtable {
    bucket_table *tbl;
    unsigned int key_len; // the length given to the key hash
    unsigned int max_elems;
    rhashtable_params p;
    bool rhlist;
    work_struct run_work;
    mutex mutex;
    spinlock lock; // walker lists
    atomic_t nelems;
};
struct rhltable {
    rhashtable ht;
};

struct rhashtable_walker {
    list_head list;
    bucket_table *tbl;
};
struct rhashtable_iter {
    rhashtable *ht;
    rhash_head *p;
    rhlist_head *list;
    rhashtable_walker walker;
    unsigned int slot;
    unsigned int skip;
    bool end_of_table;
};

#define RHT_ELASTICITY 16u

[[nodiscard]] int rhashtable_init(rhashtable *ht, const rhashtable_params *params);
[[nodiscard]] int rhltable_init(rhltable *hlt, const rhashtable_params *params);
// Null on success, the existing object (plain tables), or an error pointer.
[[nodiscard]] void *rhashtable_insert_slow(rhashtable *ht, const void *key, rhash_head *obj);
void rhashtable_free_and_destroy(rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg);
void rhashtable_destroy(rhashtable *ht);
u32 rhashtable_jhash2(const void *key, u32 length, u32 seed);

void rhashtable_walk_enter(rhashtable *ht, rhashtable_iter *iter);
void rhashtable_walk_exit(rhashtable_iter *iter);
int rhashtable_walk_start_check(rhashtable_iter *iter);
static inline void rhashtable_walk_start(rhashtable_iter *iter) { (void)rhashtable_walk_start_check(iter); }
void *rhashtable_walk_next(rhashtable_iter *iter);
void *rhashtable_walk_peek(rhashtable_iter *iter);
void rhashtable_walk_stop(rhashtable_iter *iter);

// --- inline operations --------------------------------------------------------

#define rht_obj(ht, he) ((void *)((char *)(he) - (ht)->p.head_offset))
#define RHT_NULLS_MARKER(ptr) ((rhash_head *)(((unsigned long)(ptr)) | 1UL))
#define rht_is_a_nulls(ptr) (((unsigned long)(ptr)) & 1UL)

static inline unsigned int rht_bucket_index(const bucket_table *tbl, unsigned int hash)
{
    return hash & (tbl->size - 1);
}

static inline unsigned int rht_key_get_hash(rhashtable *ht, const void *key,
                                            const rhashtable_params &params, unsigned int hash_rnd)
{
    return ht->p.hashfn(key, ht->key_len, hash_rnd);
}

static inline unsigned int rht_key_hashfn(rhashtable *ht, const bucket_table *tbl, const void *key,
                                          const rhashtable_params &params)
{
    return rht_bucket_index(tbl, rht_key_get_hash(ht, key, params, tbl->hash_rnd));
}

static inline unsigned int rht_head_hashfn(rhashtable *ht, const bucket_table *tbl,
                                           const rhash_head *he, const rhashtable_params &params)
{
    const char *ptr = (const char *)rht_obj(ht, he);
    if (ht->p.obj_hashfn)
        return rht_bucket_index(tbl, ht->p.obj_hashfn(ptr, ht->p.key_len, tbl->hash_rnd));
    return rht_key_hashfn(ht, tbl, ptr + ht->p.key_offset, params);
}

// Nested (paged) tables: the bucket word of bucket `hash`. rht_bucket_nested
// answers a shared, always empty bucket where a page is missing,
// __rht_bucket_nested answers null there, and rht_bucket_nested_insert
// allocates missing pages (null only when a page cannot be allocated).
rhash_lock_head **rht_bucket_nested(const bucket_table *tbl, unsigned int hash);
rhash_lock_head **__rht_bucket_nested(const bucket_table *tbl, unsigned int hash);
rhash_lock_head **rht_bucket_nested_insert(rhashtable *ht, bucket_table *tbl, unsigned int hash);

// For reading: never null (a missing nested page reads as an empty bucket,
// which must not be locked or written).
static inline rhash_lock_head **rht_bucket(const bucket_table *tbl, unsigned int hash)
{
    return unlikely(tbl->nest) ? rht_bucket_nested(tbl, hash)
                               : (rhash_lock_head **)&tbl->buckets[hash];
}
// For changing an existing entry: null when a nested page is missing (so the
// bucket holds nothing).
static inline rhash_lock_head **rht_bucket_var(bucket_table *tbl, unsigned int hash)
{
    return unlikely(tbl->nest) ? __rht_bucket_nested(tbl, hash) : &tbl->buckets[hash];
}
// For adding: allocates missing nested pages; null when that fails.
static inline rhash_lock_head **rht_bucket_insert(rhashtable *ht, bucket_table *tbl, unsigned int hash)
{
    return unlikely(tbl->nest) ? rht_bucket_nested_insert(ht, tbl, hash) : &tbl->buckets[hash];
}

// The first link of a bucket word (lock bit cleared), or the end marker.
static inline rhash_head *__rht_ptr(rhash_lock_head *p, rhash_lock_head **bkt)
{
    unsigned long v = (unsigned long)p & ~1UL;
    return v ? (rhash_head *)v : RHT_NULLS_MARKER(bkt);
}
static inline rhash_head *rht_ptr_rcu(rhash_lock_head **bkt)
{
    return __rht_ptr(__atomic_load_n(bkt, __ATOMIC_ACQUIRE), bkt);
}
static inline rhash_head *rht_ptr_exclusive(rhash_lock_head **bkt) { return __rht_ptr(*bkt, bkt); }

static inline void rht_lock(bucket_table *tbl, rhash_lock_head **bkt)
{
    local_bh_disable();
    for (;;) {
        unsigned long old = __atomic_fetch_or((unsigned long *)bkt, 1UL, __ATOMIC_ACQUIRE);
        if (!(old & 1))
            return;
        while (__atomic_load_n((unsigned long *)bkt, __ATOMIC_RELAXED) & 1)
            ;
    }
}
static inline void rht_unlock(bucket_table *tbl, rhash_lock_head **bkt)
{
    __atomic_fetch_and((unsigned long *)bkt, ~1UL, __ATOMIC_RELEASE);
    local_bh_enable();
}
// Stores a new first link into a locked bucket, keeping the lock bit.
static inline void rht_assign_locked(rhash_lock_head **bkt, rhash_head *obj)
{
    if (rht_is_a_nulls(obj))
        obj = nullptr;
    __atomic_store_n((unsigned long *)bkt, (unsigned long)obj | 1UL, __ATOMIC_RELEASE);
}

static inline bool rht_grow_above_75(const rhashtable *ht, const bucket_table *tbl)
{
    return atomic_read(&ht->nelems) > (int)(tbl->size / 4 * 3) &&
           (!ht->p.max_size || tbl->size < ht->p.max_size);
}
static inline bool rht_shrink_below_30(const rhashtable *ht, const bucket_table *tbl)
{
    return ht->p.automatic_shrinking && atomic_read(&ht->nelems) < (int)(tbl->size * 3 / 10) &&
           tbl->size > ht->p.min_size;
}
static inline bool rht_grow_above_100(const rhashtable *ht, const bucket_table *tbl)
{
    return atomic_read(&ht->nelems) > (int)tbl->size && (!ht->p.max_size || tbl->size < ht->p.max_size);
}
static inline bool rht_grow_above_max(const rhashtable *ht, const bucket_table *tbl)
{
    return (unsigned int)atomic_read(&ht->nelems) >= ht->max_elems;
}

static inline int rhashtable_compare(rhashtable_compare_arg *arg, const void *obj)
{
    rhashtable *ht = arg->ht;
    const char *ptr = (const char *)obj;
    return memcmp(ptr + ht->p.key_offset, arg->key, ht->p.key_len);
}

// Finds the chain link of the object with `key` (RCU held).
static inline rhash_head *__rhashtable_lookup(rhashtable *ht, const void *key,
                                              const rhashtable_params &params)
{
    rhashtable_compare_arg arg = {ht, key};
    bucket_table *tbl = rcu_dereference(ht->tbl);
    do {
        unsigned int hash = rht_key_hashfn(ht, tbl, key, params);
        rhash_lock_head **bkt = rht_bucket(tbl, hash);
        rhash_head *he;
    restart:
        for (he = rht_ptr_rcu(bkt); !rht_is_a_nulls(he); he = __atomic_load_n(&he->next, __ATOMIC_ACQUIRE)) {
            if (ht->p.obj_cmpfn ? ht->p.obj_cmpfn(&arg, rht_obj(ht, he))
                                : rhashtable_compare(&arg, rht_obj(ht, he)))
                continue;
            return he;
        }
        // the walk ended in another bucket's marker: an object moved; retry
        if (he != RHT_NULLS_MARKER(bkt))
            goto restart;
        smp_rmb();
        tbl = rcu_dereference(tbl->future_tbl);
    } while (tbl);
    return nullptr;
}

// Lookup under RCU held by the caller.
static inline void *rhashtable_lookup(rhashtable *ht, const void *key, const rhashtable_params params)
{
    rhash_head *he = __rhashtable_lookup(ht, key, params);
    return he ? rht_obj(ht, he) : nullptr;
}
static inline void *rhashtable_lookup_fast(rhashtable *ht, const void *key, const rhashtable_params params)
{
    rcu_read_lock();
    void *obj = rhashtable_lookup(ht, key, params);
    rcu_read_unlock();
    return obj;
}
static inline rhlist_head *rhltable_lookup(rhltable *hlt, const void *key, const rhashtable_params params)
{
    rhash_head *he = __rhashtable_lookup(&hlt->ht, key, params);
    return he ? container_of(he, rhlist_head, rhead) : nullptr;
}

// Inserts obj; -17 when an object with its key exists (plain tables).
[[nodiscard]] static inline int rhashtable_lookup_insert_fast(rhashtable *ht, rhash_head *obj,
                                                              const rhashtable_params params)
{
    rcu_read_lock();
    void *ret = rhashtable_insert_slow(ht, (const char *)rht_obj(ht, obj) + ht->p.key_offset, obj);
    rcu_read_unlock();
    if (IS_ERR(ret))
        return (int)PTR_ERR(ret);
    return ret ? -EEXIST : 0;
}
// Inserts obj without looking for an equal key.
[[nodiscard]] static inline int rhashtable_insert_fast(rhashtable *ht, rhash_head *obj,
                                                       const rhashtable_params params)
{
    rcu_read_lock();
    void *ret = rhashtable_insert_slow(ht, nullptr, obj);
    rcu_read_unlock();
    return IS_ERR(ret) ? (int)PTR_ERR(ret) : 0;
}
[[nodiscard]] static inline int rhltable_insert_key(rhltable *hlt, const void *key,
                                                    rhlist_head *list,
                                                    const rhashtable_params params)
{
    rcu_read_lock();
    void *ret = rhashtable_insert_slow(&hlt->ht, key, &list->rhead);
    rcu_read_unlock();
    return IS_ERR(ret) ? (int)PTR_ERR(ret) : 0;
}
[[nodiscard]] static inline int rhltable_insert(rhltable *hlt, rhlist_head *list,
                                                const rhashtable_params params)
{
    const char *key = (const char *)rht_obj(&hlt->ht, &list->rhead) + hlt->ht.p.key_offset;
    return rhltable_insert_key(hlt, key, list, params);
}

// Unlinks obj from one table; answers 0, or -2 when it is not there.
static inline int __rhashtable_remove_fast_one(rhashtable *ht, bucket_table *tbl, rhash_head *obj,
                                               const rhashtable_params &params, bool rhlist)
{
    unsigned int hash = rht_head_hashfn(ht, tbl, obj, params);
    rhash_lock_head **bkt = rht_bucket_var(tbl, hash);
    rhash_head **pprev = nullptr, *he;
    int err = -ENOENT;
    bool key_gone = false; // the chain lost an entry (nelems counts those)

    if (!bkt)
        return -ENOENT; // a missing nested page: nothing is stored there
    rht_lock(tbl, bkt);
    for (he = rht_ptr_exclusive(bkt); !rht_is_a_nulls(he); he = he->next) {
        rhlist_head *list = container_of(he, rhlist_head, rhead);
        rhash_head *replacement;
        if (he != obj) {
            if (!rhlist)
                goto next;
            // a later member of this key's list
            rhlist_head **lpprev = &list->next;
            for (rhlist_head *l = list->next; l; lpprev = &l->next, l = l->next)
                if (&l->rhead == obj) {
                    WRITE_ONCE(*lpprev, l->next);
                    err = 0;
                    goto unlocked;
                }
            goto next;
        }
        replacement = he->next;
        key_gone = true;
        if (rhlist && list->next) {
            key_gone = false;
            // the list's next member takes the chain position
            replacement = &list->next->rhead;
            WRITE_ONCE(replacement->next, he->next);
        }
        if (pprev)
            __atomic_store_n(pprev, replacement, __ATOMIC_RELEASE);
        else
            rht_assign_locked(bkt, replacement);
        err = 0;
        // the bucket word kept its lock bit; only the chain changed
        break;
    next:
        pprev = &he->next;
    }
unlocked:
    rht_unlock(tbl, bkt);
    if (key_gone) {
        atomic_dec(&ht->nelems);
        if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl))
            schedule_work(&ht->run_work);
    }
    return err;
}

static inline int __rhashtable_remove_fast(rhashtable *ht, rhash_head *obj,
                                           const rhashtable_params &params, bool rhlist)
{
    int err;
    rcu_read_lock();
    bucket_table *tbl = rcu_dereference(ht->tbl);
    // an object moved by the resize worker is in a newer table
    while ((err = __rhashtable_remove_fast_one(ht, tbl, obj, params, rhlist)) &&
           (tbl = rcu_dereference(tbl->future_tbl)))
        ;
    rcu_read_unlock();
    return err;
}
static inline int rhashtable_remove_fast(rhashtable *ht, rhash_head *obj, const rhashtable_params params)
{
    return __rhashtable_remove_fast(ht, obj, params, false);
}
static inline int rhltable_remove(rhltable *hlt, rhlist_head *list, const rhashtable_params params)
{
    return __rhashtable_remove_fast(&hlt->ht, &list->rhead, params, true);
}
static inline void rhltable_destroy(rhltable *hlt) { rhashtable_destroy(&hlt->ht); }
