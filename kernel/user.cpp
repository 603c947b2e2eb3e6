// Per-user records: one user_struct per kernel uid while anything holds it,
// found through a small hash table.
#include <ovrel/cred.h>
#include <ovrel/user_namespace.h>
#include <ovrel/slab.h>
#include <ovrel/panic.h>
#include <ovrel/init.h>
#include <ovrel/spinlock.h>

// Shares one reference-counted record per uid among its users. Lookups take their reference while
// holding the table lock, and the final put in free_uid removes the record under that same lock,
// so a lookup cannot return one that is being freed. alloc_uid searches, allocates unlocked, then
// searches again before inserting. Start-up creates the slab cache and inserts the static root
// record.
#define UIDHASH_BITS 7
#define UIDHASH_SZ (1 << UIDHASH_BITS)
#define UIDHASH_MASK (UIDHASH_SZ - 1)

static kmem_cache *uid_cachep;
static hlist_head uidhash_table[UIDHASH_SZ];
// Guards the table; taken with interrupts saved, as the last put may come
// from any context.
static DEFINE_SPINLOCK(uidhash_lock);

// Static storage, not from uid_cachep. The initial count of 1 belongs to no caller, so balanced
// gets and puts do not bring it to free_user.
constinit user_struct root_user = {
    .__count = REFCOUNT_INIT(1),
    .uid = GLOBAL_ROOT_UID,
    .ratelimit = RATELIMIT_STATE_INIT(root_user.ratelimit, 0, 0),
};

static hlist_head *uidhashentry(kuid_t uid)
{
    u32 v = __kuid_val(uid);
    // Folds the higher bits into the low 7. For uid 1000, 1000 >> 7 is 7, and 1007 & 127 gives
    // bucket 111.
    return &uidhash_table[(v + (v >> UIDHASH_BITS)) & UIDHASH_MASK];
}

static void uid_hash_insert(user_struct *up, hlist_head *hashent) __requires(uidhash_lock)
{
    hlist_add_head(&up->uidhash_node, hashent);
}

static user_struct *uid_hash_find(kuid_t uid, hlist_head *hashent) __requires(uidhash_lock)
{
    user_struct *user;
    hlist_for_each_entry(user, hashent, uidhash_node) {
        if (uid_eq(user->uid, uid)) {
            refcount_inc(&user->__count);
            return user;
        }
    }
    return nullptr;
}

// The last reference went with the table lock held (and interrupts saved).
static void free_user(user_struct *up, unsigned long flags) __releases(uidhash_lock)
{
    hlist_del_init(&up->uidhash_node);
    spin_unlock_irqrestore(&uidhash_lock, flags);
    percpu_counter_destroy(&up->epoll_watches);
    kmem_cache_free(uid_cachep, up);
}

// A found record comes with a reference that the caller drops through free_uid; null means that
// nobody holds a record for this uid.
user_struct *find_user(kuid_t uid)
{
    unsigned long flags;
    spin_lock_irqsave(&uidhash_lock, flags);
    user_struct *ret = uid_hash_find(uid, uidhashentry(uid));
    spin_unlock_irqrestore(&uidhash_lock, flags);
    return ret;
}

void free_uid(user_struct *up)
{
    unsigned long flags;
    if (!up)
        return;
    // The lock is taken only if this put brings the count to 0; free_user then releases it with
    // the saved flags.
    if (refcount_dec_and_lock_irqsave(&up->__count, &uidhash_lock, &flags))
        free_user(up, flags);
}

// Returns a referenced record, existing or new, or null when memory runs out. The allocations may
// sleep, which is why they run outside the spinlock.
user_struct *alloc_uid(kuid_t uid)
{
    hlist_head *hashent = uidhashentry(uid);
    user_struct *up, *n;
    unsigned long flags;

    spin_lock_irqsave(&uidhash_lock, flags);
    up = uid_hash_find(uid, hashent);
    spin_unlock_irqrestore(&uidhash_lock, flags);
    if (up)
        return up;

    n = (user_struct *)kmem_cache_zalloc(uid_cachep, GFP_KERNEL);
    if (!n)
        return nullptr;
    n->uid = uid;
    refcount_set(&n->__count, 1);
    if (percpu_counter_init(&n->epoll_watches, 0, GFP_KERNEL)) {
        kmem_cache_free(uid_cachep, n);
        return nullptr;
    }
    ratelimit_state_init(&n->ratelimit, HZ, 100);
    ratelimit_set_flags(&n->ratelimit, RATELIMIT_MSG_ON_RELEASE);

    // a racing creator's record wins
    spin_lock_irqsave(&uidhash_lock, flags);
    up = uid_hash_find(uid, hashent);
    if (up) {
        spin_unlock_irqrestore(&uidhash_lock, flags);
        // The unused record was not in the table, so it can be freed without the lock, its per-CPU
        // counter first.
        percpu_counter_destroy(&n->epoll_watches);
        kmem_cache_free(uid_cachep, n);
        return up;
    }
    uid_hash_insert(n, hashent);
    spin_unlock_irqrestore(&uidhash_lock, flags);
    return n;
}

static int __init uid_cache_init(void)
{
    uid_cachep = kmem_cache_create("uid_cache", sizeof(user_struct), 0,
                                   SLAB_HWCACHE_ALIGN | SLAB_PANIC_ON_FAILURE, nullptr);
    if (percpu_counter_init(&root_user.epoll_watches, 0, GFP_KERNEL))
        panic("root_user epoll percpu counter alloc failed");
    // Replaces the zero interval and burst of the static initialiser with the values alloc_uid
    // gives other users.
    ratelimit_state_init(&root_user.ratelimit, HZ, 100);
    unsigned long flags;
    spin_lock_irqsave(&uidhash_lock, flags);
    uid_hash_insert(&root_user, uidhashentry(GLOBAL_ROOT_UID));
    spin_unlock_irqrestore(&uidhash_lock, flags);
    return 0;
}
core_initcall(uid_cache_init);
