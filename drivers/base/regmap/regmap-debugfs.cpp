// The debugfs files of register maps: a directory per map under "regmap"
// listing its register ranges, values and access properties, and switches
// of the cache modes. Maps created before debugfs is ready are queued until
// regmap_initcall runs.
//
// Locking: regmap_debugfs_early_lock protects the early queue; each map's
// cache_lock protects its printable-block list; register reads take the
// map's own lock one register at a time.
#include "internal.h"
#include <ovrel/debugfs.h>
#include <ovrel/device.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/init.h>
#include <ovrel/kstrtox.h>
#include <ovrel/panic.h>
#include <ovrel/seq_file.h>
#include <ovrel/simple_attr.h>
#include <ovrel/libfs.h>
#include <ovrel/device/driver.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>
#include <ovrel/printk.h>

// Publishes each register map as a debugfs directory whose files dump registers, list printable
// ranges, show access rights and switch cache modes. Setup either creates the directory at once or
// queues a node of this type, which the initcall later replays through the same setup function.
// Dumps use fixed-width lines, so a file position can be turned into a register by arithmetic on a
// list of printable blocks. That list is built on first use from the line widths, so the widths
// must be computed before it, and teardown discards both.
struct regmap_debugfs_node {
    regmap *map;
    list_head link;
};

// Numbers the directories of maps that end up with the plain name "dummy", so that they do not
// collide.
static unsigned int dummy_index;
// Stays null until the initcall has created the directory; regmap_debugfs_init takes null as the
// sign to queue.
static dentry *regmap_debugfs_root;
static LIST_HEAD(regmap_debugfs_early_list);
static DEFINE_MUTEX(regmap_debugfs_early_lock);

// The widths of a line of the "registers" file, computed on first use.
static void regmap_calc_reg_len(regmap *map)
{
    // The total is never 0 once computed, so it doubles as the marker for "done";
    // regmap_debugfs_exit sets it back to 0 to force a new calculation.
    if (map->debugfs_tot_len)
        return;
    char buf[16];
    // The widest register number sets the column width. With max_register 0xff and 1-byte values,
    // a line such as "1f: 80" and its newline takes 2 + 2 + 3 = 7 characters.
    map->debugfs_reg_len = snprintf(buf, sizeof(buf), "%x", map->max_register);
    if (map->debugfs_reg_len < 1)
        map->debugfs_reg_len = 1;
    map->debugfs_val_len = 2 * map->format.val_bytes;
    map->debugfs_tot_len = map->debugfs_reg_len + map->debugfs_val_len + 3; // ": " and "\n"
}

// Prints the name of the driver bound to the map's device, or "nodev" when there is no device or
// no driver.
static ssize_t regmap_name_read_file(file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
    regmap *map = (regmap *)file->private_data;
    const char *name = "nodev";
    if (map->dev && map->dev->driver)
        name = map->dev->driver->name;
    char buf[64];
    int ret = snprintf(buf, sizeof(buf), "%s\n", name);
    // snprintf returns the length the full text would have had, so a long name must be cut back to
    // what the buffer really holds.
    if (ret >= (int)sizeof(buf))
        ret = sizeof(buf) - 1;
    return simple_read_from_buffer(user_buf, count, ppos, buf, ret);
}

// simple_open copies the pointer given to debugfs_create_file into private_data, which is where
// the read handler finds its map.
static const file_operations regmap_name_fops = {
    .llseek = default_llseek,
    .read = regmap_name_read_file,
    .open = simple_open,
};

// Empties the block list so that the next user rebuilds it. Callers hold cache_lock.
static void regmap_debugfs_free_dump_cache(regmap *map)
{
    while (!list_empty(&map->debugfs_off_cache)) {
        regmap_debugfs_off_cache *c =
            list_first_entry(&map->debugfs_off_cache, regmap_debugfs_off_cache, list);
        list_del(&c->list);
        kfree(c);
    }
}

// Decides which registers get a line. Precious registers are left out altogether, so dumping never
// reads them; of the rest, a register qualifies if it is readable or has a cached value.
bool regmap_printable(regmap *map, unsigned int reg)
{
    if (regmap_precious(map, reg))
        return false;
    if (!regmap_readable(map, reg) && !regmap_cached(map, reg))
        return false;
    return true;
}

// Builds the printable-block list of the map if it is empty (cache_lock
// held). An allocation failure leaves the list empty.
static void regmap_debugfs_build_blocks(regmap *map)
{
    if (!list_empty(&map->debugfs_off_cache))
        return;
    regmap_debugfs_off_cache *c = nullptr;
    loff_t p = 0;
    unsigned int i, last = 0;
    // A block is a run of printable registers with no gap, and p counts only printed lines. With
    // 7-character lines and registers 0 to 3 and 8 printable at stride 1, the blocks cover
    // positions 0 to 27 and 28 to 34.
    for (i = 0; i <= map->max_register; i += map->reg_stride) {
        if (!regmap_printable(map, i)) {
            if (c) {
                c->max = p - 1;
                c->max_reg = last;
                list_add_tail(&c->list, &map->debugfs_off_cache);
                c = nullptr;
            }
        } else {
            if (!c) {
                c = (regmap_debugfs_off_cache *)kzalloc(sizeof(*c), GFP_KERNEL);
                if (!c) {
                    // A partial list would make the missing registers look like the end of the
                    // file, so everything built so far is dropped.
                    regmap_debugfs_free_dump_cache(map);
                    return;
                }
                c->min = p;
                c->base_reg = i;
            }
            p += map->debugfs_tot_len;
            last = i;
        }
        // Stops when the register number would wrap, which would otherwise keep the loop running
        // forever if max_register is close to the largest unsigned value.
        if (i + map->reg_stride < i)
            break;
    }
    // The last block is still open if the map ends on a printable register.
    if (c) {
        c->max = p - 1;
        c->max_reg = last;
        list_add_tail(&c->list, &map->debugfs_off_cache);
    }
}

// The first register of the whole map to print at file position `from`,
// and in *pos the position of its line (the line boundary at or below
// `from`). False when the position lies past every block.
static bool regmap_debugfs_get_dump_start(regmap *map, loff_t from, unsigned int *start, loff_t *pos)
{
    bool found = false;
    mutex_lock(&map->cache_lock);
    regmap_debugfs_build_blocks(map);
    if (list_empty(&map->debugfs_off_cache)) {
        // No list: start from the first register.
        *start = 0;
        *pos = 0;
        found = true;
    }
    regmap_debugfs_off_cache *c;
    list_for_each_entry(c, &map->debugfs_off_cache, list) {
        if (from >= c->min && from <= c->max) {
            loff_t reg_offset = (from - c->min) / map->debugfs_tot_len;
            *pos = c->min + reg_offset * map->debugfs_tot_len;
            *start = c->base_reg + (unsigned int)reg_offset * map->reg_stride;
            found = true;
            break;
        }
    }
    mutex_unlock(&map->cache_lock);
    return found;
}

static ssize_t regmap_read_debugfs(regmap *map, unsigned int from, unsigned int to, char __user *user_buf,
                                   size_t count, loff_t *ppos)
{
    if (*ppos < 0 || !count)
        return -EINVAL;
    // The buffer is as large as the request, so the cap keeps one read from allocating more than 4
    // MiB.
    if (count > (4u << 20))
        count = 4u << 20;
    // Must come before the block lookup and the divisions below, which all use the line length.
    regmap_calc_reg_len(map);

    // Output starts at the line boundary at or below the position.
    unsigned int start;
    loff_t p = 0, start_pos;
    // Ranges that do not start at 0 skip the block list: p begins at 0 and the loop counts
    // printable lines from the first register until it reaches start_pos.
    if (from) {
        start = from; // a range file starts at its first register
        start_pos = *ppos - *ppos % map->debugfs_tot_len;
    } else if (!regmap_debugfs_get_dump_start(map, *ppos, &start, &p)) {
        return 0;
    } else {
        // Here p already equals the start position, so printing begins with the very first
        // register and nothing has to be skipped.
        start_pos = p;
    }

    char *buf = (char *)kvzalloc(count, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    size_t buf_pos = 0;
    for (unsigned int i = start; i <= to; i += map->reg_stride) {
        if (regmap_printable(map, i)) {
            if (p >= start_pos) {
                // Only whole lines are returned: with 7-character lines, a request for 20 bytes
                // gets two lines, 14 bytes.
                if (buf_pos + map->debugfs_tot_len > count)
                    break;
                // Range files show register numbers relative to the start of the range; for the
                // whole map from is 0 and the number is the real one.
                snprintf(buf + buf_pos, count - buf_pos, "%.*x: ", map->debugfs_reg_len, i - from);
                buf_pos += map->debugfs_reg_len + 2;
                unsigned int val;
                // A register that cannot be read is shown as X characters of the same width, so
                // the following lines keep their positions.
                if (regmap_read(map, i, &val) == 0)
                    snprintf(buf + buf_pos, count - buf_pos, "%.*x", map->debugfs_val_len, val);
                else
                    memset(buf + buf_pos, 'X', map->debugfs_val_len);
                buf_pos += map->debugfs_val_len;
                buf[buf_pos++] = '\n';
            }
            p += map->debugfs_tot_len;
        }
        // Guards against the register number wrapping past the largest unsigned value, since i <=
        // to would then hold again.
        if (i + map->reg_stride < i)
            break;
    }

    ssize_t ret;
    // The position only moves forward once the data has reached the reader, so a failed copy can
    // be repeated from the same place.
    if (copy_to_user(user_buf, buf, buf_pos)) {
        ret = -EFAULT;
    } else {
        ret = buf_pos;
        *ppos += buf_pos;
    }
    kvfree(buf);
    return ret;
}

static ssize_t regmap_map_read_file(file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
    regmap *map = (regmap *)file->private_data;
    return regmap_read_debugfs(map, 0, map->max_register, user_buf, count, ppos);
}

static const file_operations regmap_map_fops = {
    .llseek = default_llseek,
    .read = regmap_map_read_file,
    .open = simple_open,
};

// The file's private pointer is the range node, not the map; the map is reached through it.
static ssize_t regmap_range_read_file(file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
    regmap_range_node *range = (regmap_range_node *)file->private_data;
    regmap *map = range->map;
    return regmap_read_debugfs(map, range->range_min, range->range_max, user_buf, count, ppos);
}

static const file_operations regmap_range_fops = {
    .llseek = default_llseek,
    .read = regmap_range_read_file,
    .open = simple_open,
};

// Lists each printable block as a line of first and last register. Lines vary in length here, so
// there is no arithmetic shortcut and the list is walked from the start on every read.
static ssize_t regmap_reg_ranges_read_file(file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
    regmap *map = (regmap *)file->private_data;
    if (*ppos < 0 || !count)
        return -EINVAL;
    if (count > (4u << 20))
        count = 4u << 20;
    char *buf = (char *)kvzalloc(count, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    char *entry = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!entry) {
        kvfree(buf);
        return -ENOMEM;
    }

    // Building the blocks multiplies by the line length, so the widths have to exist first even
    // though this file does not use them itself.
    regmap_calc_reg_len(map);
    loff_t p = 0;
    size_t buf_pos = 0;
    mutex_lock(&map->cache_lock);
    regmap_debugfs_build_blocks(map);
    regmap_debugfs_off_cache *c;
    list_for_each_entry(c, &map->debugfs_off_cache, list) {
        size_t entry_len = snprintf(entry, PAGE_SIZE, "%x-%x\n", c->base_reg, c->max_reg);
        // Entries before the file position are only counted. Later ones are copied whole or left
        // for the next read.
        if (p >= *ppos) {
            if (buf_pos + entry_len > count)
                break;
            memcpy(buf + buf_pos, entry, entry_len);
            buf_pos += entry_len;
        }
        p += entry_len;
    }
    mutex_unlock(&map->cache_lock);
    kfree(entry);

    ssize_t ret;
    if (copy_to_user(user_buf, buf, buf_pos)) {
        ret = -EFAULT;
    } else {
        ret = buf_pos;
        *ppos += buf_pos;
    }
    kvfree(buf);
    return ret;
}

static const file_operations regmap_reg_ranges_fops = {
    .llseek = default_llseek,
    .read = regmap_reg_ranges_read_file,
    .open = simple_open,
};

// One line per register that can be read or written, with y or n for readable, writeable, volatile
// and precious, in that order. It only asks for properties and does not read the registers.
static int regmap_access_show(seq_file *s, void *ignored)
{
    regmap *map = (regmap *)s->private_data;
    regmap_calc_reg_len(map);
    for (unsigned int i = 0; i <= map->max_register; i += map->reg_stride) {
        if (!regmap_readable(map, i) && !regmap_writeable(map, i))
            continue;
        seq_printf(s, "%.*x: %c %c %c %c\n", map->debugfs_reg_len, i, regmap_readable(map, i) ? 'y' : 'n',
                   regmap_writeable(map, i) ? 'y' : 'n', regmap_volatile(map, i) ? 'y' : 'n',
                   regmap_precious(map, i) ? 'y' : 'n');
        if (i + map->reg_stride < i)
            break;
    }
    return 0;
}

// The seq_file helper hands the map to regmap_access_show as s->private and needs single_release
// in the file operations to free its state.
static int regmap_access_open(inode *inode, file *file)
{
    return single_open(file, regmap_access_show, inode->i_private);
}

static const file_operations regmap_access_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = regmap_access_open,
    .release = single_release,
};

// Switches cache-only mode. Turning it off leaves the device behind the cache, so the cache is
// synced afterwards; turning it on warns and taints the kernel.
static ssize_t regmap_cache_only_write_file(file *file, const char __user *user_buf, size_t count,
                                            loff_t *ppos)
{
    regmap *map = (regmap *)file->private_data;
    bool require_sync = false;
    bool new_val;
    // Text that is not a boolean changes nothing.
    if (kstrtobool_from_user(user_buf, count, &new_val))
        return count;

    // Holds off removal of the file while the map is in use; each successful get is paired with
    // the put below.
    int err = debugfs_file_get(file_dentry(file));
    if (err)
        return err;

    regmap_lock_map(map);
    if (new_val && !map->cache_only) {
        dev_warn(map->dev, "debugfs cache_only=Y forced\n");
        add_taint(TAINT_USER, LOCKDEP_STILL_OK);
    } else if (!new_val && map->cache_only) {
        dev_warn(map->dev, "debugfs cache_only=N forced: syncing cache\n");
        require_sync = true;
    }
    // The new mode is in place before the sync starts, so that the sync runs with cache-only mode
    // already off.
    map->cache_only = new_val;
    regmap_unlock_map(map);
    debugfs_file_put(file_dentry(file));

    if (require_sync) {
        // Runs after the map's lock has been released. A failure is only logged, and the writer
        // still sees the whole input as accepted.
        err = regcache_sync(map);
        if (err)
            dev_err(map->dev, "Failed to sync cache %d\n", err);
    }
    return count;
}

// Switches cache bypass in the same way as cache-only mode, but leaving it causes no sync.
// Registers written meanwhile through the bypass may differ from their cached values.
static ssize_t regmap_cache_bypass_write_file(file *file, const char __user *user_buf, size_t count,
                                              loff_t *ppos)
{
    regmap *map = (regmap *)file->private_data;
    bool new_val;
    if (kstrtobool_from_user(user_buf, count, &new_val))
        return count;

    int err = debugfs_file_get(file_dentry(file));
    if (err)
        return err;

    regmap_lock_map(map);
    if (new_val && !map->cache_bypass) {
        dev_warn(map->dev, "debugfs cache_bypass=Y forced\n");
        add_taint(TAINT_USER, LOCKDEP_STILL_OK);
    } else if (!new_val && map->cache_bypass) {
        dev_warn(map->dev, "debugfs cache_bypass=N forced\n");
    }
    map->cache_bypass = new_val;
    regmap_unlock_map(map);
    debugfs_file_put(file_dentry(file));
    return count;
}

// Produces "Y" or "N" and a newline, two bytes without a terminator, which is why the length is
// passed explicitly.
static ssize_t regmap_bool_read(file *file, char __user *user_buf, size_t count, loff_t *ppos, bool v)
{
    char buf[2] = {v ? 'Y' : 'N', '\n'};
    return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

static ssize_t regmap_cache_only_read_file(file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
    return regmap_bool_read(file, user_buf, count, ppos, ((regmap *)file->private_data)->cache_only);
}
static ssize_t regmap_cache_bypass_read_file(file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
    return regmap_bool_read(file, user_buf, count, ppos, ((regmap *)file->private_data)->cache_bypass);
}
static ssize_t regmap_cache_dirty_read_file(file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
    return regmap_bool_read(file, user_buf, count, ppos, ((regmap *)file->private_data)->cache_dirty);
}

static const file_operations regmap_cache_only_fops = {
    .llseek = default_llseek,
    .read = regmap_cache_only_read_file,
    .write = regmap_cache_only_write_file,
    .open = simple_open,
};
static const file_operations regmap_cache_bypass_fops = {
    .llseek = default_llseek,
    .read = regmap_cache_bypass_read_file,
    .write = regmap_cache_bypass_write_file,
    .open = simple_open,
};
// Has no write handler: the dirty state can be looked at but not set from here.
static const file_operations regmap_cache_dirty_fops = {
    .llseek = default_llseek,
    .read = regmap_cache_dirty_read_file,
    .open = simple_open,
};

static int rbtree_open(inode *inode, file *file)
{
    return single_open(file, regcache_rbtree_show, inode->i_private);
}

static const file_operations rbtree_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = rbtree_open,
    .release = single_release,
};

// Adds the file that shows the rbtree cache to the map's directory, so map->debugfs must have been
// created before.
void regcache_rbtree_debugfs_init(regmap *map)
{
    debugfs_create_file("rbtree", 0400, map->debugfs, map, &rbtree_fops);
}

// Creates the map's directory and files. Any failure simply leaves the map without some or all of
// them; nothing is reported to the caller, since debugfs is only an aid.
void regmap_debugfs_init(regmap *map)
{
    if (map->debugfs_disable) {
        dev_dbg(map->dev, "regmap locking disabled - not creating debugfs entries\n");
        return;
    }

    // Too early: queue the map until regmap_initcall.
    if (!regmap_debugfs_root) {
        regmap_debugfs_node *node = (regmap_debugfs_node *)kzalloc(sizeof(*node), GFP_KERNEL);
        if (!node)
            return;
        // The queue keeps a plain pointer, so a map that goes away earlier must be taken off again
        // by regmap_debugfs_exit.
        node->map = map;
        mutex_lock(&regmap_debugfs_early_lock);
        list_add(&node->link, &regmap_debugfs_early_list);
        mutex_unlock(&regmap_debugfs_early_lock);
        return;
    }

    // Done before any file exists, because a reader may use the list and its lock as soon as the
    // file appears.
    INIT_LIST_HEAD(&map->debugfs_off_cache);
    __mutex_init(&map->cache_lock, "&map->cache_lock", nullptr);

    const char *devname = map->dev ? dev_name(map->dev) : "dummy";
    const char *name = devname;
    // A named map gets "device-name", which keeps several maps of one device apart.
    if (map->name) {
        if (!map->debugfs_name) {
            map->debugfs_name = kasprintf(GFP_KERNEL, "%s-%s", devname, map->name);
            if (!map->debugfs_name)
                return;
        }
        name = map->debugfs_name;
    }
    // Reached when the map has neither a device nor a name, or when the device itself is called
    // "dummy". The counter moves on only after the name was built, so a failed allocation uses up
    // no number.
    if (!strcmp(name, "dummy")) {
        kfree(map->debugfs_name);
        map->debugfs_name = kasprintf(GFP_KERNEL, "dummy%d", dummy_index);
        if (!map->debugfs_name)
            return;
        name = map->debugfs_name;
        dummy_index++;
    }

    map->debugfs = debugfs_create_dir(name, regmap_debugfs_root);
    if (IS_ERR(map->debugfs)) {
        map->debugfs = nullptr;
        return;
    }

    debugfs_create_file("name", 0400, map->debugfs, map, &regmap_name_fops);
    debugfs_create_file("range", 0400, map->debugfs, map, &regmap_reg_ranges_fops);

    // A max_register of 0 can still mean a map with the single register 0, so that register is
    // asked for directly.
    if (map->max_register || regmap_readable(map, 0)) {
        umode_t registers_mode = 0400;
        debugfs_create_file("registers", registers_mode, map->debugfs, map, &regmap_map_fops);
        debugfs_create_file("access", 0400, map->debugfs, map, &regmap_access_fops);
    }

    if (map->cache_type) {
        debugfs_create_file("cache_only", 0600, map->debugfs, map, &regmap_cache_only_fops);
        debugfs_create_file("cache_dirty", 0400, map->debugfs, map, &regmap_cache_dirty_fops);
        debugfs_create_file("cache_bypass", 0600, map->debugfs, map, &regmap_cache_bypass_fops);
    }

    // Each named range gets a file of its own, with the range node as its private pointer. Unnamed
    // ranges have no file.
    for (rb_node *next = rb_first(&map->range_tree); next; next = rb_next(next)) {
        regmap_range_node *range_node = rb_entry(next, regmap_range_node, node);
        if (range_node->name)
            debugfs_create_file(range_node->name, 0400, map->debugfs, range_node, &regmap_range_fops);
    }

    // The cache type adds its files last, once map->debugfs is set for it to use.
    if (map->cache_ops && map->cache_ops->debugfs_init)
        map->cache_ops->debugfs_init(map);
}

// Undoes regmap_debugfs_init in either state: a map with a directory loses its files and block
// list, and one without is searched for in the early queue.
void regmap_debugfs_exit(regmap *map)
{
    if (map->debugfs) {
        // The files go first. Removal waits for running file operations, so no reader is left
        // using the block list when it is freed.
        debugfs_remove_recursive(map->debugfs);
        mutex_lock(&map->cache_lock);
        regmap_debugfs_free_dump_cache(map);
        mutex_unlock(&map->cache_lock);
        kfree(map->debugfs_name);
        map->debugfs_name = nullptr;
        map->debugfs = nullptr;
        // Makes the next use compute the widths again, in case the map's format or size has
        // changed by then.
        map->debugfs_tot_len = 0;
    } else {
        mutex_lock(&regmap_debugfs_early_lock);
        regmap_debugfs_node *node, *tmp;
        // The safe iteration fetches the next node in advance, because the current one may be
        // freed inside the loop.
        list_for_each_entry_safe(node, tmp, &regmap_debugfs_early_list, link) {
            if (node->map == map) {
                list_del(&node->link);
                kfree(node);
            }
        }
        mutex_unlock(&regmap_debugfs_early_lock);
    }
}

static void regmap_debugfs_initcall(void)
{
    regmap_debugfs_root = debugfs_create_dir("regmap", nullptr);
    // With the root left at null, for example when debugfs is unavailable, maps keep going to the
    // queue and are removed from it at exit.
    if (IS_ERR(regmap_debugfs_root))
        regmap_debugfs_root = nullptr;
    if (!regmap_debugfs_root)
        return;

    mutex_lock(&regmap_debugfs_early_lock);
    regmap_debugfs_node *node, *tmp;
    list_for_each_entry_safe(node, tmp, &regmap_debugfs_early_list, link) {
        // The root is set by now, so this call creates the directory and does not go back to the
        // queue. That matters because early_lock is held here and the queueing branch would take
        // it again.
        regmap_debugfs_init(node->map);
        list_del(&node->link);
        kfree(node);
    }
    mutex_unlock(&regmap_debugfs_early_lock);
}

// After debugfs itself (a postcore call).
static int __init regmap_initcall(void)
{
    regmap_debugfs_initcall();
    return 0;
}
arch_initcall(regmap_initcall);
