#pragma once
// User-mode helpers: the kernel runs a user program on its own behalf from
// an unbound worker, waiting for nothing, for the program's start, or for
// its exit. Helpers can be refused globally (early boot, system sleep).
#include <ovrel/gfp.h>
#include <ovrel/types.h>
#include <ovrel/workqueue.h>

struct cred;
struct completion;

// How long the caller waits (a whole 0 waits for nothing) and its flags.
#define UMH_NO_WAIT 0
#define UMH_WAIT_EXEC 1
#define UMH_WAIT_PROC 2
#define UMH_KILLABLE 4
#define UMH_FREEZABLE 8

// One request. Exactly one side frees it: the side that finds `complete`
// null when it exchanges it.
struct subprocess_info {
    work_struct work;
    completion *complete;
    const char *path;
    char **argv;
    char **envp;
    int wait;
    int retval;
    int (*init)(subprocess_info *info, cred *new_cred);
    void (*cleanup)(subprocess_info *info);
    void *data;
};

// Disable depths.
enum umh_disable_depth {
    UMH_ENABLED = 0,
    UMH_FREEZING,
    UMH_DISABLED,
};

// Prepares a request; null when it cannot be allocated.
[[nodiscard]] subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
                                                         int (*init)(subprocess_info *info, cred *new_cred),
                                                         void (*cleanup)(subprocess_info *info), void *data);
// Runs a prepared request: 0, the helper's result, -EBUSY when helpers are
// disabled, -EINVAL without a path.
int call_usermodehelper_exec(subprocess_info *info, int wait);
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);

int __usermodehelper_set_disable_depth(enum umh_disable_depth depth);
// Refuses new helpers and waits up to 5 s for running ones; -EAGAIN (and
// helpers enabled again) when they do not finish.
[[nodiscard]] int __usermodehelper_disable(enum umh_disable_depth depth);
static inline int usermodehelper_disable(void) { return __usermodehelper_disable(UMH_DISABLED); }
static inline void usermodehelper_enable(void) { (void)__usermodehelper_set_disable_depth(UMH_ENABLED); }

// The capability sets later helpers may keep; a write only removes bits.
u64 usermodehelper_cap_read(bool inheritable);
void usermodehelper_cap_restrict(bool inheritable, u64 allowed);
