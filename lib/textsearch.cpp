// Registry of text-search algorithms.
//
// Locking: registration and removal take ts_mod_lock; lookups walk the list
// under RCU and pin the algorithm with a reference on its module.
#include <ovrel/textsearch.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/rcupdate.h>
#include <ovrel/slab.h>
#include <ovrel/spinlock.h>
#include <ovrel/string.h>

static LIST_HEAD(ts_ops_list);

// List changes that lockless readers may run into: a new entry is published
// complete with one release store; a removed one keeps its forward link.
static void ts_list_add_tail_rcu(list_head *n, list_head *head)
{
    // The caller holds ts_mod_lock, which keeps prev stable. Both links of the new entry are set
    // before the release store makes it reachable, so a reader that finds it can also walk on.
    list_head *prev = head->prev;
    n->next = head;
    n->prev = prev;
    smp_store_release(&prev->next, n);
    head->prev = n;
}
static void ts_list_del_rcu(list_head *e)
{
    __list_del(e->prev, e->next);
    e->prev = LIST_POISON2;
}
static DEFINE_SPINLOCK(ts_mod_lock);

static text_search_ops *lookup_ts_algo(const char *name)
{
    text_search_ops *o;

    rcu_read_lock();
    list_for_each_entry(o, &ts_ops_list, list) {
        if (!strcmp(name, o->name)) {
            // The module reference must be taken before the RCU section ends, since nothing else
            // keeps the entry alive afterwards. A match whose module cannot be pinned is reported
            // like a missing name.
            if (!try_module_get(o->owner))
                o = nullptr;
            rcu_read_unlock();
            return o;
        }
    }
    rcu_read_unlock();
    return nullptr;
}

int textsearch_register(text_search_ops *ops)
{
    int err = -EEXIST;
    text_search_ops *o;
    unsigned long flags;

    // destroy is not demanded here, because textsearch_destroy tests for it.
    if (!ops->name || !ops->find || !ops->init || !ops->get_pattern || !ops->get_pattern_len)
        return -EINVAL;

    // The search for a duplicate and the insertion share one lock hold, so two callers cannot both
    // add the same name.
    spin_lock_irqsave(&ts_mod_lock, flags);
    list_for_each_entry(o, &ts_ops_list, list) {
        if (!strcmp(ops->name, o->name))
            goto errout;
    }
    ts_list_add_tail_rcu(&ops->list, &ts_ops_list);
    err = 0;
errout:
    spin_unlock_irqrestore(&ts_mod_lock, flags);
    return err;
}

int textsearch_unregister(text_search_ops *ops)
{
    int err = 0;
    text_search_ops *o;
    unsigned long flags;

    spin_lock_irqsave(&ts_mod_lock, flags);
    list_for_each_entry(o, &ts_ops_list, list) {
        // The entry is matched by address, not by name. Removal does not wait for readers, so ops
        // must stay valid for lookups already walking the list.
        if (o == ops) {
            ts_list_del_rcu(&o->list);
            goto out;
        }
    }
    err = -ENOENT;
out:
    spin_unlock_irqrestore(&ts_mod_lock, flags);
    return err;
}

struct ts_linear_state {
    unsigned int len;
    const void *data;
};
// The state is kept inside the cb area of text_search_state and has to fit there.
static_assert(sizeof(ts_linear_state) <= sizeof(((text_search_state *)nullptr)->cb));

static unsigned int get_linear_data(unsigned int consumed, const u8 **dst, text_search_config *conf,
                                    text_search_state *state)
{
    ts_linear_state *st = (ts_linear_state *)state->cb;

    // With 10 bytes and 4 consumed, this returns 6 and points at data + 4. Once everything is
    // consumed, 0 signals the end.
    if (likely(consumed < st->len)) {
        *dst = (const u8 *)st->data + consumed;
        return st->len - consumed;
    }
    return 0;
}

unsigned int textsearch_find_continuous(text_search_config *conf, text_search_state *state,
                                        const void *data, unsigned int len)
{
    ts_linear_state *st = (ts_linear_state *)state->cb;

    // This replaces the block callback in conf, and state keeps just a pointer to data, so the
    // buffer must stay valid while the search goes on.
    conf->get_next_block = get_linear_data;
    st->data = data;
    st->len = len;
    return textsearch_find(conf, state);
}

text_search_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len,
                                       gfp_t gfp, int flags)
{
    text_search_config *conf;
    text_search_ops *ops;

    if (len == 0)
        return (text_search_config *)ERR_PTR(-EINVAL);

    ops = lookup_ts_algo(algo);
    // The algorithm may live in a module that is not loaded yet.
    if (!ops && (flags & TS_AUTOLOAD)) {
        request_module("ts_%s", algo);
        // The second lookup decides the outcome, so the result of the module request is not
        // needed.
        ops = lookup_ts_algo(algo);
    }
    if (!ops)
        return (text_search_config *)ERR_PTR(-ENOENT);

    conf = ops->init(pattern, len, gfp, flags);
    if (IS_ERR(conf)) {
        // The lookup took a module reference. It is given back when init fails; otherwise conf
        // keeps it until textsearch_destroy.
        module_put(ops->owner);
        return conf;
    }
    conf->ops = ops;
    return conf;
}

void textsearch_destroy(text_search_config *conf)
{
    // The algorithm's own destroy runs before the module reference is dropped, as its code may
    // live in that module. conf is freed last because its ops are read until then.
    if (conf->ops) {
        if (conf->ops->destroy)
            conf->ops->destroy(conf);
        module_put(conf->ops->owner);
    }
    kfree(conf);
}
