// devpts mount options: parsing the option text and showing it in the
// mount table. Every mount and remount starts from the defaults, so an
// option that is not repeated on a remount reverts.
#include <ovrel/devpts_fs.h>
#include <ovrel/errno.h>
#include <ovrel/kstrtox.h>
#include <ovrel/printk.h>
#include <ovrel/sprintf.h>
#include <ovrel/stat.h>
#include <ovrel/string.h>

// Turns the comma-separated option text of a mount into a devpts_mount_opts record, and such a
// record back into text. Parsing resets the record here and then applies the items from left to
// right, so a later duplicate wins and a failure leaves the items before it applied. The reserve
// field is left out of the reset, because a remount must keep the value given at the first mount.
// Formatting reads the same record, but takes numeric ids that its caller has already translated.
void devpts_default_options(devpts_mount_opts *opts)
{
    opts->setuid = 0;
    opts->setgid = 0;
    opts->uid = GLOBAL_ROOT_UID;
    opts->gid = GLOBAL_ROOT_GID;
    opts->mode = DEVPTS_DEFAULT_MODE;
    opts->ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
    opts->max = DEVPTS_NR_MAX;
}

// The value of "name=value" when `item` starts with `name=`, else null.
static const char *option_value(const char *item, const char *name)
{
    size_t len = strlen(name);
    // The '=' must follow the name directly, so "maximum=5" does not match "max" and a bare "uid"
    // gives null. Reading item[len] stays within the string, because the match has already found
    // len characters before the terminator.
    if (strncmp(item, name, len) != 0 || item[len] != '=')
        return nullptr;
    return item + len + 1;
}

// Cuts the text in place by overwriting commas, so data must be writable. Null data leaves just
// the defaults.
int devpts_parse_options(char *data, bool remount, bool initial_ns, devpts_mount_opts *opts,
                         const devpts_id_map *map)
{
    devpts_default_options(opts);
    if (!remount)
        opts->reserve = initial_ns ? 1 : 0;

    while (data) {
        char *item = data;
        char *comma = strchr(data, ',');
        if (comma) {
            *comma = '\0';
            data = comma + 1;
        } else {
            data = nullptr;
        }
        if (!*item)
            continue;
        const char *v;
        unsigned int n;
        if ((v = option_value(item, "uid"))) {
            if (kstrtouint(v, 10, &n))
                return -EINVAL;
            kuid_t uid = map->make_uid((uid_t)n);
            if (!uid_valid(uid))
                return -EINVAL;
            opts->uid = uid;
            opts->setuid = 1;
        } else if ((v = option_value(item, "gid"))) {
            if (kstrtouint(v, 10, &n))
                return -EINVAL;
            kgid_t gid = map->make_gid((gid_t)n);
            if (!gid_valid(gid))
                return -EINVAL;
            opts->gid = gid;
            opts->setgid = 1;
        } else if ((v = option_value(item, "mode"))) {
            if (kstrtouint(v, 8, &n))
                return -EINVAL;
            // The mask drops file-type bits: octal 100620 is stored as 0620.
            opts->mode = (umode_t)(n & S_IALLUGO);
        } else if ((v = option_value(item, "ptmxmode"))) {
            if (kstrtouint(v, 8, &n))
                return -EINVAL;
            opts->ptmxmode = (umode_t)(n & S_IALLUGO);
        } else if (strcmp(item, "newinstance") == 0) {
            // Every mount is a new instance already.
        } else if ((v = option_value(item, "max"))) {
            int max;
            // Zero is accepted; devpts_new_index then refuses every terminal with -ENOSPC.
            if (kstrtoint(v, 10, &max) || max < 0 || max > DEVPTS_NR_MAX)
                return -EINVAL;
            opts->max = max;
        } else {
            pr_err("devpts: called with bogus options\n");
            return -EINVAL;
        }
    }
    return 0;
}

// scnprintf returns the number of characters stored, so for a nonzero size len stays below size
// and size - len cannot wrap. Text that does not fit is cut.
int devpts_format_options(char *buf, size_t size, const devpts_mount_opts *opts, uid_t uid,
                          gid_t gid)
{
    int len = 0;
    if (opts->setuid)
        len += scnprintf(buf + len, size - len, ",uid=%u", uid);
    if (opts->setgid)
        len += scnprintf(buf + len, size - len, ",gid=%u", gid);
    len += scnprintf(buf + len, size - len, ",mode=%03o", opts->mode);
    len += scnprintf(buf + len, size - len, ",ptmxmode=%03o", opts->ptmxmode);
    if (opts->max < DEVPTS_NR_MAX)
        len += scnprintf(buf + len, size - len, ",max=%d", opts->max);
    return len;
}
