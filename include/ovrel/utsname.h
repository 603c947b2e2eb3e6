#pragma once
// UTS namespaces: the system identification that uname reports and that
// sethostname and setdomainname change, private to a namespace.
#include <ovrel/ns_common.h>
#include <ovrel/rwsem.h>
#include <ovrel/err.h>
#include <uapi/ovrel/utsname.h>

struct user_namespace;
struct ucounts;

struct uts_namespace {
    new_utsname name;        // the only part copied to or from user space
    user_namespace *user_ns; // owner (counted)
    ucounts *ucounts;        // the namespace count charged to its creator
    ns_common ns;
};

extern uts_namespace init_uts_ns;
// Guards the `name` of every UTS namespace.
extern rw_semaphore uts_sem;

// The UTS namespace of the current task.
uts_namespace *current_uts_ns(void);
static inline new_utsname *utsname(void) { return &current_uts_ns()->name; }
static inline new_utsname *init_utsname(void) { return &init_uts_ns.name; }

// With CLONE_NEWUTS a copy of `old` owned by user_ns, else `old` with one
// more reference; an error pointer on failure.
[[nodiscard]] uts_namespace *copy_utsname(u64 flags, user_namespace *user_ns, uts_namespace *old);
void free_uts_ns(uts_namespace *ns);
static inline void get_uts_ns(uts_namespace *ns) { refcount_inc(&ns->ns.count); }
static inline void put_uts_ns(uts_namespace *ns)
{
    if (refcount_dec_and_test(&ns->ns.count))
        free_uts_ns(ns);
}
void uts_ns_init(void);
// Wakes the pollers of the "hostname" or "domainname" sysctl file.
void uts_proc_notify(int which);
#define UTS_PROC_HOSTNAME 0
#define UTS_PROC_DOMAINNAME 1
