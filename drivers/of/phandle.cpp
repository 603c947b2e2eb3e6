// Phandle references: lists of (phandle, argument cells) entries, their
// translation through nexus maps, and id maps such as "msi-map".
#define pr_fmt(fmt) "OF: " fmt
#include "of_private.h"
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/kernel.h>
#include <ovrel/bug.h>

// Splits phandle lists into entries and translates what they refer to. A list does not say where
// its entries end, so the iterator looks up each provider's cell-count property, or uses a fixed
// count, to find the next one. A walk starts with init, then calls next until it returns an error,
// optionally fetching the arguments after each step; the lookup and counting functions are built
// on this. The nexus translation starts from such a lookup and follows maps from provider to
// provider. of_map_id stands apart and translates plain numeric ids through a table of ranges.
int of_phandle_iterator_init(of_phandle_iterator *it, const device_node *np, const char *list_name,
                             const char *cells_name, int cell_count)
{
    memset(it, 0, sizeof(*it));
    // With neither a property name nor a fixed count there is no way to tell how long an entry is.
    if (!cells_name && cell_count < 0)
        return -EINVAL;
    int size;
    const __be32 *list = (const __be32 *)of_get_property(np, list_name, &size);
    if (!list)
        return -ENOENT;
    it->cells_name = cells_name;
    it->cell_count = cell_count;
    it->parent = np;
    it->list_end = list + size / sizeof(*list);
    // phandle_end is where the next entry begins, so setting it to the list head makes the first
    // call of next read entry 0.
    it->phandle_end = list;
    it->cur = list;
    return 0;
}

// Steps to the next entry: -ENOENT is the normal end of the list, -EINVAL a malformed one. In <&a
// 1 2 &b 3>, with a count of 2 for a, the first call sets phandle_end to cell 3, where the second
// call finds &b.
int of_phandle_iterator_next(of_phandle_iterator *it)
{
    u32 count = 0;
    it->node = nullptr;
    if (!it->cur || it->phandle_end >= it->list_end)
        return -ENOENT;
    // Continues from phandle_end and not from cur, because cur depends on whether the caller
    // fetched the last entry's arguments.
    it->cur = it->phandle_end;
    it->phandle = be32_to_cpu(*it->cur++);
    // A phandle of 0 is an empty entry: one cell, no arguments and a null node. It still counts as
    // a step, so the entries behind it keep their index.
    if (it->phandle) {
        it->node = of_find_node_by_phandle(it->phandle);
        if (it->cells_name) {
            if (!it->node) {
                pr_err("%pOF: could not find phandle %d\n", it->parent, (int)it->phandle);
                return -EINVAL;
            }
            if (of_property_read_u32(it->node, it->cells_name, &count)) {
                // a provider without the count property may fall back on a fixed count
                if (it->cell_count >= 0) {
                    count = it->cell_count;
                } else {
                    pr_err("%pOF: could not get %s for %pOF\n", it->parent, it->cells_name, it->node);
                    return -EINVAL;
                }
            }
        } else {
            // With a fixed count the provider's properties aren't needed, so an unknown phandle is
            // no error here and node stays null.
            count = it->cell_count;
        }
        // of_phandle_iterator_args reads cur_count cells without checking the list end, so an
        // entry running past it must be refused here.
        if (it->cur + count > it->list_end) {
            if (it->cells_name)
                pr_err("%pOF: %s = %d found %td\n", it->parent, it->cells_name, count,
                       it->list_end - it->cur);
            else
                pr_err("%pOF: phandle %s needs %d, found %td\n", it->parent,
                       of_node_full_name(it->node), count, it->list_end - it->cur);
            return -EINVAL;
        }
    }
    it->phandle_end = it->cur + count;
    it->cur_count = count;
    return 0;
}

// Copies the current entry's arguments in CPU byte order and returns how many were copied. It
// advances cur, so it may be called only once per step.
int of_phandle_iterator_args(of_phandle_iterator *it, u32 *args, int size)
{
    int count = it->cur_count;
    if (WARN_ON(size < count))
        count = size;
    for (int i = 0; i < count; i++)
        args[i] = be32_to_cpu(*it->cur++);
    return count;
}

int __of_parse_phandle_with_args(const device_node *np, const char *list_name, const char *cells_name,
                                 int cell_count, int index, phandle_args *out_args)
{
    if (index < 0)
        return -EINVAL;
    of_phandle_iterator it;
    int rc, cur_index = 0;
    of_for_each_phandle(&it, rc, np, list_name, cells_name, cell_count) {
        // an entry with phandle 0 is empty: asking for it is -ENOENT
        if (cur_index == index) {
            if (!it.phandle)
                return -ENOENT;
            // A null out_args lets a caller just test whether the entry exists.
            if (out_args) {
                int c = of_phandle_iterator_args(&it, out_args->args, MAX_PHANDLE_ARGS);
                out_args->np = it.node;
                out_args->args_count = c;
            }
            return 0;
        }
        cur_index++;
    }
    // An index past the last entry ends up here with the iterator's -ENOENT, a malformed earlier
    // entry with -EINVAL.
    return rc;
}

// Counts the entries, empty ones included. A missing list gives -ENOENT, an empty one 0. The -1
// passed below means that each provider must have the count property itself.
int of_count_phandle_with_args(const device_node *np, const char *list_name, const char *cells_name)
{
    // without a cells name every cell is one phandle
    if (!cells_name) {
        int size;
        if (!of_get_property(np, list_name, &size))
            return -ENOENT;
        return size / sizeof(__be32);
    }
    of_phandle_iterator it;
    int rc = of_phandle_iterator_init(&it, np, list_name, cells_name, -1);
    if (rc)
        return rc;
    int cur_index = 0;
    while ((rc = of_phandle_iterator_next(&it)) == 0)
        cur_index++;
    if (rc != -ENOENT)
        return rc;
    return cur_index;
}

// Looks up an entry, then translates it for as long as the provider found has a map. Each map row
// holds the child arguments to match, a parent phandle and the parent's arguments; the matching
// row replaces both node and arguments in out_args. out_args must not be null, and after an error
// its content must not be used.
int of_parse_phandle_with_args_map(const device_node *np, const char *list_name, const char *stem_name, int index,
                                   phandle_args *out_args)
{
    if (index < 0)
        return -EINVAL;
    // A stem of "gpio" gives "#gpio-cells", "gpio-map", "gpio-map-mask" and "gpio-map-pass-thru".
    char *cells_name = kasprintf(GFP_KERNEL, "#%s-cells", stem_name);
    char *map_name = kasprintf(GFP_KERNEL, "%s-map", stem_name);
    char *mask_name = kasprintf(GFP_KERNEL, "%s-map-mask", stem_name);
    char *pass_name = kasprintf(GFP_KERNEL, "%s-map-pass-thru", stem_name);
    int ret = -ENOMEM;
    if (!cells_name || !map_name || !mask_name || !pass_name)
        goto free;

    ret = __of_parse_phandle_with_args(np, list_name, cells_name, -1, index, out_args);
    if (ret)
        goto free;

    {
        device_node *cur = out_args->np;
        u32 list_size;
        ret = of_property_read_u32(cur, cells_name, &list_size);
        if (ret < 0)
            goto free;
        if (list_size > MAX_PHANDLE_ARGS) {
            ret = -EINVAL;
            goto free;
        }
        // Holds the current arguments in big-endian form so that they compare directly with raw
        // map cells.
        __be32 initial_match_array[MAX_PHANDLE_ARGS];
        const __be32 *match_array = initial_match_array;
        static const __be32 dummy_mask[MAX_PHANDLE_ARGS] = {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu,
                                                            0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu,
                                                            0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu,
                                                            0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu};
        static const __be32 dummy_pass[MAX_PHANDLE_ARGS] = {};
        for (u32 i = 0; i < list_size; i++)
            initial_match_array[i] = cpu_to_be32(out_args->args[i]);

        ret = -ENOENT;
        for (;;) {
            int map_len;
            const __be32 *map = (const __be32 *)of_get_property(cur, map_name, &map_len);
            // A provider without a map is the final one, and out_args already describes it.
            if (!map) {
                ret = 0;
                goto free;
            }
            map_len /= sizeof(u32);
            const __be32 *mask = (const __be32 *)of_get_property(cur, mask_name, nullptr);
            if (!mask)
                mask = dummy_mask;
            if (map_len <= (int)list_size + 1) {
                ret = -ENOENT;
                goto free;
            }
            device_node *new_np = nullptr;
            u32 new_size = 0;
            bool match = false;
            while (map_len > (int)(list_size + 1) && !match) {
                match = true;
                // XOR leaves the differing bits and the mask drops those that don't matter: 0x105
                // against 0x005 under mask 0xff gives 0x100 & 0xff = 0, a match. The loop goes on
                // after a mismatch because map has to move past all child cells.
                for (u32 i = 0; i < list_size; i++, map_len--)
                    match &= !((match_array[i] ^ *map++) & mask[i]);
                new_np = of_find_node_by_phandle(be32_to_cpu(*map));
                map++;
                map_len--;
                if (!new_np) {
                    ret = -EINVAL;
                    goto free;
                }
                if (!of_device_is_available(new_np))
                    match = false;
                // Read for rows that don't match too, since the parent's cell count is the only
                // way to know where the next row starts.
                ret = of_property_read_u32(new_np, cells_name, &new_size);
                if (ret)
                    goto free;
                if (WARN_ON(new_size > MAX_PHANDLE_ARGS) || map_len < (int)new_size) {
                    ret = -EINVAL;
                    goto free;
                }
                map += new_size;
                map_len -= new_size;
            }
            if (!match) {
                ret = -ENOENT;
                goto free;
            }
            const __be32 *pass = (const __be32 *)of_get_property(cur, pass_name, nullptr);
            if (!pass)
                pass = dummy_pass;
            // the new arguments: the entry's parent specifier, pass-thru bits kept from the old one
            match_array = map - new_size;
            for (u32 i = 0; i < new_size; i++) {
                // With row cell 0x200, old argument 0x103 and pass-thru 0xff, the result is 0x200
                // | 0x03 = 0x203. Cells beyond the old argument count have nothing to keep and are
                // taken from the row as they are.
                __be32 val = *(map - new_size + i);
                if (i < list_size) {
                    val &= ~pass[i];
                    val |= cpu_to_be32(out_args->args[i]) & pass[i];
                }
                initial_match_array[i] = val;
                out_args->args[i] = be32_to_cpu(val);
            }
            match_array = initial_match_array;
            // The translated arguments become the child side of the next round, so list_size must
            // follow the new count.
            out_args->args_count = list_size = new_size;
            out_args->np = new_np;
            cur = new_np;
        }
    }
free:
    // kfree accepts null, so this path also serves when only some of the names were allocated.
    kfree(cells_name);
    kfree(map_name);
    kfree(mask_name);
    kfree(pass_name);
    return ret;
}

// Translates id through rows of (id base, phandle, output base, length). A non-null *target
// restricts the search to that node, while a null one receives the node found. Without a map the
// id passes unchanged, unless the caller asked for a target, which gives -ENODEV.
int of_map_id(const device_node *np, u32 id, const char *map_name, const char *map_mask_name,
              device_node **target, u32 *id_out)
{
    if (!np || !map_name || (!target && !id_out))
        return -EINVAL;
    int map_len;
    const __be32 *map = (const __be32 *)of_get_property(np, map_name, &map_len);
    if (!map) {
        if (target)
            return -ENODEV;
        *id_out = id;
        return 0;
    }
    if (!map_len || map_len % (4 * sizeof(*map))) {
        pr_err("%pOF: Error: Bad %s length: %d\n", np, map_name, map_len);
        return -EINVAL;
    }
    u32 map_mask = 0xffffffffu;
    if (map_mask_name)
        (void)of_property_read_u32(np, map_mask_name, &map_mask); // absent: all ones
    u32 masked_id = map_mask & id;
    for (; map_len > 0; map_len -= 4 * sizeof(*map), map += 4) {
        u32 id_base = be32_to_cpu(*map);
        u32 phandle = be32_to_cpu(map[1]);
        u32 out_base = be32_to_cpu(map[2]);
        u32 id_len = be32_to_cpu(map[3]);
        // A base with bits outside the mask can't be right, as those bits are cleared from every
        // id before the comparison.
        if (id_base & ~map_mask) {
            pr_err("%pOF: Invalid %s translation - %s-mask (0x%x) ignores id-base (0x%x)\n", np,
                   map_name, map_name, map_mask, id_base);
            return -EFAULT;
        }
        if (masked_id < id_base || masked_id >= id_base + id_len)
            continue;
        device_node *phandle_node = of_find_node_by_phandle(phandle);
        if (!phandle_node)
            return -ENODEV;
        if (target) {
            if (*target && *target != phandle_node)
                continue;
            if (!*target)
                *target = phandle_node;
        }
        // For a row with base 0x100, output base 0x500 and length 0x80, id 0x123 becomes 0x123 -
        // 0x100 + 0x500 = 0x523.
        if (id_out)
            *id_out = masked_id - id_base + out_base;
        return 0;
    }
    pr_info("%pOF: no %s translation for id 0x%x on %pOF\n", np, map_name, id, target ? *target : nullptr);
    // An id that no row covers is passed through unchanged with a return of 0, so the return value
    // alone does not show that a translation took place.
    if (id_out)
        *id_out = id;
    return 0;
}

void of_print_phandle_args(const char *msg, const phandle_args *args)
{
    char buf[256];
    // scnprintf returns the characters really stored, so n stays below the buffer size and a long
    // list is merely cut off. Arguments 1 and 0x20 print as ":00000001,00000020".
    int n = scnprintf(buf, sizeof(buf), "%s %pOF", msg, args->np);
    for (int i = 0; i < args->args_count; i++)
        n += scnprintf(buf + n, sizeof(buf) - n, "%c%08x", i ? ',' : ':', args->args[i]);
    printk(KERN_DEBUG "%s\n", buf);
}
