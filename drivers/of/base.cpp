// The live device tree's core queries: properties, names, compatibility
// scores and match tables, tree walks, lookups by path, alias and phandle,
// the standard cell counts, the alias scan and run-time property edits.
#define pr_fmt(fmt) "OF: " fmt
#include "of_private.h"
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/kstrtox.h>
#include <ovrel/console.h>
#include <ovrel/guard.h>
#include <ovrel/kernel.h>
#include <ovrel/init.h>

// Answers queries on the in-memory device tree and edits its properties at run time. Many lookups
// come in two forms: a double-underscore one that leaves locking to its caller, and a plain one
// that takes devtree_lock around it. The whole-tree searches share one depth-first walk and differ
// in the predicate they pass. of_alias_scan fills aliases_node, of_chosen, stdout_node and the
// alias list, so alias paths, alias ids and the console check give results after it has run.
// Property edits take of_mutex first and devtree_lock inside it, and touch sysfs once the spinlock
// is dropped.
device_node *of_root;
device_node *of_chosen;
device_node *aliases_node;
device_node *stdout_node;
// Points just past the ':' inside the stdout path string, so it lives as long as that property
// value; null when the path carries no options.
const char *stdout_options;
// Filled by of_alias_scan in property order without a lock; the readers below hold of_mutex while
// they walk it.
LIST_HEAD(aliases_lookup);
DEFINE_SPINLOCK(devtree_lock);
DEFINE_MUTEX(of_mutex);

// 128 slots; a handle's slot is the top 7 bits of its multiplicative hash.
#define OF_PHANDLE_CACHE_SZ 128
// Holds one node per slot, so two handles with the same hash compete for it. A hit must therefore
// compare the node's phandle before it is trusted. Handle 1 lands in slot 48 and handle 2 in slot
// 97.
static device_node *phandle_cache[OF_PHANDLE_CACHE_SZ];

static u32 of_phandle_cache_hash(phandle handle) { return (u32)(handle * 0x61C88647u) >> 25; }

// Orders like strcmp but folds ASCII capitals, so "Foo,Bar" equals "foo,bar".
int of_compat_cmp(const char *a, const char *b)
{
    for (;; a++, b++) {
        // Going through unsigned char keeps bytes above 127 positive, so the sign of the result
        // does not depend on whether char is signed.
        int ca = (unsigned char)*a, cb = (unsigned char)*b;
        if (ca >= 'A' && ca <= 'Z')
            ca += 'a' - 'A';
        if (cb >= 'A' && cb <= 'Z')
            cb += 'a' - 'A';
        if (ca != cb)
            return ca - cb;
        if (!ca)
            return 0;
    }
}

// --- properties ------------------------------------------------------------------------

property *__of_find_property(const device_node *np, const char *name, int *lenp)
{
    if (!np)
        return nullptr;
    for (property *pp = np->properties; pp; pp = pp->next) {
        if (strcmp(pp->name, name) == 0) {
            // The length is written on a match alone; a caller that gets null must not read it.
            if (lenp)
                *lenp = pp->length;
            return pp;
        }
    }
    return nullptr;
}

property *of_find_property(const device_node *np, const char *name, int *lenp)
{
    // The lock covers the list walk and is gone on return, so the caller uses the property without
    // it.
    guard<spinlock_irqsave> g(&devtree_lock);
    return __of_find_property(np, name, lenp);
}

// A property whose value pointer is null gives the same result as an absent one; use the find form
// to test for presence.
const void *__of_get_property(const device_node *np, const char *name, int *lenp)
{
    property *pp = __of_find_property(np, name, lenp);
    return pp ? pp->value : nullptr;
}

const void *of_get_property(const device_node *np, const char *name, int *lenp)
{
    property *pp = of_find_property(np, name, lenp);
    return pp ? pp->value : nullptr;
}

bool of_device_is_big_endian(const device_node *device) { return of_property_read_bool(device, "big-endian"); }

int of_modalias_node(device_node *node, char *modalias, int len)
{
    const char *compatible;
    int cplen;
    compatible = (const char *)of_get_property(node, "compatible", &cplen);
    if (!compatible || (int)strlen(compatible) > cplen)
        return -ENODEV;
    // Drops the vendor prefix of the first compatible string: "foo,uart" yields "uart", and a
    // string with no comma is copied whole. A name too long for the buffer is cut and still
    // reported as 0.
    const char *p = strchr(compatible, ',');
    strscpy(modalias, p ? p + 1 : compatible, len);
    return 0;
}

// --- names and types ---------------------------------------------------------------------

static const char *kbasename_of(const char *path)
{
    const char *tail = strrchr(path, '/');
    return tail ? tail + 1 : path;
}

bool of_node_name_eq(const device_node *np, const char *name)
{
    if (!np)
        return false;
    const char *node_name = kbasename_of(np->full_name);
    // The name proper ends at the unit address: for "/cpus/cpu@0" the last component is "cpu@0"
    // and len is 3. Comparing lengths as well keeps "cp" or "cpus" from matching "cpu".
    size_t len = strchrnul(node_name, '@') - node_name;
    return strlen(name) == len && strncmp(node_name, name, len) == 0;
}

bool of_node_name_prefix(const device_node *np, const char *prefix)
{
    if (!np)
        return false;
    // The unit address is part of the compared text here, so a prefix such as "cpu@1" matches
    // "cpu@10" too.
    return strncmp(kbasename_of(np->full_name), prefix, strlen(prefix)) == 0;
}

bool __of_node_is_type(const device_node *np, const char *type)
{
    // A null node is fine here: the property lookup returns null for it and the test below gives
    // false.
    const char *match = (const char *)__of_get_property(np, "device_type", nullptr);
    return np && match && type && !strcmp(match, type);
}

// --- compatibility -------------------------------------------------------------------------

int __of_device_is_compatible(const device_node *device, const char *compat, const char *type,
                              const char *name)
{
    // Zero means no match. The first compatible string scores INT_MAX / 2 = 1073741823 and each
    // later one 4 less, while type and name add at most 3 together. So a first-string match alone
    // (1073741823) still beats a second-string match with type and name (1073741819 + 3 =
    // 1073741822).
    int score = 0;
    if (compat && compat[0]) {
        property *prop = __of_find_property(device, "compatible", nullptr);
        int index = 0;
        for (const char *cp = of_prop_next_string(prop, nullptr); cp; cp = of_prop_next_string(prop, cp), index++) {
            if (of_compat_cmp(cp, compat) == 0) {
                score = INT_MAX / 2 - (index << 2);
                break;
            }
        }
        // A requested compatible string is mandatory: type and name cannot make up for its
        // absence. A null or empty criterion is skipped, and with no criterion at all the score
        // stays 0.
        if (!score)
            return 0;
    }
    if (type && type[0]) {
        if (!__of_node_is_type(device, type))
            return 0;
        score += 2;
    }
    if (name && name[0]) {
        if (!of_node_name_eq(device, name))
            return 0;
        score++;
    }
    return score;
}

int of_device_is_compatible(const device_node *device, const char *compat)
{
    guard<spinlock_irqsave> g(&devtree_lock);
    return __of_device_is_compatible(device, compat, nullptr, nullptr);
}

int of_device_compatible_match(const device_node *device, const char *const *compat)
{
    if (!device || !compat)
        return 0;
    int score = 0;
    // The array must end with a null pointer. Each string takes and releases the lock on its own,
    // so the best score is not one atomic snapshot.
    for (; *compat; compat++) {
        int tmp = of_device_is_compatible(device, *compat);
        if (tmp > score)
            score = tmp;
    }
    return score;
}

int of_machine_is_compatible(const char *compat)
{
    device_node *root = of_find_node_by_path("/");
    return root ? of_device_is_compatible(root, compat) : 0;
}

static bool of_match_entry_empty(const of_device_id *m)
{
    return !m->name[0] && !m->type[0] && !m->compatible[0];
}

// Picks the highest-scoring entry instead of the first that fits, so the order of a table matters
// just for ties.
const of_device_id *__of_match_node(const of_device_id *matches, const device_node *node)
{
    if (!matches)
        return nullptr;
    const of_device_id *best = nullptr;
    int best_score = 0;
    // The table must end with an entry whose name, type and compatible are all empty; nothing else
    // stops the loop.
    for (; !of_match_entry_empty(matches); matches++) {
        int score = __of_device_is_compatible(node, matches->compatible, matches->type, matches->name);
        // The strict comparison keeps the earlier entry on equal scores and rejects a score of 0.
        if (score > best_score) {
            best = matches;
            best_score = score;
        }
    }
    return best;
}

const of_device_id *of_match_node(const of_device_id *matches, const device_node *node)
{
    guard<spinlock_irqsave> g(&devtree_lock);
    return __of_match_node(matches, node);
}

bool __of_device_is_available(const device_node *device)
{
    if (!device)
        return false;
    int statlen;
    const char *status = (const char *)__of_get_property(device, "status", &statlen);
    // A node without "status" counts as available; once the property exists, just "okay" and "ok"
    // do.
    if (!status)
        return true;
    if (statlen > 0 && (!strcmp(status, "okay") || !strcmp(status, "ok")))
        return true;
    return false;
}

bool of_device_is_available(const device_node *device)
{
    guard<spinlock_irqsave> g(&devtree_lock);
    return __of_device_is_available(device);
}

bool __of_device_is_fail(const device_node *device)
{
    const char *status = (const char *)__of_get_property(device, "status", nullptr);
    // Accepts "fail" and anything starting with "fail-". This is not the inverse of being
    // available: "disabled" is neither available nor failed.
    return status && (!strcmp(status, "fail") || !strncmp(status, "fail-", 5));
}

// --- walking -------------------------------------------------------------------------------

device_node *of_get_parent(const device_node *node)
{
    if (!node)
        return nullptr;
    guard<spinlock_irqsave> g(&devtree_lock);
    return node->parent;
}

device_node *of_get_next_parent(device_node *node) { return of_get_parent(node); }

// prev must be a child of node, since its sibling link is followed without checking the parent. A
// null prev starts at the first child.
static device_node *__of_get_next_child(const device_node *node, device_node *prev)
{
    if (!node)
        return nullptr;
    return prev ? prev->sibling : node->child;
}

device_node *of_get_next_child(const device_node *node, device_node *prev)
{
    // The lock covers one step, not a whole iteration, so the child list may change between two
    // calls.
    guard<spinlock_irqsave> g(&devtree_lock);
    return __of_get_next_child(node, prev);
}

device_node *of_get_next_available_child(const device_node *node, device_node *prev)
{
    if (!node)
        return nullptr;
    guard<spinlock_irqsave> g(&devtree_lock);
    device_node *next = prev ? prev->sibling : node->child;
    // Unavailable siblings are passed over under one hold of the lock, which is why the unlocked
    // availability test is used.
    while (next && !__of_device_is_available(next))
        next = next->sibling;
    return next;
}

device_node *of_get_child_by_name(const device_node *node, const char *name)
{
    device_node *child;
    // Leaving the loop by break keeps the matching child; running off the end leaves child null,
    // so the return needs no separate not-found case.
    for_each_child_of_node(node, child)
        if (of_node_name_eq(child, name))
            break;
    return child;
}

device_node *of_get_compatible_child(const device_node *parent, const char *compatible)
{
    device_node *child;
    for_each_child_of_node(parent, child)
        if (of_device_is_compatible(child, compatible))
            break;
    return child;
}

// Steps through the tree in preorder without a stack: first child, else next sibling, else the
// sibling of the nearest ancestor that has one. With root holding a and b, and a holding a1, the
// order is root, a, a1, b. A null prev starts at the root.
device_node *__of_find_all_nodes(device_node *prev)
{
    if (!prev)
        return of_root;
    if (prev->child)
        return prev->child;
    for (device_node *np = prev; np; np = np->parent)
        if (np->sibling)
            return np->sibling;
    return nullptr;
}

device_node *of_find_all_nodes(device_node *prev)
{
    guard<spinlock_irqsave> g(&devtree_lock);
    return __of_find_all_nodes(prev);
}

// The next node after `from` in depth-first order for which pred holds.
template <typename Pred> static device_node *of_find_next(device_node *from, Pred pred)
{
    // The lock is held across the whole search, so a predicate must use helpers that do not take
    // devtree_lock, or it would deadlock.
    guard<spinlock_irqsave> g(&devtree_lock);
    device_node *np;
    for_each_of_allnodes_from(from, np)
        if (pred(np))
            return np;
    return nullptr;
}

device_node *of_find_node_by_name(device_node *from, const char *name)
{
    return of_find_next(from, [&](device_node *np) { return of_node_name_eq(np, name); });
}

device_node *of_find_node_by_type(device_node *from, const char *type)
{
    return of_find_next(from, [&](device_node *np) { return __of_node_is_type(np, type); });
}

device_node *of_find_compatible_node(device_node *from, const char *type, const char *compat)
{
    // With both type and compat null or empty the score is 0 for each node, so nothing is found.
    return of_find_next(from, [&](device_node *np) { return __of_device_is_compatible(np, compat, type, nullptr) != 0; });
}

device_node *of_find_node_with_property(device_node *from, const char *prop_name)
{
    return of_find_next(from, [&](device_node *np) { return __of_find_property(np, prop_name, nullptr) != nullptr; });
}

device_node *of_find_matching_node_and_match(device_node *from, const of_device_id *matches,
                                             const of_device_id **match)
{
    // Cleared first so that a failed search leaves null behind, not a stale entry.
    if (match)
        *match = nullptr;
    return of_find_next(from, [&](device_node *np) {
        const of_device_id *m = __of_match_node(matches, np);
        if (m && match)
            *match = m;
        return m != nullptr;
    });
}

// --- paths ---------------------------------------------------------------------------------

static device_node *__of_find_node_by_path(device_node *parent, const char *path)
{
    // A component runs up to the next '/' or to the ':' before options. An empty one finds
    // nothing, so a trailing slash as in "/soc/" makes the lookup fail.
    size_t len = strcspn(path, "/:");
    if (!len)
        return nullptr;
    for (device_node *child = parent->child; child; child = child->sibling) {
        const char *name = kbasename_of(child->full_name);
        // The full component must match, unit address included: "uart" does not find "uart@1000".
        // The length test stops a shorter path component from matching a longer name.
        if (strncmp(path, name, len) == 0 && strlen(name) == len)
            return child;
    }
    return nullptr;
}

device_node *__of_find_node_by_full_path(device_node *node, const char *path)
{
    const char *separator = strchr(path, ':');
    while (node && *path == '/') {
        path++; // start of the component
        node = __of_find_node_by_path(node, path);
        path = strchrnul(path, '/');
        // The component just resolved was the last one before the options. Without this stop, a
        // '/' inside the options would be followed as more path.
        if (separator && separator < path)
            break;
    }
    return node;
}

// Accepts a full path or an alias with an optional tail, either followed by ":options". For
// "serial0:115200" the alias name is "serial0" and opts points at "115200".
device_node *of_find_node_opts_by_path(const char *path, const char **opts)
{
    device_node *np = nullptr;
    const char *separator = strchr(path, ':');
    if (opts)
        *opts = separator ? separator + 1 : nullptr;

    if (strcmp(path, "/") == 0)
        return of_root;

    // an alias name up to the first '/' or ':'
    if (*path != '/') {
        if (!aliases_node)
            return nullptr;
        const char *p = strchrnul(path, '/');
        if (separator && separator < p)
            p = separator;
        size_t len = p - path;
        property *pp;
        for_each_property_of_node(aliases_node, pp) {
            if (strlen(pp->name) == len && !strncmp(pp->name, path, len)) {
                // The alias value is itself resolved as a path. This has to happen before the lock
                // is taken below, because that lookup takes the same non-recursive spinlock.
                np = of_find_node_by_path((const char *)pp->value);
                break;
            }
        }
        if (!np)
            return nullptr;
        // What follows the alias, such as "/port" in "serial0/port", is resolved from the aliased
        // node; an empty rest returns that node itself.
        path = p;
    }

    guard<spinlock_irqsave> g(&devtree_lock);
    if (!np)
        np = of_root;
    return __of_find_node_by_full_path(np, path);
}

// --- phandles ------------------------------------------------------------------------------

void __of_phandle_cache_inv_entry(phandle handle)
{
    if (!handle)
        return;
    u32 slot = of_phandle_cache_hash(handle);
    device_node *np = phandle_cache[slot];
    // The slot may belong to another handle with the same hash, so it is cleared just when its
    // node carries this handle. No lock is taken here.
    if (np && handle == np->phandle)
        phandle_cache[slot] = nullptr;
}

void __of_phandle_cache_fill(device_node *np)
{
    if (!np->phandle)
        return;
    u32 slot = of_phandle_cache_hash(np->phandle);
    guard<spinlock_irqsave> g(&devtree_lock);
    // An occupied slot is left alone; the search in of_find_node_by_phandle replaces it when
    // needed.
    if (!phandle_cache[slot])
        phandle_cache[slot] = np;
}

device_node *of_find_node_by_phandle(phandle handle)
{
    if (!handle)
        return nullptr;
    u32 slot = of_phandle_cache_hash(handle);
    guard<spinlock_irqsave> g(&devtree_lock);
    // A hit skips the OF_DETACHED test made in the walk below, so a node's entry has to be
    // invalidated when it is detached.
    if (phandle_cache[slot] && handle == phandle_cache[slot]->phandle)
        return phandle_cache[slot];
    device_node *np;
    for_each_of_allnodes(np) {
        if (np->phandle == handle && !of_node_check_flag(np, OF_DETACHED)) {
            // Overwrites whatever shared the slot, so the handle looked up last is the one cached.
            // A failed search caches nothing.
            phandle_cache[slot] = np;
            return np;
        }
    }
    return nullptr;
}

// --- aliases -------------------------------------------------------------------------------

static void of_alias_add(alias_entry *ap, device_node *np, int id, const char *stem, int stem_len)
{
    ap->np = np;
    ap->id = id;
    // The stem is copied because it is cut out of a longer name and needs its own terminator; the
    // entry must have stem_len + 1 bytes behind it.
    memcpy(ap->stem, stem, stem_len);
    ap->stem[stem_len] = 0;
    list_add_tail(&ap->link, &aliases_lookup);
}

void of_alias_scan(void *(*dt_alloc)(u64 size, u64 align))
{
    // Has to come before the stdout lookup: stdout-path may begin with an alias, and resolving one
    // needs aliases_node.
    aliases_node = of_find_node_by_path("/aliases");
    of_chosen = of_find_node_by_path("/chosen");
    if (!of_chosen)
        of_chosen = of_find_node_by_path("/chosen@0");

    if (of_chosen) {
        const char *name = (const char *)of_get_property(of_chosen, "stdout-path", nullptr);
        if (!name)
            name = (const char *)of_get_property(of_chosen, "ovrel,stdout-path", nullptr);
        if (name)
            stdout_node = of_find_node_opts_by_path(name, &stdout_options);
        if (stdout_node)
            stdout_node->fwnode.flags |= FWNODE_FLAG_BEST_EFFORT;
    }

    if (!aliases_node)
        return;

    property *pp;
    for_each_property_of_node(aliases_node, pp) {
        const char *start = pp->name;
        // These properties describe the aliases node itself and name no other node.
        if (!strcmp(pp->name, "name") || !strcmp(pp->name, "phandle") || !strcmp(pp->name, "ovrel,phandle"))
            continue;
        device_node *np = of_find_node_by_path((const char *)pp->value);
        if (!np)
            continue;
        // the stem ends where the trailing digits begin
        const char *end = start + strlen(start);
        // Steps back over the trailing digits alone, so digits inside the stem survive: "i2c10"
        // splits into stem "i2c" and id 10.
        while (end > start && *(end - 1) >= '0' && *(end - 1) <= '9')
            end--;
        int len = end - start;
        int id;
        // An alias without a trailing number, or with one that does not fit an int, gets no entry;
        // it can still be used in a path.
        if (!*end || kstrtoint(end, 10, &id) < 0)
            continue;
        // The extra len + 1 bytes hold the stem and its terminator behind the structure.
        alias_entry *ap = (alias_entry *)dt_alloc(sizeof(*ap) + len + 1, __alignof__(*ap));
        if (!ap)
            continue;
        memset(ap, 0, sizeof(*ap) + len + 1);
        ap->alias = start;
        of_alias_add(ap, np, id, start, len);
    }
}

// A node may have several aliases; the first in list order with this stem gives the id.
int of_alias_get_id(const device_node *np, const char *stem)
{
    guard<mutex> g(&of_mutex);
    alias_entry *app;
    list_for_each_entry(app, &aliases_lookup, link) {
        if (strcmp(app->stem, stem) != 0)
            continue;
        if (np == app->np)
            return app->id;
    }
    return -ENODEV;
}

int of_alias_get_highest_id(const char *stem)
{
    // Parsed ids are not negative, so the error code is below each of them and survives when no
    // entry has the stem.
    int id = -ENODEV;
    guard<mutex> g(&of_mutex);
    alias_entry *app;
    list_for_each_entry(app, &aliases_lookup, link) {
        if (strcmp(app->stem, stem) != 0)
            continue;
        if (app->id > id)
            id = app->id;
    }
    return id;
}

extern int console_set_on_cmdline;

bool of_console_check(const device_node *dn, char *name, int index)
{
    if (!dn || dn != stdout_node || console_set_on_cmdline)
        return false;
    // add_preferred_console returns 0 on success, hence the negation. A console given on the
    // command line takes precedence over the tree's choice through the test above.
    return !add_preferred_console(name, index, (char *)stdout_options);
}

// --- cells ---------------------------------------------------------------------------------

static int of_bus_n_cells(const device_node *np, const char *name)
{
    // The nearest node that has the property decides, starting with np itself, so a bus without it
    // inherits from its ancestors.
    for (; np; np = np->parent) {
        u32 cells;
        if (!of_property_read_u32(np, name, &cells))
            return (int)cells;
    }
    return 1; // no node up to the root says: one cell
}

int of_bus_n_addr_cells(const device_node *np) { return of_bus_n_cells(np, "#address-cells"); }
int of_bus_n_size_cells(const device_node *np) { return of_bus_n_cells(np, "#size-cells"); }
// A node's own "reg" is laid out in its parent's cell counts, so the search starts one level up;
// the root has no parent and uses its own.
int of_n_addr_cells(const device_node *np) { return of_bus_n_addr_cells(np && np->parent ? np->parent : np); }
int of_n_size_cells(const device_node *np) { return of_bus_n_size_cells(np && np->parent ? np->parent : np); }

// --- property edits --------------------------------------------------------------------------

int __of_add_property(device_node *np, property *prop)
{
    // next points at the link to be written, so the empty list and the tail need no separate
    // cases.
    property **next = &np->properties;
    prop->next = nullptr;
    while (*next) {
        // Names stay unique within a node; on a duplicate the list is left unchanged.
        if (strcmp(prop->name, (*next)->name) == 0)
            return -EEXIST;
        next = &(*next)->next;
    }
    *next = prop;
    return 0;
}

int of_add_property(device_node *np, property *prop)
{
    guard<mutex> g(&of_mutex);
    int rc;
    {
        // The inner scope ends the spinlock before the sysfs work, which may sleep. of_mutex stays
        // held so that list and sysfs change in the same order.
        guard<spinlock_irqsave> l(&devtree_lock);
        rc = __of_add_property(np, prop);
    }
    if (!rc)
        (void)__of_add_property_sysfs(np, prop); // a missing file is warned there
    return rc;
}

int __of_remove_property(device_node *np, property *prop)
{
    for (property **next = &np->properties; *next; next = &(*next)->next) {
        // Compares the pointer, not the name: the caller must pass the very property that is
        // linked in this node.
        if (*next == prop) {
            *next = prop->next;
            // The property is parked on deadprops instead of being freed, because lookups hand out
            // pointers that are used after the lock is dropped.
            prop->next = np->deadprops;
            np->deadprops = prop;
            return 0;
        }
    }
    return -ENODEV;
}

int of_remove_property(device_node *np, property *prop)
{
    if (!prop)
        return -ENODEV;
    guard<mutex> g(&of_mutex);
    int rc;
    {
        guard<spinlock_irqsave> l(&devtree_lock);
        rc = __of_remove_property(np, prop);
    }
    if (!rc)
        __of_remove_property_sysfs(np, prop);
    return rc;
}

int __of_update_property(device_node *np, property *newprop, property **oldpropp)
{
    property **next;
    for (next = &np->properties; *next; next = &(*next)->next)
        if (strcmp((*next)->name, newprop->name) == 0)
            break;
    property *oldprop = *next;
    *oldpropp = oldprop;
    if (oldprop) {
        // The new property takes over the old one's place in the list. Its next link must be
        // copied before oldprop->next is redirected to deadprops, or the rest of the list would be
        // lost.
        newprop->next = oldprop->next;
        *next = newprop;
        oldprop->next = np->deadprops;
        np->deadprops = oldprop;
    } else {
        // No property had this name, so next points at the tail link: an update also adds, and
        // oldprop is null for the sysfs step.
        newprop->next = nullptr;
        *next = newprop;
    }
    return 0;
}

int of_update_property(device_node *np, property *newprop)
{
    // newprop itself must not be null, unlike the argument of of_remove_property.
    if (!newprop->name)
        return -EINVAL;
    guard<mutex> g(&of_mutex);
    property *oldprop;
    int rc;
    {
        guard<spinlock_irqsave> l(&devtree_lock);
        rc = __of_update_property(np, newprop, &oldprop);
    }
    if (!rc)
        __of_update_property_sysfs(np, newprop, oldprop);
    return rc;
}

