// Option strings and propagation fields of the /proc mount tables.
#include "mount_opts.h"
#include <ovrel/mount.h>
#include <ovrel/fs_super.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>

// Turns mount and super-block flag words and propagation ids into the text of the mount tables.
// Two tables pair a flag with its comma-led text; the public functions walk them or format
// numbers, and hand each piece to append along with the running length. That length also counts
// text that did not fit, so a caller can compare the result with size to notice truncation.
struct flag_text {
    unsigned long flag;
    const char *text;
};

// in the order the tables print them
static const flag_text mnt_opt_texts[] = {
    {MNT_NOSUID, ",nosuid"},         {MNT_NODEV, ",nodev"},       {MNT_NOEXEC, ",noexec"},
    {MNT_NOATIME, ",noatime"},       {MNT_NODIRATIME, ",nodiratime"},
    {MNT_RELATIME, ",relatime"},     {MNT_NOSYMFOLLOW, ",nosymfollow"},
};

static const flag_text sb_opt_texts[] = {
    {SB_SYNCHRONOUS, ",sync"},
    {SB_DIRSYNC, ",dirsync"},
    {SB_MANDLOCK, ",mand"},
    {SB_LAZYTIME, ",lazytime"},
};

// Appends s at buf + len within size; answers the new length.
static size_t append(char *buf, size_t size, size_t len, const char *s)
{
    size_t n = strlen(s);
    if (len < size) {
        // One byte stays reserved for the terminator. With size 8 and len 0, ",nosuid" (7
        // characters) finds room 7 and fits exactly; a following ",nodev" finds room 0, rewrites
        // only the terminator, and the length still grows to 13.
        size_t room = size - len - 1;
        size_t c = n < room ? n : room;
        memcpy(buf + len, s, c);
        buf[len + c] = 0;
    }
    return len + n;
}

size_t mnt_opts_text(char *buf, size_t size, int mnt_flags, bool idmapped)
{
    size_t len = 0;
    if (size)
        buf[0] = 0;
    for (const flag_text &f : mnt_opt_texts)
        if (mnt_flags & f.flag)
            len = append(buf, size, len, f.text);
    if (idmapped)
        len = append(buf, size, len, ",idmapped");
    return len;
}

size_t sb_opts_text(char *buf, size_t size, unsigned long sb_flags)
{
    size_t len = 0;
    if (size)
        buf[0] = 0;
    for (const flag_text &f : sb_opt_texts)
        if (sb_flags & f.flag)
            len = append(buf, size, len, f.text);
    return len;
}

size_t mnt_propagation_text(char *buf, size_t size, int mnt_flags, int group_id, int master_id,
                            int dominating_id)
{
    char field[32];
    size_t len = 0;
    if (size)
        buf[0] = 0;
    if (mnt_flags & MNT_SHARED) {
        snprintf(field, sizeof(field), " shared:%i", group_id);
        len = append(buf, size, len, field);
    }
    if (master_id) {
        snprintf(field, sizeof(field), " master:%i", master_id);
        len = append(buf, size, len, field);
        // Sits inside the master branch, so a mount without a master prints no propagate_from,
        // whatever dominating_id holds.
        if (dominating_id && dominating_id != master_id) {
            snprintf(field, sizeof(field), " propagate_from:%i", dominating_id);
            len = append(buf, size, len, field);
        }
    }
    if (mnt_flags & MNT_UNBINDABLE)
        len = append(buf, size, len, " unbindable");
    return len;
}
