#pragma once
// Kernel user, group and project ids: ids of the initial user namespace,
// kept in distinct record types so that an id of some namespace can never be
// used where a kernel id is meant. Translation at the user boundary is the
// user-namespace code's (make_kuid, from_kuid, ...).
#include <ovrel/types.h>

typedef unsigned int projid_t;

struct kuid_t {
    uid_t val;
};
struct kgid_t {
    gid_t val;
};
struct kprojid_t {
    projid_t val;
};

#define KUIDT_INIT(value) (kuid_t{(uid_t)(value)})
#define KGIDT_INIT(value) (kgid_t{(gid_t)(value)})
#define KPROJIDT_INIT(value) (kprojid_t{(projid_t)(value)})

#define GLOBAL_ROOT_UID KUIDT_INIT(0)
#define GLOBAL_ROOT_GID KGIDT_INIT(0)
#define INVALID_UID KUIDT_INIT(-1)
#define INVALID_GID KGIDT_INIT(-1)
#define INVALID_PROJID KPROJIDT_INIT(-1)

// The ids that replace an id without a mapping in the reader's namespace.
#define DEFAULT_OVERFLOWUID 65534
#define DEFAULT_OVERFLOWGID 65534
#define OVERFLOW_PROJID 65534
extern int overflowuid;
extern int overflowgid;

static inline uid_t __kuid_val(kuid_t uid) { return uid.val; }
static inline gid_t __kgid_val(kgid_t gid) { return gid.val; }
static inline projid_t __kprojid_val(kprojid_t p) { return p.val; }
static inline bool uid_eq(kuid_t a, kuid_t b) { return a.val == b.val; }
static inline bool gid_eq(kgid_t a, kgid_t b) { return a.val == b.val; }
static inline bool projid_eq(kprojid_t a, kprojid_t b) { return a.val == b.val; }
static inline bool uid_lt(kuid_t a, kuid_t b) { return a.val < b.val; }
static inline bool uid_gt(kuid_t a, kuid_t b) { return a.val > b.val; }
static inline bool gid_lt(kgid_t a, kgid_t b) { return a.val < b.val; }
static inline bool gid_gt(kgid_t a, kgid_t b) { return a.val > b.val; }
static inline bool uid_valid(kuid_t uid) { return !uid_eq(uid, INVALID_UID); }
static inline bool gid_valid(kgid_t gid) { return !gid_eq(gid, INVALID_GID); }
static inline bool projid_valid(kprojid_t p) { return !projid_eq(p, INVALID_PROJID); }

struct user_namespace;

// Namespace id -> kernel id; INVALID_* when the id has no mapping.
kuid_t make_kuid(user_namespace *from, uid_t uid);
kgid_t make_kgid(user_namespace *from, gid_t gid);
kprojid_t make_kprojid(user_namespace *from, projid_t projid);
// Kernel id -> id of `to`; (uid_t)-1 when it has no mapping there.
uid_t from_kuid(user_namespace *to, kuid_t uid);
gid_t from_kgid(user_namespace *to, kgid_t gid);
projid_t from_kprojid(user_namespace *to, kprojid_t projid);
// The same, with the overflow id instead of -1.
uid_t from_kuid_munged(user_namespace *to, kuid_t uid);
gid_t from_kgid_munged(user_namespace *to, kgid_t gid);
projid_t from_kprojid_munged(user_namespace *to, kprojid_t projid);

static inline bool kuid_has_mapping(user_namespace *ns, kuid_t uid) { return from_kuid(ns, uid) != (uid_t)-1; }
static inline bool kgid_has_mapping(user_namespace *ns, kgid_t gid) { return from_kgid(ns, gid) != (gid_t)-1; }
