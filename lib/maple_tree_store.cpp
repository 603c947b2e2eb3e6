// The maple tree's write side: stores, inserts and erases, the rebuilding
// of nodes that a store cannot carry out in place (splits, merges with
// neighbours, stores spanning several leaves), gap bookkeeping and range
// allocation.
//
// A store gathers the data of the leaves it touches into a wide node, with
// the store applied, and rebuilds upwards level by level: each level's new
// nodes replace the old path nodes of that level, together with the kept
// slots of their parents. Nothing in the tree changes until the single
// publishing store at the top; the replaced nodes are marked dead first, so
// that RCU readers either see the old subtree or restart from the root.
//
// Locking: callers hold the tree's lock or the owner's lock.
#include "maple_tree_internal.h"

#define MT_WIDE 40 // slots of a wide node: two full nodes, three new ones and room to spare
#define MT_LEVELS (MAPLE_HEIGHT_MAX + 1)

// The data of up to three nodes while a level is rebuilt.
struct mt_wide {
    unsigned long pivot[MT_WIDE]; // last index of each slot
    void *slot[MT_WIDE];
    unsigned long gap[MT_WIDE];
    unsigned int count;
    unsigned long min, max;
};

// A path from the root to a leaf; level 0 is the leaf.
struct mt_path {
    maple_enode *node[MT_LEVELS];
    unsigned char off[MT_LEVELS];
    unsigned long min[MT_LEVELS], max[MT_LEVELS];
};

struct mt_rebuild {
    ma_state *mas;
    maple_tree *mt;
    int height;
    bool rcu;
    mt_path L, R; // the left and right edges of the rebuilt range
    maple_enode *consumed[4 * MT_LEVELS]; // old nodes whose data was copied
    unsigned int nconsumed;
    maple_enode *fresh[4 * MT_LEVELS]; // new nodes
    unsigned int nfresh;
};

// --- helpers -------------------------------------------------------------------

static unsigned char mte_data_end(maple_enode *enode, unsigned long max)
{
    maple_node *node = mte_to_node(enode);
    maple_type type = mte_node_type(enode);
    return ma_data_end(node, type, ma_pivots(node, type), max);
}

unsigned long mas_leaf_max_gap(maple_node *node, maple_type type, unsigned long min, unsigned long max)
{
    void **slots = ma_slots(node, type);
    unsigned long max_gap = 0;
    if (type == MAPLE_DENSE) {
        unsigned long run = 0;
        for (unsigned int i = 0; i < MAPLE_NODE_SLOTS; i++) {
            run = slots[i] ? 0 : run + 1;
            if (run > max_gap)
                max_gap = run;
        }
        return max_gap;
    }
    unsigned long *pivots = ma_pivots(node, type);
    unsigned char end = ma_data_end(node, type, pivots, max);
    for (unsigned int i = 0; i <= end; i++) {
        if (slots[i])
            continue;
        unsigned long gap = ma_slot_max(pivots, i, end, max) - ma_slot_min(pivots, i, min) + 1;
        if (!gap)
            gap = ULONG_MAX; // the whole index space
        if (gap > max_gap)
            max_gap = gap;
        i++; // two NULL slots are never adjacent
    }
    return max_gap;
}

static unsigned char ma_max_gap_offset(const unsigned long *gaps, unsigned char end)
{
    unsigned char best = MAPLE_NO_GAP;
    unsigned long best_gap = 0;
    for (int i = end; i >= 0; i--) {
        if (gaps[i] > best_gap) {
            best_gap = gaps[i];
            best = i;
        }
    }
    return best;
}

static unsigned long mte_max_gap(maple_tree *mt, maple_enode *enode, unsigned long min, unsigned long max)
{
    maple_node *node = mte_to_node(enode);
    maple_type type = mte_node_type(enode);
    if (!mt_is_alloc(mt))
        return 0;
    if (ma_is_leaf(type))
        return mas_leaf_max_gap(node, type, min, max);
    if (type != MAPLE_ARANGE_64)
        return 0;
    unsigned char off = ma_meta_gap(node, type);
    return off == MAPLE_NO_GAP ? 0 : node->ma64.gap[off];
}

// Brings the recorded gaps above a node up to date after its largest gap
// may have changed.
static void mt_update_gap(maple_tree *mt, maple_enode *enode, unsigned long min, unsigned long max)
{
    if (!mt_is_alloc(mt))
        return;
    maple_node *node = mte_to_node(enode);
    maple_pnode *pw = node->parent;
    if (ma_is_root_parent(pw))
        return;
    unsigned long new_gap = mte_max_gap(mt, enode, min, max);
    for (;;) {
        maple_node *parent = ma_parent_node(pw);
        unsigned int slot = ma_parent_slot(pw);
        unsigned long *gaps = parent->ma64.gap;
        maple_metadata *meta = &parent->ma64.meta;
        if (gaps[slot] == new_gap)
            return;
        unsigned long old_max = meta->gap == MAPLE_NO_GAP ? 0 : gaps[meta->gap];
        WRITE_ONCE(gaps[slot], new_gap);
        if (old_max == new_gap)
            return;
        unsigned long parent_gap;
        if (slot != meta->gap) {
            if (old_max > new_gap)
                return;
            meta->gap = slot;
            parent_gap = new_gap;
        } else if (new_gap < old_max) {
            meta->gap = ma_max_gap_offset(gaps, meta->end);
            parent_gap = meta->gap == MAPLE_NO_GAP ? 0 : gaps[meta->gap];
        } else {
            parent_gap = new_gap;
        }
        pw = parent->parent;
        if (ma_is_root_parent(pw))
            return;
        new_gap = parent_gap;
    }
}

// Records the path from the root to the leaf that holds `index`.
static void mt_walk_path(maple_tree *mt, unsigned long index, mt_path *p, int height)
{
    maple_enode *enode = mte_safe_root(mt->root);
    unsigned long min = 0, max = ULONG_MAX;
    for (int lev = height - 1; lev >= 0; lev--) {
        maple_node *node = mte_to_node(enode);
        maple_type type = mte_node_type(enode);
        unsigned long *pivots = ma_pivots(node, type);
        unsigned char end = ma_data_end(node, type, pivots, max);
        unsigned char off = 0;
        while (off < end && pivots[off] < index)
            off++;
        p->node[lev] = enode;
        p->off[lev] = off;
        p->min[lev] = min;
        p->max[lev] = max;
        if (!lev) {
            BUG_ON(!ma_is_leaf(type));
            break;
        }
        unsigned long cmin = ma_slot_min(pivots, off, min), cmax = ma_slot_max(pivots, off, end, max);
        enode = (maple_enode *)ma_slots(node, type)[off];
        min = cmin;
        max = cmax;
    }
}

static void w_push(mt_wide *w, void *entry, unsigned long last, unsigned long gap, bool leaf)
{
    if (leaf && !entry && w->count && !w->slot[w->count - 1]) {
        w->pivot[w->count - 1] = last; // empty ranges are stored as one slot
        return;
    }
    BUG_ON(w->count >= MT_WIDE);
    w->slot[w->count] = entry;
    w->pivot[w->count] = last;
    w->gap[w->count] = gap;
    w->count++;
}

// Appends slots from..to (inclusive, clamped to the data end) of a node
// covering nmin..nmax.
static void w_copy(mt_wide *w, maple_enode *enode, unsigned long nmin, unsigned long nmax, int from, int to)
{
    maple_node *node = mte_to_node(enode);
    maple_type type = mte_node_type(enode);
    unsigned long *pivots = ma_pivots(node, type);
    void **slots = ma_slots(node, type);
    unsigned long *gaps = ma_gaps(node, type);
    unsigned char end = ma_data_end(node, type, pivots, nmax);
    if (to > end)
        to = end;
    for (int i = from; i <= to; i++)
        w_push(w, slots[i], ma_slot_max(pivots, i, end, nmax), gaps ? gaps[i] : 0, ma_is_leaf(type));
    (void)nmin;
}

static void rb_consume(mt_rebuild *rb, maple_enode *enode)
{
    for (unsigned int i = 0; i < rb->nconsumed; i++)
        if (rb->consumed[i] == enode)
            return;
    BUG_ON(rb->nconsumed >= ARRAY_SIZE(rb->consumed));
    rb->consumed[rb->nconsumed++] = enode;
}

// A new node from the reserve; when a preallocated reserve ran short, one
// more is tried without sleeping.
static maple_node *rb_new_node(mt_rebuild *rb)
{
    maple_node *node;
    if (mas_allocated(rb->mas)) {
        node = mas_pop_node(rb->mas);
    } else {
        node = (maple_node *)kmem_cache_alloc(maple_node_cache, GFP_NOWAIT | __GFP_NOWARN | __GFP_ZERO);
    }
    return node;
}

// Gives back the new nodes of an abandoned rebuild; they were never seen.
static void rb_abort(mt_rebuild *rb)
{
    for (unsigned int i = 0; i < rb->nfresh; i++)
        mas_push_node(rb->mas, mte_to_node(rb->fresh[i]));
    rb->nfresh = 0;
}

// Fills a node of `type` with slots a..b of the wide node and answers its
// largest gap.
static unsigned long mt_fill(maple_tree *mt, maple_node *node, maple_type type, const mt_wide *w,
                             unsigned int a, unsigned int b, unsigned long nmin, unsigned long nmax)
{
    unsigned long *pivots = ma_pivots(node, type);
    void **slots = ma_slots(node, type);
    unsigned long *gaps = ma_gaps(node, type);
    unsigned int n = b - a + 1;
    for (unsigned int i = 0; i < n; i++) {
        slots[i] = w->slot[a + i];
        if (i < mt_pivots[type])
            pivots[i] = w->pivot[a + i];
        if (gaps)
            gaps[i] = w->gap[a + i];
    }
    unsigned char end = n - 1;
    if (type == MAPLE_ARANGE_64) {
        unsigned char off = ma_max_gap_offset(gaps, end);
        ma_set_meta(node, type, end, off);
        return off == MAPLE_NO_GAP ? 0 : gaps[off];
    }
    if (end < mt_pivots[type])
        ma_set_meta(node, type, end, 0);
    if (ma_is_leaf(type) && mt_is_alloc(mt))
        return mas_leaf_max_gap(node, type, nmin, nmax);
    return 0;
}

// Chooses where a wide node is split: answers the number of nodes (1 to 3)
// and the last slot of each.
static int mt_split(const mt_wide *w, maple_type type, bool bulk, unsigned int *ends)
{
    unsigned int slots = mt_slots[type], min = mt_min_slots[type];
    unsigned int n = w->count, b_end = n - 1;
    bool leaf = ma_is_leaf(type);
    auto is_null = [&](unsigned int i) { return leaf && !w->slot[i]; };
    // a node must not end on an empty range
    auto adjust = [&](unsigned int s) {
        if (is_null(s)) {
            if (s < slots - 1 && b_end - s > min)
                s++;
            else
                s--;
        }
        return s;
    };
    // the nearest valid split to `s` for pieces lo..s and s+1..hi
    auto fit = [&](unsigned int s, unsigned int lo, unsigned int hi) {
        for (unsigned int d = 0; d <= hi - lo; d++) {
            for (int sign = -1; sign <= 1; sign += 2) {
                long c = (long)s + sign * (long)d;
                if (c < (long)lo || c >= (long)hi)
                    continue;
                if (c - lo + 1 > slots || hi - c > slots || is_null(c))
                    continue;
                return (unsigned int)c;
            }
        }
        return s;
    };

    ends[0] = b_end;
    if (n <= slots)
        return 1;
    if (bulk && n <= 2 * slots) {
        unsigned int s = b_end - min;
        if (is_null(s))
            s--;
        ends[0] = fit(s, 0, b_end);
        ends[1] = b_end;
        return 2;
    }
    if (b_end >= 2 * slots || (b_end >= 2 * slots - 1 && is_null(b_end / 2))) {
        unsigned int s = adjust(b_end / 3);
        unsigned int m = adjust(2 * (b_end / 3));
        s = fit(s, 0, m);
        m = fit(m, s + 1, b_end);
        ends[0] = s;
        ends[1] = m;
        ends[2] = b_end;
        return 3;
    }
    ends[0] = fit(adjust(b_end / 2), 0, b_end);
    ends[1] = b_end;
    return 2;
}

// Extends a deficient wide node of level `lev` with a neighbouring node of
// the same level: the next one to the right if any, else the previous one.
// Re-reads the path below level k after its offset there moved: each lower
// level takes the child at its parent's offset, and its own offset becomes
// the child's last slot (to_last) or its first.
static void mt_path_descend(mt_path *P, int k, int lev, bool to_last)
{
    for (int i = k - 1; i >= lev; i--) {
        maple_enode *parent = P->node[i + 1];
        maple_node *pn = mte_to_node(parent);
        maple_type pt = mte_node_type(parent);
        unsigned long *pivots = ma_pivots(pn, pt);
        unsigned char end = mte_data_end(parent, P->max[i + 1]);
        unsigned char off = P->off[i + 1];
        P->node[i] = (maple_enode *)ma_slots(pn, pt)[off];
        P->min[i] = ma_slot_min(pivots, off, P->min[i + 1]);
        P->max[i] = ma_slot_max(pivots, off, end, P->max[i + 1]);
        P->off[i] = to_last ? mte_data_end(P->node[i], P->max[i]) : 0;
    }
}

// The edge path on that side moves to the neighbour.
static void mt_pull(mt_rebuild *rb, mt_wide *w, int lev)
{
    mt_path *L = &rb->L, *R = &rb->R;
    for (int k = lev + 1; k < rb->height; k++) {
        if (R->off[k] < mte_data_end(R->node[k], R->max[k])) {
            R->off[k]++;
            mt_path_descend(R, k, lev, false);
            w_copy(w, R->node[lev], R->min[lev], R->max[lev], 0, MT_WIDE);
            w->max = R->max[lev];
            rb_consume(rb, R->node[lev]);
            return;
        }
        if (L->off[k] > 0) {
            L->off[k]--;
            mt_path_descend(L, k, lev, true);
            mt_wide merged;
            merged.count = 0;
            w_copy(&merged, L->node[lev], L->min[lev], L->max[lev], 0, MT_WIDE);
            bool leaf = lev == 0;
            for (unsigned int i = 0; i < w->count; i++)
                w_push(&merged, w->slot[i], w->pivot[i], w->gap[i], leaf);
            merged.min = L->min[lev];
            merged.max = w->max;
            *w = merged;
            rb_consume(rb, L->node[lev]);
            return;
        }
    }
}

// Publishes the rebuilt subtree `top` (NULL: the tree becomes empty) of
// level `lev`, either as the new root or in place of the old node of that
// level, then fixes parent words, frees what was replaced and updates gaps.
static void mt_commit(mt_rebuild *rb, maple_enode *top, int lev, bool as_root, unsigned long tmin,
                      unsigned long tmax, maple_node *scratch)
{
    maple_tree *mt = rb->mt;
    maple_pnode *old_parent = nullptr;
    maple_node *inplace = nullptr;

    if (!as_root) {
        maple_node *old = mte_to_node(rb->L.node[lev]);
        old_parent = old->parent;
        if (scratch) {
            // without RCU readers the old node is rewritten in place
            inplace = old;
            for (unsigned int i = 0; i < rb->nconsumed; i++) {
                if (rb->consumed[i] == rb->L.node[lev]) {
                    rb->consumed[i] = rb->consumed[--rb->nconsumed];
                    break;
                }
            }
        }
    }

    // replaced nodes die before their replacement is published
    for (unsigned int i = 0; i < rb->nconsumed; i++)
        mte_set_node_dead(mte_to_node(rb->consumed[i]));
    __atomic_thread_fence(__ATOMIC_RELEASE);

    if (as_root) {
        if (top) {
            mte_to_node(top)->parent = (maple_pnode *)((unsigned long)mt | MAPLE_PARENT_ROOT);
            __atomic_store_n(&mt->root, mte_mk_root(top), __ATOMIC_RELEASE);
            mt_set_height(mt, lev + 1);
        } else {
            __atomic_store_n(&mt->root, (void *)nullptr, __ATOMIC_RELEASE);
            mt_set_height(mt, 0);
        }
    } else if (!inplace) {
        mte_to_node(top)->parent = old_parent;
        if (ma_is_root_parent(old_parent)) {
            __atomic_store_n(&mt->root, mte_mk_root(top), __ATOMIC_RELEASE);
        } else {
            maple_node *pn = ma_parent_node(old_parent);
            maple_type pt = mt_inner_type(mt);
            __atomic_store_n(&ma_slots(pn, pt)[ma_parent_slot(old_parent)], (void *)top, __ATOMIC_RELEASE);
        }
    }

    // children of new nodes name their new parent
    auto adopt = [&](maple_node *node, maple_type type) {
        if (ma_is_leaf(type))
            return;
        void **slots = ma_slots(node, type);
        unsigned char end = type == MAPLE_ARANGE_64 ? ma_meta_end(node, type) : 0;
        if (type != MAPLE_ARANGE_64) {
            end = mt_slots[type] - 1;
            while (end && ((unsigned long)slots[end] <= 4096 || ((unsigned long)slots[end] & 3)))
                end--;
        }
        for (unsigned int i = 0; i <= end; i++) {
            maple_enode *child = (maple_enode *)slots[i];
            if ((unsigned long)child <= 4096)
                break;
            __atomic_store_n(&mte_to_node(child)->parent, ma_parent_word(node, i), __ATOMIC_RELEASE);
        }
    };
    for (unsigned int i = 0; i < rb->nfresh; i++)
        adopt(mte_to_node(rb->fresh[i]), mte_node_type(rb->fresh[i]));

    // the slots of replaced nodes that were neither reused nor replaced
    // themselves lead to subtrees the store covered: destroy them
    auto destroy_children = [&](maple_node *node, maple_type type) {
        if (ma_is_leaf(type))
            return;
        void **slots = ma_slots(node, type);
        for (unsigned int i = 0; i < mt_slots[type]; i++) {
            maple_enode *child = (maple_enode *)slots[i];
            if ((unsigned long)child <= 4096 || ((unsigned long)child & 3) ||
                !((unsigned long)child & MAPLE_ENODE_NODE))
                break;
            if (mte_to_node(child)->parent == ma_parent_word(node, i))
                mt_destroy_walk(child, mt, !rb->rcu);
        }
    };
    for (unsigned int i = 0; i < rb->nconsumed; i++)
        destroy_children(mte_to_node(rb->consumed[i]), mte_node_type(rb->consumed[i]));

    if (inplace) {
        maple_type type = mte_node_type(rb->L.node[lev]);
        adopt(scratch, type);              // kept children name the new copy...
        destroy_children(inplace, type);   // ...so what still names the old one was covered
        memcpy((char *)inplace + sizeof(void *), (char *)scratch + sizeof(void *),
               sizeof(maple_node) - sizeof(void *));
        adopt(inplace, type);
        top = rb->L.node[lev];
    }

    for (unsigned int i = 0; i < rb->nconsumed; i++) {
        maple_node *node = mte_to_node(rb->consumed[i]);
        if (rb->rcu)
            ma_free_rcu(node);
        else
            mas_push_node(rb->mas, node);
    }
    if (!as_root)
        mt_update_gap(mt, top, tmin, tmax);
}

// Rebuilds from the wide node of level 0 upwards (see the top of the file).
static int mt_rebuild_run(mt_rebuild *rb, mt_wide *w)
{
    maple_tree *mt = rb->mt;
    ma_state *mas = rb->mas;
    int top = rb->height - 1;
    bool above_top = false;
    bool bulk = mas->state_flags & MAPLE_BULK;

    for (int lev = 0;; lev++) {
        maple_type type = lev == 0 ? MAPLE_LEAF_64 : mt_inner_type(mt);
        bool full = w->min == 0 && w->max == ULONG_MAX;
        if (!full && !above_top && !bulk && w->count <= mt_min_slots[type]) {
            mt_pull(rb, w, lev);
            full = w->min == 0 && w->max == ULONG_MAX;
        }
        if (full && lev == 0 && w->count == 1 && !w->slot[0]) {
            // nothing left: the tree becomes empty
            for (int i = lev + 1; i <= top; i++) {
                rb_consume(rb, rb->L.node[i]);
                rb_consume(rb, rb->R.node[i]);
            }
            mt_commit(rb, nullptr, lev, true, 0, ULONG_MAX, nullptr);
            return 0;
        }

        unsigned int ends[3];
        int k = mt_split(w, type, bulk, ends);
        if (bulk && k > 1 && lev == 0)
            mas->state_flags |= MAPLE_REBALANCE;
        bool replace = !above_top && !full && k == 1 && rb->L.node[lev] == rb->R.node[lev] &&
                       (bulk || w->count > mt_min_slots[type]);

        maple_enode *made[3];
        unsigned long made_gap[3];
        maple_node scratch_node;
        maple_node *scratch = nullptr;
        for (int p = 0; p < k; p++) {
            unsigned int a = p ? ends[p - 1] + 1 : 0;
            unsigned long nmin = a ? w->pivot[a - 1] + 1 : w->min;
            maple_node *node;
            if (replace && !rb->rcu) {
                memset(&scratch_node, 0, sizeof(scratch_node));
                node = scratch = &scratch_node;
            } else {
                node = rb_new_node(rb);
                if (!node) {
                    rb_abort(rb);
                    return -ENOMEM;
                }
            }
            made_gap[p] = mt_fill(mt, node, type, w, a, ends[p], nmin, w->pivot[ends[p]]);
            made[p] = mt_mk_node(node, type);
            if (node != scratch) {
                BUG_ON(rb->nfresh >= ARRAY_SIZE(rb->fresh));
                rb->fresh[rb->nfresh++] = made[p];
            }
        }

        if (full && k == 1) {
            for (int i = lev + 1; i <= top; i++) {
                rb_consume(rb, rb->L.node[i]);
                rb_consume(rb, rb->R.node[i]);
            }
            mt_commit(rb, made[0], lev, true, 0, ULONG_MAX, nullptr);
            return 0;
        }
        if (replace) {
            mt_commit(rb, made[0], lev, false, w->min, w->max, scratch);
            return 0;
        }

        // the next level up: the parents' kept slots around the new nodes
        mt_wide up;
        up.count = 0;
        if (above_top || lev == top) {
            above_top = true;
            up.min = 0;
            up.max = ULONG_MAX;
        } else {
            mt_path *L = &rb->L, *R = &rb->R;
            up.min = L->min[lev + 1];
            up.max = R->max[lev + 1];
            if (L->off[lev + 1])
                w_copy(&up, L->node[lev + 1], L->min[lev + 1], L->max[lev + 1], 0, L->off[lev + 1] - 1);
        }
        for (int p = 0; p < k; p++)
            w_push(&up, made[p], w->pivot[ends[p]], made_gap[p], false);
        if (!above_top) {
            mt_path *L = &rb->L, *R = &rb->R;
            w_copy(&up, R->node[lev + 1], R->min[lev + 1], R->max[lev + 1], R->off[lev + 1] + 1, MT_WIDE);
            rb_consume(rb, L->node[lev + 1]);
            rb_consume(rb, R->node[lev + 1]);
        }
        *w = up;
    }
}

// --- stores ----------------------------------------------------------------------

// Stores into an empty tree or one that holds only index 0.
static void mas_root_store(ma_state *mas, void *entry)
{
    maple_tree *mt = mas->tree;
    void *root = mt->root;
    if (!entry) {
        if (!mas->index) {
            __atomic_store_n(&mt->root, (void *)nullptr, __ATOMIC_RELEASE);
            mt_set_height(mt, 0);
        }
        return;
    }
    if (!mas->index && !mas->last && ((unsigned long)entry & 3) != 2) {
        __atomic_store_n(&mt->root, entry, __ATOMIC_RELEASE);
        mas->node = MAPLE_STATE_START;
        return;
    }
    mas_node_count_gfp(mas, 1, GFP_NOWAIT | __GFP_NOWARN);
    if (mas_is_err(mas))
        return;
    maple_node *node = mas_pop_node(mas);
    unsigned long *pivots = node->mr64.pivot;
    void **slots = node->mr64.slot;
    unsigned int i = 0;
    if (mas->index) {
        if (root) {
            slots[0] = root;
            pivots[0] = 0;
            i = 1;
            if (mas->index > 1)
                pivots[i++] = mas->index - 1;
        } else {
            pivots[0] = mas->index - 1;
            i = 1;
        }
    }
    slots[i] = entry;
    pivots[i] = mas->last;
    if (mas->last != ULONG_MAX)
        pivots[++i] = ULONG_MAX;
    ma_set_meta(node, MAPLE_LEAF_64, i, 0);
    node->parent = (maple_pnode *)((unsigned long)mt | MAPLE_PARENT_ROOT);
    __atomic_store_n(&mt->root, mte_mk_root(mt_mk_node(node, MAPLE_LEAF_64)), __ATOMIC_RELEASE);
    mt_set_height(mt, 1);
    mas->node = MAPLE_STATE_START;
}

// Stores `entry` over index..last and answers what was at index.
static void *mas_wr_store_entry(ma_state *mas, void *entry)
{
    maple_tree *mt = mas->tree;
    mas->node = MAPLE_STATE_START;
    void *root = mt->root;
    if (!mt_root_is_node(root)) {
        mas_start(mas);
        mas_root_store(mas, entry);
        return mas->index ? nullptr : root;
    }

    mt_rebuild rb;
    rb.mas = mas;
    rb.mt = mt;
    rb.height = mt_height(mt);
    rb.rcu = mt_in_rcu(mt);
    rb.nconsumed = 0;
    rb.nfresh = 0;
    mt_walk_path(mt, mas->index, &rb.L, rb.height);
    unsigned long target = mas->last;
    if (!entry && target != ULONG_MAX)
        target++; // an empty range merges with a following one
    mt_walk_path(mt, target, &rb.R, rb.height);

    maple_enode *lleaf = rb.L.node[0], *rleaf = rb.R.node[0];
    maple_node *ln = mte_to_node(lleaf);
    maple_type lt = mte_node_type(lleaf);
    unsigned long *lpiv = ma_pivots(ln, lt);
    void **lslots = ma_slots(ln, lt);
    unsigned char lend = ma_data_end(ln, lt, lpiv, rb.L.max[0]);
    unsigned char loff = rb.L.off[0];
    unsigned long lo_min = ma_slot_min(lpiv, loff, rb.L.min[0]);
    unsigned long lo_max = ma_slot_max(lpiv, loff, lend, rb.L.max[0]);
    void *content = lslots[loff];

    // exact replacement of one slot, in place
    if (lo_min == mas->index && lo_max == mas->last && (mas->index || mas->last != ULONG_MAX) &&
        (entry || ((!loff || lslots[loff - 1]) && (loff < lend ? lslots[loff + 1] != nullptr
                                                                : rb.L.max[0] == ULONG_MAX)))) {
        __atomic_store_n(&lslots[loff], entry, __ATOMIC_RELEASE);
        if (!content != !entry)
            mt_update_gap(mt, lleaf, rb.L.min[0], rb.L.max[0]);
        return content;
    }

    mt_wide w;
    w.count = 0;
    w.min = rb.L.min[0];
    w.max = rb.R.max[0];
    if (loff)
        w_copy(&w, lleaf, rb.L.min[0], rb.L.max[0], 0, loff - 1);
    if (lo_min < mas->index)
        w_push(&w, content, mas->index - 1, 0, true);
    w_push(&w, entry, mas->last, 0, true);
    {
        maple_node *rn = mte_to_node(rleaf);
        maple_type rt = mte_node_type(rleaf);
        unsigned long *rpiv = ma_pivots(rn, rt);
        unsigned char rend = ma_data_end(rn, rt, rpiv, rb.R.max[0]);
        unsigned char roff = rb.R.off[0];
        unsigned long ro_max = ma_slot_max(rpiv, roff, rend, rb.R.max[0]);
        if (ro_max > mas->last)
            w_push(&w, ma_slots(rn, rt)[roff], ro_max, 0, true);
        if (roff < rend)
            w_copy(&w, rleaf, rb.R.min[0], rb.R.max[0], roff + 1, rend);
    }
    rb_consume(&rb, lleaf);
    rb_consume(&rb, rleaf);

    bool simple = lleaf == rleaf && w.count <= mt_slots[lt] &&
                  (rb.height == 1 || w.count > mt_min_slots[lt] || (mas->state_flags & MAPLE_BULK));
    int need = simple ? (rb.rcu ? 1 : 0) : 1 + 3 * rb.height;
    if (need) {
        mas_node_count_gfp(mas, need, GFP_NOWAIT | __GFP_NOWARN);
        if (mas_is_err(mas))
            return content;
    }
    int ret = mt_rebuild_run(&rb, &w);
    if (ret) {
        mas_set_err(mas, ret);
        return content;
    }
    mas->node = MAPLE_STATE_START;
    return content;
}

void *mas_store(ma_state *mas, void *entry)
{
    return mas_wr_store_entry(mas, entry);
}

int mas_store_gfp(ma_state *mas, void *entry, gfp_t gfp)
{
    for (;;) {
        mas_wr_store_entry(mas, entry);
        if (!mas_nomem(mas, gfp))
            break;
    }
    if (mas_is_err(mas))
        return xa_err(mas->node);
    return 0;
}

void mas_store_prealloc(ma_state *mas, void *entry)
{
    mas_wr_store_entry(mas, entry);
    BUG_ON(mas_is_err(mas));
    mas_destroy(mas);
}

void *mas_insert(ma_state *mas, void *entry)
{
    maple_tree *mt = mas->tree;
    mas->node = MAPLE_STATE_START;
    void *content = mas_start(mas);
    if (content)
        goto conflict;
    if (mas->node == MAPLE_STATE_NONE || mas->node == MAPLE_STATE_ROOT) {
        if (entry)
            mas_root_store(mas, entry);
        return nullptr;
    }
    {
        mt_path p;
        int height = mt_height(mt);
        mt_walk_path(mt, mas->index, &p, height);
        maple_node *ln = mte_to_node(p.node[0]);
        maple_type lt = mte_node_type(p.node[0]);
        unsigned long *lpiv = ma_pivots(ln, lt);
        unsigned char lend = ma_data_end(ln, lt, lpiv, p.max[0]);
        content = ma_slots(ln, lt)[p.off[0]];
        if (content || mas->last > ma_slot_max(lpiv, p.off[0], lend, p.max[0]))
            goto conflict;
    }
    if (!entry)
        return nullptr;
    mas_wr_store_entry(mas, entry);
    return nullptr;
conflict:
    mas_set_err(mas, -EEXIST);
    return content;
}

void *mas_erase(ma_state *mas)
{
    void *entry;
    do {
        mas->node = MAPLE_STATE_START;
        entry = mas_state_walk(mas);
    } while (mas->node == MAPLE_STATE_START);
    if (!entry)
        return nullptr;
    if (mas->node == MAPLE_STATE_ROOT)
        mas->index = mas->last = 0;
    unsigned long index = mas->index, last = mas->last;
    for (;;) {
        mas->index = index;
        mas->last = last;
        mas_wr_store_entry(mas, nullptr);
        if (!mas_nomem(mas, GFP_KERNEL))
            break;
    }
    return entry;
}

// Entries the locked interface refuses: internal values up to the retry entry.
static inline bool mt_refused_entry(const void *entry)
{
    return xa_is_internal(entry) && (unsigned long)entry <= 0x402;
}

// The locked interface's writes: check the entry and range, then write
// under the tree lock, refilling nodes (which may drop the lock) until the
// write needs no more memory or allocation fails.
template <typename Write>
static int mtree_locked_write(maple_tree *mt, unsigned long first, unsigned long last, void *entry,
                              gfp_t gfp, Write write)
{
    MA_STATE(mas, mt, first, last);
    if (WARN_ON_ONCE(mt_refused_entry(entry)))
        return -EINVAL;
    if (first > last)
        return -EINVAL;
    mtree_lock(mt);
    for (;;) {
        mas.index = first;
        mas.last = last;
        write(&mas);
        if (!mas_nomem(&mas, gfp))
            break;
    }
    mtree_unlock(mt);
    if (mas_is_err(&mas))
        return xa_err(mas.node);
    return 0;
}

int mtree_store_range(maple_tree *mt, unsigned long index, unsigned long last, void *entry, gfp_t gfp)
{
    return mtree_locked_write(mt, index, last, entry, gfp,
                              [entry](ma_state *mas) { mas_wr_store_entry(mas, entry); });
}

int mtree_store(maple_tree *mt, unsigned long index, void *entry, gfp_t gfp)
{
    return mtree_store_range(mt, index, index, entry, gfp);
}

int mtree_insert_range(maple_tree *mt, unsigned long first, unsigned long last, void *entry, gfp_t gfp)
{
    return mtree_locked_write(mt, first, last, entry, gfp,
                              [entry](ma_state *mas) { mas_insert(mas, entry); });
}

int mtree_insert(maple_tree *mt, unsigned long index, void *entry, gfp_t gfp)
{
    return mtree_insert_range(mt, index, index, entry, gfp);
}

void *mtree_erase(maple_tree *mt, unsigned long index)
{
    MA_STATE(mas, mt, index, index);
    mtree_lock(mt);
    void *entry = mas_erase(&mas);
    mtree_unlock(mt);
    return entry;
}

// After a bulk load: a last leaf left with too few slots is merged with its
// neighbour.
void mas_rebalance_last_leaf(ma_state *mas)
{
    maple_tree *mt = mas->tree;
    mas->state_flags &= ~(MAPLE_REBALANCE | MAPLE_BULK | MAPLE_PREALLOC);
    int height = mt_height(mt);
    if (height < 2)
        return;
    mt_rebuild rb;
    rb.mas = mas;
    rb.mt = mt;
    rb.height = height;
    rb.rcu = mt_in_rcu(mt);
    rb.nconsumed = 0;
    rb.nfresh = 0;
    mt_walk_path(mt, mas->index, &rb.L, height);
    rb.R = rb.L;
    maple_enode *leaf = rb.L.node[0];
    unsigned char end = mte_data_end(leaf, rb.L.max[0]);
    if (end + 1 >= mt_min_slots[MAPLE_LEAF_64] - 1)
        return;
    mt_wide w;
    w.count = 0;
    w.min = rb.L.min[0];
    w.max = rb.L.max[0];
    w_copy(&w, leaf, w.min, w.max, 0, end);
    rb_consume(&rb, leaf);
    maple_enode *saved = mas->node;
    mas->node = MAPLE_STATE_START;
    mas_node_count_gfp(mas, 1 + 3 * height, GFP_NOWAIT | __GFP_NOWARN);
    if (mas_is_err(mas))
        return;
    if (mt_rebuild_run(&rb, &w))
        mas_set_err(mas, -ENOMEM);
    else
        mas->node = saved;
}

// --- gaps and range allocation ------------------------------------------------------

// Searches the subtree for the lowest (or highest) empty range of `size`
// indices inside min..max.
static bool mt_gap_search(maple_tree *mt, maple_enode *enode, unsigned long nmin, unsigned long nmax,
                          unsigned long min, unsigned long max, unsigned long size, bool rev,
                          unsigned long *found)
{
    maple_node *node = mte_to_node(enode);
    maple_type type = mte_node_type(enode);
    unsigned long *pivots = ma_pivots(node, type);
    void **slots = ma_slots(node, type);
    unsigned long *gaps = ma_gaps(node, type);
    unsigned char end = ma_data_end(node, type, pivots, nmax);
    for (int n = 0; n <= end; n++) {
        int i = rev ? end - n : n;
        unsigned long s = ma_slot_min(pivots, i, nmin), e = ma_slot_max(pivots, i, end, nmax);
        if (!rev && e < min)
            continue;
        if (rev && s > max)
            continue;
        if (!rev && s > max)
            return false;
        if (rev && e < min)
            return false;
        unsigned long lo = s > min ? s : min, hi = e < max ? e : max;
        if (hi - lo < size - 1)
            continue; // too small inside the window
        if (ma_is_leaf(type)) {
            if (!slots[i]) {
                *found = rev ? hi - size + 1 : lo;
                return true;
            }
            continue;
        }
        if (gaps && gaps[i] < size)
            continue;
        if (mt_gap_search(mt, (maple_enode *)slots[i], s, e, min, max, size, rev, found))
            return true;
    }
    return false;
}

static int mas_empty_area_common(ma_state *mas, unsigned long min, unsigned long max, unsigned long size,
                                 bool rev)
{
    if (min >= max || !size)
        return -EINVAL;
    maple_tree *mt = mas->tree;
    void *root = __atomic_load_n(&mt->root, __ATOMIC_ACQUIRE);
    unsigned long start;
    if (!mt_root_is_node(root)) {
        // empty, or only index 0 in use
        if (root && !min)
            min = 1;
        if (min > max || max - min < size - 1)
            return -EBUSY;
        start = rev ? max - size + 1 : min;
    } else if (!mt_gap_search(mt, mte_safe_root(root), 0, ULONG_MAX, min, max, size, rev, &start)) {
        return -EBUSY;
    }
    mas->index = start;
    mas->last = start + size - 1;
    mas->node = MAPLE_STATE_START;
    return 0;
}

int mas_empty_area(ma_state *mas, unsigned long min, unsigned long max, unsigned long size)
{
    return mas_empty_area_common(mas, min, max, size, false);
}

int mas_empty_area_rev(ma_state *mas, unsigned long min, unsigned long max, unsigned long size)
{
    return mas_empty_area_common(mas, min, max, size, true);
}

// Entries the range allocators refuse: internal values below 4096.
static inline bool mt_reserved_entry(const void *entry)
{
    return xa_is_internal(entry) && (unsigned long)entry < 4096;
}

static int mt_alloc_common(maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
                           unsigned long min, unsigned long max, gfp_t gfp, bool rev)
{
    MA_STATE(mas, mt, 0, 0);
    int ret;
    mtree_lock(mt);
    for (;;) {
        // a range may end at max - 1 at most going forwards (it starts at
        // or below max - size), at max going backwards
        ret = rev ? mas_empty_area_rev(&mas, min, max, size) : mas_empty_area(&mas, min, max - 1, size);
        if (ret)
            break;
        unsigned long start = mas.index, last = mas.last;
        mas_wr_store_entry(&mas, entry);
        if (mas_nomem(&mas, gfp))
            continue;
        if (mas_is_err(&mas)) {
            ret = xa_err(mas.node);
            break;
        }
        (void)last;
        *startp = start;
        break;
    }
    mtree_unlock(mt);
    return ret;
}

int mtree_alloc_range(maple_tree *mt, unsigned long *startp, void *entry, unsigned long size, unsigned long min,
                      unsigned long max, gfp_t gfp)
{
    if (!mt_is_alloc(mt))
        return -EINVAL;
    if (WARN_ON_ONCE(mt_reserved_entry(entry)))
        return -EINVAL;
    if (!size || max < size || min > max)
        return -EINVAL;
    if (min > max - size)
        return -EBUSY;
    if (min == max - size) {
        // a window of one start position: the empty-area search needs two
        MA_STATE(mas, mt, min, min + size - 1);
        int ret = 0;
        mtree_lock(mt);
        for (;;) {
            mas.index = min;
            mas.last = min + size - 1;
            mas_insert(&mas, entry);
            if (!mas_nomem(&mas, gfp))
                break;
        }
        if (mas_is_err(&mas))
            ret = xa_err(mas.node) == -EEXIST ? -EBUSY : xa_err(mas.node);
        else
            *startp = min;
        mtree_unlock(mt);
        return ret;
    }
    return mt_alloc_common(mt, startp, entry, size, min, max, gfp, false);
}

int mtree_alloc_rrange(maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
                       unsigned long min, unsigned long max, gfp_t gfp)
{
    if (!mt_is_alloc(mt))
        return -EINVAL;
    if (WARN_ON_ONCE(mt_reserved_entry(entry)))
        return -EINVAL;
    if (min >= max || !size || size - 1 > max)
        return -EINVAL;
    return mt_alloc_common(mt, startp, entry, size, min, max, gfp, true);
}
