#pragma once
// Capabilities: privilege split into 41 bits of a credential's capability
// sets, and the questions whether a task (or a file's opener) holds one in a
// user namespace.
#include <ovrel/types.h>
#include <ovrel/compiler.h>
#include <uapi/ovrel/capability.h>

#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_KILL 5
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_SETPCAP 8
#define CAP_OVREL_IMMUTABLE 9
#define CAP_NET_BIND_SERVICE 10
#define CAP_NET_BROADCAST 11
#define CAP_NET_ADMIN 12
#define CAP_NET_RAW 13
#define CAP_IPC_LOCK 14
#define CAP_IPC_OWNER 15
#define CAP_SYS_MODULE 16
#define CAP_SYS_RAWIO 17
#define CAP_SYS_CHROOT 18
#define CAP_SYS_PTRACE 19
#define CAP_SYS_PACCT 20
#define CAP_SYS_ADMIN 21
#define CAP_SYS_BOOT 22
#define CAP_SYS_NICE 23
#define CAP_SYS_RESOURCE 24
#define CAP_SYS_TIME 25
#define CAP_SYS_TTY_CONFIG 26
#define CAP_MKNOD 27
#define CAP_LEASE 28
#define CAP_AUDIT_WRITE 29
#define CAP_AUDIT_CONTROL 30
#define CAP_SETFCAP 31
#define CAP_MAC_OVERRIDE 32
#define CAP_MAC_ADMIN 33
#define CAP_SYSLOG 34
#define CAP_WAKE_ALARM 35
#define CAP_BLOCK_SUSPEND 36
#define CAP_AUDIT_READ 37
#define CAP_PERFMON 38
#define CAP_BPF 39
#define CAP_CHECKPOINT_RESTORE 40
#define CAP_LAST_CAP CAP_CHECKPOINT_RESTORE
#define cap_valid(x) ((x) >= 0 && (x) <= CAP_LAST_CAP)

// Every valid capability: bits 0 to 40.
#define CAP_VALID_MASK ((1ULL << (CAP_LAST_CAP + 1)) - 1)

// Options of a capability question (the security modules' capable hook).
#define CAP_OPT_NONE 0x0
#define CAP_OPT_NOAUDIT 0x2
#define CAP_OPT_INSETID 0x4

// A capability set: 64 bits kept as two 32-bit words (word 0: capabilities 0-31).
#define _KERNEL_CAPABILITY_U32S 2
struct kernel_cap_t {
    u32 cap[_KERNEL_CAPABILITY_U32S];
};
static_assert(sizeof(kernel_cap_t) == 8);

#define CAP_TO_INDEX(x) ((x) >> 5)
#define CAP_TO_MASK(x) (1U << ((x) & 31))

// constexpr: static records (the initial credentials) are built from it
static constexpr inline kernel_cap_t cap_from_u64(u64 v) { return kernel_cap_t{{(u32)v, (u32)(v >> 32)}}; }
static constexpr inline u64 cap_to_u64(kernel_cap_t c) { return (u64)c.cap[0] | ((u64)c.cap[1] << 32); }
#define CAP_EMPTY_SET (cap_from_u64(0))
#define CAP_FULL_SET (cap_from_u64(CAP_VALID_MASK))
// The capabilities a file-system user id of 0 brings (chown, DAC, fowner,
// fsetid, immutable, mknod, mac override).
#define CAP_FS_MASK                                                                          \
    ((1ULL << CAP_CHOWN) | (1ULL << CAP_MKNOD) | (1ULL << CAP_DAC_OVERRIDE) |              \
     (1ULL << CAP_DAC_READ_SEARCH) | (1ULL << CAP_FOWNER) | (1ULL << CAP_FSETID) |         \
     (1ULL << CAP_OVREL_IMMUTABLE) | (1ULL << CAP_MAC_OVERRIDE))
#define CAP_FS_SET (cap_from_u64(CAP_FS_MASK))

static inline void cap_raise(kernel_cap_t &c, int flag) { c.cap[CAP_TO_INDEX(flag)] |= CAP_TO_MASK(flag); }
static inline void cap_lower(kernel_cap_t &c, int flag) { c.cap[CAP_TO_INDEX(flag)] &= ~CAP_TO_MASK(flag); }
static inline bool cap_raised(kernel_cap_t c, int flag) { return c.cap[CAP_TO_INDEX(flag)] & CAP_TO_MASK(flag); }
static inline kernel_cap_t cap_combine(kernel_cap_t a, kernel_cap_t b) { return cap_from_u64(cap_to_u64(a) | cap_to_u64(b)); }
static inline kernel_cap_t cap_intersect(kernel_cap_t a, kernel_cap_t b) { return cap_from_u64(cap_to_u64(a) & cap_to_u64(b)); }
static inline kernel_cap_t cap_drop(kernel_cap_t a, kernel_cap_t drop) { return cap_from_u64(cap_to_u64(a) & ~cap_to_u64(drop)); }
static inline bool cap_isclear(kernel_cap_t c) { return cap_to_u64(c) == 0; }
static inline bool cap_isidentical(kernel_cap_t a, kernel_cap_t b) { return cap_to_u64(a) == cap_to_u64(b); }
static inline bool cap_isfullset(kernel_cap_t c) { return (cap_to_u64(c) & CAP_VALID_MASK) == CAP_VALID_MASK; }
// Whether every capability of a is in set.
static inline bool cap_issubset(kernel_cap_t a, kernel_cap_t set) { return !(cap_to_u64(a) & ~cap_to_u64(set)); }
static inline kernel_cap_t cap_drop_fs_set(kernel_cap_t a) { return cap_drop(a, CAP_FS_SET); }
static inline kernel_cap_t cap_raise_fs_set(kernel_cap_t a, kernel_cap_t permitted)
{
    return cap_combine(a, cap_intersect(permitted, CAP_FS_SET));
}

struct task_struct;
struct user_namespace;
struct file;
struct inode;

struct cred;

// Whether the current task's subjective credentials hold cap in ns; on
// success the task is marked as having used superuser privileges.
bool ns_capable(user_namespace *ns, int cap);
bool ns_capable_noaudit(user_namespace *ns, int cap);
// Asked as a set-id transition, so that security modules may restrict it.
bool ns_capable_setid(user_namespace *ns, int cap);
// ns_capable in the initial user namespace.
bool capable(int cap);
// Whether the credentials that opened the file held cap (no marking).
// FIXME: defined with the file records, which carry the opener's credentials.
bool file_ns_capable(const file *file, user_namespace *ns, int cap);
// Another task's objective credentials (no marking).
bool has_ns_capability(task_struct *t, user_namespace *ns, int cap);
bool has_ns_capability_noaudit(task_struct *t, user_namespace *ns, int cap);
bool has_capability(task_struct *t, int cap);
bool has_capability_noaudit(task_struct *t, int cap);
// The inode's owner and group, as the mount (its id mapping mnt_userns)
// shows them, both have a mapping in ns.
bool privileged_wrt_inode_uidgid(user_namespace *ns, user_namespace *mnt_userns, const inode *inode);
bool capable_wrt_inode_uidgid(user_namespace *mnt_userns, const inode *inode, int cap);
// True without recorded tracer credentials, else whether they hold
// CAP_SYS_PTRACE in ns.
bool ptracer_capable(task_struct *tsk, user_namespace *ns);

// The capability module's defaults of the security hooks.
int cap_capable(const cred *cred, user_namespace *ns, int cap, unsigned int opts);
int cap_capget(const task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
               kernel_cap_t *permitted);
int cap_capset(cred *new_cred, const cred *old, const kernel_cap_t *effective,
               const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int cap_task_fix_setuid(cred *new_cred, const cred *old, int flags);
// The capability module's prctl options; -ENOSYS for the others.
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);

// Secure bits of a credential (cred.securebits); each odd bit locks the one below.
#define SECURE_NOROOT 0
#define SECURE_NOROOT_LOCKED 1
#define SECURE_NO_SETUID_FIXUP 2
#define SECURE_NO_SETUID_FIXUP_LOCKED 3
#define SECURE_KEEP_CAPS 4
#define SECURE_KEEP_CAPS_LOCKED 5
#define SECURE_NO_CAP_AMBIENT_RAISE 6
#define SECURE_NO_CAP_AMBIENT_RAISE_LOCKED 7
#define issecure_mask(x) (1U << (x))
