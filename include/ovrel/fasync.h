#pragma once
// fcntl's kernel side: the rules of its commands, the delivery of I/O
// signals to a file's owner, and the asynchronous-notification lists that
// event sources keep and signal through kill_fasync.
#include <ovrel/types.h>
#include <ovrel/spinlock.h>
#include <ovrel/rcupdate.h>
#include <ovrel/pid.h>
#include <uapi/ovrel/fcntl_cmd.h>

struct file;
struct fown_struct;
struct pid;


// Status flags F_SETFL may change: O_APPEND, O_NONBLOCK, O_DIRECT, O_NOATIME.
#define SETFL_MASK 0x50c00U

#define FASYNC_MAGIC 0x4601

// One file on one notification list. fa_next is published under RCU;
// fa_file turns null when the entry is removed.
struct fasync_struct {
    rwlock_t fa_lock;
    int magic;
    int fa_fd;
    struct fasync_struct *fa_next;
    struct file *fa_file;
    struct rcu_head fa_rcu;
};

// fcntl's command switch on an open file (the descriptor already looked up).
long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp);

// The file's signal owner: who > 0 a process, who < 0 a process group, 0 none.
[[nodiscard]] int f_setown(struct file *filp, int who, int force);
void __f_setown(struct file *filp, struct pid *pid, enum pid_type type, int force);
void f_delown(struct file *filp);
int f_getown(struct file *filp);
// Signals the owner: SIGIO (or the chosen signal with a siginfo naming fd
// and the event band of reason, one of POLL_IN..POLL_HUP).
void send_sigio(struct fown_struct *fown, int fd, int band);
// SIGURG to the owner; 1 when the file has an owner.
int send_sigurg(struct fown_struct *fown);

// The usual body of a fasync method: 1 when the list changed, 0 when not,
// -ENOMEM (-12).
[[nodiscard]] int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
                                          struct fasync_struct *new_entry);
int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp);
[[nodiscard]] struct fasync_struct *fasync_alloc(void);
void fasync_free(struct fasync_struct *entry);
// The call event sources make, from any context.
void kill_fasync(struct fasync_struct **fp, int sig, int band);
void fcntl_init(void);

// ---- rules of the commands, free of any object (host-tested) ----
// True when the command works on a path-only (O_PATH) descriptor.
bool fcntl_allowed_on_path(unsigned int cmd);
// The new status flags of F_SETFL: the settable bits from arg, the rest kept.
static inline unsigned int fcntl_setfl_flags(unsigned int old, unsigned long arg)
{
    return ((unsigned int)arg & SETFL_MASK) | (old & ~SETFL_MASK);
}
// si_band of an I/O signal for reason POLL_IN..POLL_HUP (0 for others).
long sigio_band(int reason);
// si_code of an I/O signal sig for reason: SI_SIGIO for the signals that
// carry codes of their own, else reason.
int sigio_code(int sig, int reason);
// F_OWNER_* -> pid type; -EINVAL (-22) for an unknown type.
[[nodiscard]] int fcntl_owner_type(int type, enum pid_type *out);
int fcntl_owner_ex_type(enum pid_type type);
// The 32-bit lock records: in, sign-extending; out, -EOVERFLOW (-75) when
// the start does not fit and the length cut to 0x7fffffff.
void compat_flock_in(struct flock *out, const struct compat_flock *in);
[[nodiscard]] int compat_flock_out(struct compat_flock *out, const struct flock *in);
void compat_flock64_in(struct flock *out, const struct compat_flock64 *in);
void compat_flock64_out(struct compat_flock64 *out, const struct flock *in);
