#pragma once
// The text pieces of the /proc mount tables that depend only on flag words
// and numbers: the mount and super-block option strings and the optional
// propagation fields of mountinfo. Each writes into buf (always
// terminated when size > 0) and answers the length the whole text needs.
#include <ovrel/types.h>

// Characters written as a backslash and three octal digits: in type names,
// sources and device names, and in paths.
#define MNT_ESCAPE_NAMES " \t\n\\#"
#define MNT_ESCAPE_PATH " \t\n\\"

// ",nosuid,nodev,..." of the mount flags, then ",idmapped" when asked.
size_t mnt_opts_text(char *buf, size_t size, int mnt_flags, bool idmapped);
// ",sync,dirsync,mand,lazytime" of the super-block flags.
size_t sb_opts_text(char *buf, size_t size, unsigned long sb_flags);
// " shared:N", " master:N", " propagate_from:N", " unbindable" as they apply:
// group_id of a shared mount, master_id of a slave (0 when not one), the
// dominating id (shown when non-zero and different from master_id).
size_t mnt_propagation_text(char *buf, size_t size, int mnt_flags, int group_id, int master_id,
                            int dominating_id);
