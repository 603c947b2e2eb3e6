// Dynamic-debug class parameters: one parameter switches whole classes of a
// subsystem's debug sites, as a bit mask, a level or a list of class names.
// Each changed class becomes one query "class NAME +FLAGS" (or -FLAGS).
#define pr_fmt(fmt) "dyndbg: " fmt
#include <ovrel/dynamic_debug.h>
#include <ovrel/kernel.h>
#include <ovrel/kstrtox.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include "dynamic_debug_internal.h"

// The mask of classes 0..lvl-1.
#define CLASSMAP_BITMASK(width) ((width) >= BITS_PER_LONG ? ~0UL : (1UL << (width)) - 1)

// Turns a value written to a class parameter into queries that switch debug sites, and prints the
// current value back as text. A write enters ddebug_class_param_set, which parses a number itself
// or hands a name list to param_set_dyndbg_classnames. Both routes reduce the request to an old
// and a new class mask, and ddebug_apply_class_bitmap runs one query, built here, per differing
// bit. The state behind dcp->bits or dcp->lvl is stored only after that call, because the old
// value is what the comparison needs.
static int build_query(char *buf, size_t size, const char *name, char op, const char *flags)
{
    // "class %s %c%s"
    size_t n = 0;
    auto put = [&](const char *s) {
        // Keeps one byte free for the terminator, so an overlong query is cut short silently and
        // the returned length is that of the cut text. The size must be at least 1.
        while (*s && n + 1 < size)
            buf[n++] = *s++;
    };
    put("class ");
    put(name);
    put(" ");
    char opstr[2] = {op, 0};
    put(opstr);
    put(flags);
    buf[n] = '\0';
    return n;
}

// Compares the masks bit by bit and leaves both unchanged; storing the new state is up to the
// caller. With old 0x5 and new 0x6, class 0 gets '-', class 1 gets '+' and class 2 gets no query.
// Returns the sum of the query results.
int ddebug_apply_class_bitmap(const ddebug_class_param *dcp, const unsigned long *new_bits,
                              unsigned long *old_bits, const char *query_modname)
{
    const ddebug_class_map *map = dcp->map;
    char query[128];
    int matches = 0;

    if (ddebug_verbose >= 2)
        pr_info("apply: 0x%lx to: 0x%lx\n", *new_bits, *old_bits);
    for (int bi = 0; bi < map->length && bi < BITS_PER_LONG; bi++) {
        bool on = *new_bits & (1UL << bi);
        // The !! reduces the masked bit to 0 or 1; without it bit 3 would give 8 and never equal a
        // true bool.
        if (on == !!(*old_bits & (1UL << bi)))
            continue;
        build_query(query, sizeof(query), map->class_names[bi], on ? '+' : '-', dcp->flags);
        int ct = ddebug_exec_queries(query, query_modname);
        matches += ct;
        if (ddebug_verbose >= 2)
            pr_info("bit_%d: %d matches on class: %s -> 0x%lx\n", bi, ct, map->class_names[bi],
                    *new_bits);
    }
    return matches;
}

// A list of +NAME / -NAME items.
static int param_set_dyndbg_classnames(const char *instr, const ddebug_class_param *dcp,
                                       const char *name)
{
    const ddebug_class_map *map = dcp->map;
    unsigned long curr_bits, old_bits;
    char *copy, *cl_str, *p, *tmp;
    int cls_id, totct = 0;
    bool wanted;

    // The list is cut up in place, so it needs a writable copy. tmp walks along it while copy
    // keeps the start for kfree.
    copy = tmp = kstrdup(instr, GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    cl_str = copy;
    p = strchr(cl_str, '\n');
    if (p)
        *p = '\0';

    // the names work on bits; a level parameter keeps its level
    if (map->map_type == DD_CLASS_TYPE_LEVEL_NAMES)
        curr_bits = old_bits = CLASSMAP_BITMASK(*dcp->lvl);
    else
        curr_bits = old_bits = *dcp->bits;
    if (ddebug_verbose >= 1)
        pr_info("\"%s\" > %s:0x%lx\n", cl_str, name, curr_bits);

    // p is null once no comma remains, which ends the loop after the last item. Items take effect
    // one by one, and an unknown name is logged and skipped without undoing earlier ones.
    for (; tmp; tmp = p) {
        cl_str = tmp;
        p = strchr(tmp, ',');
        if (p)
            *p++ = '\0';
        if (*cl_str == '-') {
            wanted = false;
            cl_str++;
        } else {
            // A name without a sign counts as +NAME.
            wanted = true;
            if (*cl_str == '+')
                cl_str++;
        }
        cls_id = -1;
        for (int i = 0; i < map->length; i++)
            if (!strcmp(map->class_names[i], cl_str)) {
                cls_id = i;
                break;
            }
        if (cls_id < 0) {
            pr_err("%s unknown to %s\n", cl_str, name);
            continue;
        }

        switch (map->map_type) {
        case DD_CLASS_TYPE_DISJOINT_NAMES:
            if (!!(curr_bits & (1UL << cls_id)) == wanted) {
                if (ddebug_verbose >= 3)
                    pr_info("no change on %s\n", cl_str);
                continue;
            }
            // A toggle is enough, since the test above has shown that the bit differs from the
            // wanted state.
            curr_bits ^= 1UL << cls_id;
            totct += ddebug_apply_class_bitmap(dcp, &curr_bits, dcp->bits, nullptr);
            *dcp->bits = curr_bits;
            if (ddebug_verbose >= 2)
                pr_info("%s: changed bit %d:%s\n", name, cls_id, map->class_names[cls_id]);
            break;
        // A name moves the whole level: +NAME makes its class the highest one on, -NAME the lowest
        // one off. For class index 2, +NAME gives level 3 (mask 0x7) and -NAME level 2 (mask 0x3),
        // whatever the level was before.
        case DD_CLASS_TYPE_LEVEL_NAMES: {
            unsigned long new_bits = CLASSMAP_BITMASK(cls_id + (wanted ? 1 : 0));
            // Read again for each item, because an earlier item in the list may have moved the
            // level.
            old_bits = CLASSMAP_BITMASK(*dcp->lvl);
            totct += ddebug_apply_class_bitmap(dcp, &new_bits, &old_bits, nullptr);
            *dcp->lvl = cls_id + (wanted ? 1 : 0);
            if (ddebug_verbose >= 2)
                pr_info("%s: changed bit-%d: \"%s\" %lx->%lx\n", name, cls_id,
                        map->class_names[cls_id], old_bits, new_bits);
            break;
        }
        default:
            pr_err("%s: bad map type: %d\n", name, map->map_type);
        }
    }
    kfree(copy);
    if (ddebug_verbose >= 1)
        pr_info("total matches: %d\n", totct);
    return 0;
}

int ddebug_class_param_set(const char *instr, const ddebug_class_param *dcp, const char *name)
{
    const ddebug_class_map *map = dcp->map;
    unsigned long inrep, new_bits, old_bits;
    int rc, totct = 0;

    switch (map->map_type) {
    case DD_CLASS_TYPE_DISJOINT_NAMES:
    case DD_CLASS_TYPE_LEVEL_NAMES:
        return param_set_dyndbg_classnames(instr, dcp, name);
    case DD_CLASS_TYPE_DISJOINT_BITS:
    case DD_CLASS_TYPE_LEVEL_NUM:
        // Base 0 lets the prefix choose the radix, so 0x10 and 16 mean the same.
        rc = kstrtoul(instr, 0, &inrep);
        if (rc) {
            pr_err("expecting numeric input: %s > %s\n", instr, name);
            return -EINVAL;
        }
        break;
    default:
        pr_err("%s: bad map type: %d\n", name, map->map_type);
        return -EINVAL;
    }

    switch (map->map_type) {
    case DD_CLASS_TYPE_DISJOINT_BITS:
        // Bits without a class are dropped, not refused: with 4 classes, 0x1f becomes 0xf.
        if (inrep & ~CLASSMAP_BITMASK(map->length)) {
            pr_warn("%s: input: 0x%lx exceeds mask: 0x%lx, masking\n", name, inrep,
                    CLASSMAP_BITMASK(map->length));
            inrep &= CLASSMAP_BITMASK(map->length);
        }
        if (ddebug_verbose >= 2)
            pr_info("bits:%lx > %s\n", inrep, name);
        totct += ddebug_apply_class_bitmap(dcp, &inrep, dcp->bits, nullptr);
        *dcp->bits = inrep;
        break;
    case DD_CLASS_TYPE_LEVEL_NUM:
        // A level counts the classes that are on, so length itself is valid and means all of them.
        // With 4 classes, 9 becomes 4.
        if (inrep > (unsigned long)map->length) {
            pr_warn("%s: level:%ld exceeds max:%d, clamping\n", name, inrep, map->length);
            inrep = map->length;
        }
        old_bits = CLASSMAP_BITMASK(*dcp->lvl);
        new_bits = CLASSMAP_BITMASK(inrep);
        if (ddebug_verbose >= 2)
            pr_info("lvl:%ld bits:0x%lx > %s\n", inrep, new_bits, name);
        // Going from level 1 to 3 compares 0x1 with 0x7, so only classes 1 and 2 get a query.
        totct += ddebug_apply_class_bitmap(dcp, &new_bits, &old_bits, nullptr);
        *dcp->lvl = inrep;
        break;
    default:
        break;
    }
    if (ddebug_verbose >= 1)
        pr_info("%s: total matches: %d\n", name, totct);
    return 0;
}

// Formats the stored state by hand and returns the length without the terminator. An unknown map
// type returns -1 and leaves the buffer untouched.
int ddebug_class_param_get(char *buffer, const ddebug_class_param *dcp)
{
    const ddebug_class_map *map = dcp->map;

    static const char hex[] = "0123456789abcdef";
    char digits[24];
    int n = 0, len = 0;
    unsigned long v;

    switch (map->map_type) {
    case DD_CLASS_TYPE_DISJOINT_NAMES:
    case DD_CLASS_TYPE_DISJOINT_BITS:
        // "0x%lx\n"
        v = *dcp->bits;
        // Runs at least once, so that zero still yields a digit.
        do {
            digits[n++] = hex[v & 15];
            v >>= 4;
        } while (v);
        buffer[len++] = '0';
        buffer[len++] = 'x';
        break;
    case DD_CLASS_TYPE_LEVEL_NAMES:
    case DD_CLASS_TYPE_LEVEL_NUM:
        // "%d\n"
        v = *dcp->lvl < 0 ? 0UL - (unsigned long)*dcp->lvl : (unsigned long)*dcp->lvl;
        // v holds the magnitude, negated in unsigned arithmetic so that even the lowest negative
        // value is handled; the sign is written separately below.
        do {
            digits[n++] = '0' + v % 10;
            v /= 10;
        } while (v);
        if (*dcp->lvl < 0)
            buffer[len++] = '-';
        break;
    default:
        return -1;
    }
    // Digits were collected lowest first, so they are copied backwards: 0x2a was stored as 'a',
    // '2'.
    while (n)
        buffer[len++] = digits[--n];
    buffer[len++] = '\n';
    buffer[len] = '\0';
    return len;
}
