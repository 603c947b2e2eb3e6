#pragma once
// The pseudo-terminal file system: one instance per mount, each with its own
// index space. The pseudo-terminal driver allocates an index when its
// multiplexer is opened and publishes the secondary side as a numbered node
// in the instance's root; these are the calls it uses.
#include <ovrel/types.h>
#include <ovrel/idr.h>
#include <ovrel/mutex.h>
#include <ovrel/uidgid.h>

struct file;
struct dentry;
struct super_block;
struct vfsmount;

#define DEVPTS_MAGIC 0x1cd1
// The largest per-instance limit, and the default of the "max" option.
#define DEVPTS_NR_MAX (1 << 20)
// The node of terminal N has inode number N + DEVPTS_FIRST_PTY_INO.
#define DEVPTS_ROOT_INO 1
#define DEVPTS_PTMX_INO 2
#define DEVPTS_FIRST_PTY_INO 3
#define DEVPTS_DEFAULT_MODE 0600
#define DEVPTS_DEFAULT_PTMX_MODE 0000

// Options of one mount (reset to their defaults by every remount).
struct devpts_mount_opts {
    int setuid; // 1 when "uid=" was given
    int setgid; // 1 when "gid=" was given
    kuid_t uid;
    kgid_t gid;
    umode_t mode;     // permission bits of new terminal nodes
    umode_t ptmxmode; // permission bits of the "ptmx" node
    int reserve;      // 1: the instance may use the reserved part of the global limit
    int max;          // most indexes of this instance
};

// One mounted instance; lives as long as its super block.
struct devpts_instance {
    ida allocated_ptys; // indexes in use
    devpts_mount_opts mount_opts;
    super_block *sb;
    dentry *ptmx_dentry; // null until created
};

// Serialises index allocation, node creation, lookup and removal between
// the pseudo-terminal driver and the file system.
extern struct mutex devpts_mutex;

// System-wide limits and the count of terminals in use.
extern int pty_total_limit;     // "max", default 4096
extern int pty_reserved_count;  // "reserve", default 1024

// The instance behind a ptmx file ("/dev/ptmx" next to a mounted "pts", or
// an instance's own "ptmx" node), with an active reference on its super
// block; -ENODEV when there is none.
[[nodiscard]] devpts_instance *devpts_acquire(file *filp);
void devpts_release(devpts_instance *fsi);

// The lowest free index (caller holds devpts_mutex): -ENOSPC at a limit.
[[nodiscard]] int devpts_new_index(devpts_instance *fsi);
void devpts_kill_index(devpts_instance *fsi, int idx);

// Creates the node of index `idx` carrying `priv`; an error pointer on failure.
[[nodiscard]] dentry *devpts_pty_new(devpts_instance *fsi, int idx, void *priv);
// The private pointer of a node, or null for a dentry not on devpts.
void *devpts_get_priv(dentry *dentry);
// Removes a terminal's node and drops the reference taken at creation.
void devpts_pty_kill(dentry *dentry);

// The mount of `fsi` reached from the primary side's file, with a
// reference, for opening the secondary side by path; -ENODEV otherwise.
[[nodiscard]] vfsmount *devpts_mntget(file *pty, devpts_instance *fsi);

int pty_in_use_count(void);

// Text of the mount options as the mount table shows them (portable), with
// the ids already translated for the reader: the length written.
int devpts_format_options(char *buf, size_t size, const devpts_mount_opts *opts, uid_t uid,
                          gid_t gid);
// Resets every option to its default (the reserve setting is left alone).
void devpts_default_options(devpts_mount_opts *opts);
// How option ids become kernel ids: an invalid result refuses the option.
struct devpts_id_map {
    kuid_t (*make_uid)(uid_t uid);
    kgid_t (*make_gid)(gid_t gid);
};
// Parses one mount-option text into `opts` (portable): 0 or -EINVAL, the
// options before a bad one kept. `remount` keeps the reserve setting;
// `initial_ns` gives it on a mount.
[[nodiscard]] int devpts_parse_options(char *data, bool remount, bool initial_ns,
                                       devpts_mount_opts *opts, const devpts_id_map *map);
