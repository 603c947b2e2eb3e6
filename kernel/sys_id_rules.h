#pragma once
// The permission rules of the identity calls over a pair of credentials
// (old: the current ones, n: the private copy being edited). An id of
// INVALID_UID/INVALID_GID means "argument -1: leave unchanged". The
// privilege question is asked through `priv` only when a rule needs it, so
// that superuser use is recorded only when it mattered.
#include <ovrel/cred.h>

struct id_privilege {
    bool (*ask)(const id_privilege *p);
    void *ctx;
};
static inline bool id_privileged(const id_privilege *p) { return p->ask(p); }

// 0, or -EPERM when the change is not allowed (n is then undefined).
int id_rules_setuid(const cred *old, cred *n, kuid_t kuid, const id_privilege *priv);
int id_rules_setreuid(const cred *old, cred *n, kuid_t kruid, kuid_t keuid, const id_privilege *priv);
int id_rules_setresuid(const cred *old, cred *n, kuid_t kruid, kuid_t keuid, kuid_t ksuid,
                       const id_privilege *priv);
// Whether setresuid with these arguments would change nothing at all.
bool id_setresuid_is_noop(const cred *old, kuid_t kruid, kuid_t keuid, kuid_t ksuid);
// Whether setfsuid may set kuid (without the security hook's answer).
bool id_setfsuid_allowed(const cred *old, kuid_t kuid, const id_privilege *priv);

int id_rules_setgid(const cred *old, cred *n, kgid_t kgid, const id_privilege *priv);
int id_rules_setregid(const cred *old, cred *n, kgid_t krgid, kgid_t kegid, const id_privilege *priv);
int id_rules_setresgid(const cred *old, cred *n, kgid_t krgid, kgid_t kegid, kgid_t ksgid,
                       const id_privilege *priv);
bool id_setresgid_is_noop(const cred *old, kgid_t krgid, kgid_t kegid, kgid_t ksgid);
bool id_setfsgid_allowed(const cred *old, kgid_t kgid, const id_privilege *priv);
