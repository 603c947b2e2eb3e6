// The permission rules of the identity calls, over plain credential
// records (portable; the calls themselves are in sys_id.cpp).
#include "sys_id_rules.h"
#include <ovrel/errno.h>

// The user and group rules are the same over two id types.
template <typename Id> struct id_ops;
// Binds the rule templates to the user fields of cred. The accessors come in two forms: a mutable
// cred yields a reference that a rule can assign through, while a const cred yields a plain value,
// so the rules can write n but only read old.
template <> struct id_ops<kuid_t> {
    static bool eq(kuid_t a, kuid_t b) { return uid_eq(a, b); }
    static bool given(kuid_t a) { return uid_valid(a); }
    static kuid_t &real(cred *c) { return c->uid; }
    static kuid_t &eff(cred *c) { return c->euid; }
    static kuid_t &saved(cred *c) { return c->suid; }
    static kuid_t &fs(cred *c) { return c->fsuid; }
    static kuid_t real(const cred *c) { return c->uid; }
    static kuid_t eff(const cred *c) { return c->euid; }
    static kuid_t saved(const cred *c) { return c->suid; }
    static kuid_t fs(const cred *c) { return c->fsuid; }
};
// Mirrors the user version member for member. A member added to one specialization is needed in
// the other as soon as a shared rule uses it.
template <> struct id_ops<kgid_t> {
    static bool eq(kgid_t a, kgid_t b) { return gid_eq(a, b); }
    static bool given(kgid_t a) { return gid_valid(a); }
    static kgid_t &real(cred *c) { return c->gid; }
    static kgid_t &eff(cred *c) { return c->egid; }
    static kgid_t &saved(cred *c) { return c->sgid; }
    static kgid_t &fs(cred *c) { return c->fsgid; }
    static kgid_t real(const cred *c) { return c->gid; }
    static kgid_t eff(const cred *c) { return c->egid; }
    static kgid_t saved(const cred *c) { return c->sgid; }
    static kgid_t fs(const cred *c) { return c->fsgid; }
};

// Privilege is asked first because it decides how many ids change, not only whether the call is
// allowed. The id must be a real one: this rule has no "leave unchanged" case.
template <typename Id> static int rules_setid(const cred *old, cred *n, Id id, const id_privilege *priv)
{
    using O = id_ops<Id>;
    if (id_privileged(priv)) {
        // A privileged caller gives up its old ids for good: with real 0 and saved 0, id 1000 ends
        // with all four ids at 1000.
        O::real(n) = O::saved(n) = id;
    } else if (!O::eq(id, O::real(old)) && !O::eq(id, O::saved(old))) {
        return -EPERM;
    }
    // An unprivileged caller moves only these two. With real 1000 and saved 0, id 0 gives
    // effective 0 while real stays 1000 and saved stays 0, so it can switch back later.
    O::eff(n) = O::fs(n) = id;
    return 0;
}

// Both ids are tested against old, never against n, so the first assignment cannot influence the
// second test. That permits a swap: real 1000 and effective 0 may become real 0 and effective 1000
// without privilege.
template <typename Id> static int rules_setreid(const cred *old, cred *n, Id rid, Id eid, const id_privilege *priv)
{
    using O = id_ops<Id>;
    if (O::given(rid)) {
        // The saved id does not qualify as a new real id, whereas the effective test below accepts
        // it.
        if (!O::eq(rid, O::real(old)) && !O::eq(rid, O::eff(old)) && !id_privileged(priv))
            return -EPERM;
        O::real(n) = rid;
    }
    if (O::given(eid)) {
        if (!O::eq(eid, O::real(old)) && !O::eq(eid, O::eff(old)) && !O::eq(eid, O::saved(old)) &&
            !id_privileged(priv))
            return -EPERM;
        O::eff(n) = eid;
    }
    // Saved follows the new effective id when rid was given or eid differs from the old real id.
    // With real 1000, effective 0 and saved 0, the pair (-1, 1000) leaves saved at 0, so 0 can be
    // regained; the pair (1000, 1000) sets saved to 1000. This has to come after the effective id
    // is stored in n.
    if (O::given(rid) || (O::given(eid) && !O::eq(eid, O::real(old))))
        O::saved(n) = O::eff(n);
    O::fs(n) = O::eff(n);
    return 0;
}

template <typename Id> static bool rules_setresid_is_noop(const cred *old, Id rid, Id eid, Id sid)
{
    using O = id_ops<Id>;
    // A given eid must match the filesystem id too, because rules_setresid copies effective into
    // it. With effective 1000 and filesystem 2000, eid 1000 is still a change.
    return (!O::given(rid) || O::eq(rid, O::real(old))) &&
           (!O::given(eid) || (O::eq(eid, O::eff(old)) && O::eq(eid, O::fs(old)))) &&
           (!O::given(sid) || O::eq(sid, O::saved(old)));
}

// Whether id is one of the old real, effective and saved ids.
template <typename Id> static bool is_old_id(const cred *old, Id id)
{
    using O = id_ops<Id>;
    // The filesystem id is left out on purpose of this set; rules_setfsid_allowed adds it by a
    // test of its own.
    return O::eq(id, O::real(old)) || O::eq(id, O::eff(old)) || O::eq(id, O::saved(old));
}

template <typename Id>
static int rules_setresid(const cred *old, cred *n, Id rid, Id eid, Id sid, const id_privilege *priv)
{
    using O = id_ops<Id>;
    // Any slot may take any of the three old ids. With real 1000, effective 1000 and saved 0, the
    // request (0, 0, 1000) needs no privilege, while a 2000 in any slot does. The three flags are
    // joined so that privilege is asked at most once.
    bool rnew = O::given(rid) && !is_old_id(old, rid);
    bool enew = O::given(eid) && !is_old_id(old, eid);
    bool snew = O::given(sid) && !is_old_id(old, sid);
    // every value is checked before anything changes
    if ((rnew || enew || snew) && !id_privileged(priv))
        return -EPERM;
    if (O::given(rid))
        O::real(n) = rid;
    if (O::given(eid))
        O::eff(n) = eid;
    if (O::given(sid))
        O::saved(n) = sid;
    // Runs even when eid was not given, so the filesystem id is then pulled back to the effective
    // id held in n.
    O::fs(n) = O::eff(n);
    return 0;
}

// A false result covers both a refusal and an id that is already in place; in either case there is
// nothing to write. Privilege is asked only for an id that matches none of the four old ones.
template <typename Id> static bool rules_setfsid_allowed(const cred *old, Id id, const id_privilege *priv)
{
    using O = id_ops<Id>;
    if (!O::given(id))
        return false;
    if (!is_old_id(old, id) && !O::eq(id, O::fs(old)) && !id_privileged(priv))
        return false;
    return !O::eq(id, O::fs(old));
}

// These entry points only pick the id type; the compiler deduces Id from the arguments, so a
// change to a template alters the user and the group call together.
int id_rules_setuid(const cred *old, cred *n, kuid_t kuid, const id_privilege *priv)
{
    return rules_setid(old, n, kuid, priv);
}
int id_rules_setreuid(const cred *old, cred *n, kuid_t kruid, kuid_t keuid, const id_privilege *priv)
{
    return rules_setreid(old, n, kruid, keuid, priv);
}
int id_rules_setresuid(const cred *old, cred *n, kuid_t kruid, kuid_t keuid, kuid_t ksuid, const id_privilege *priv)
{
    return rules_setresid(old, n, kruid, keuid, ksuid, priv);
}
bool id_setresuid_is_noop(const cred *old, kuid_t kruid, kuid_t keuid, kuid_t ksuid)
{
    return rules_setresid_is_noop(old, kruid, keuid, ksuid);
}
bool id_setfsuid_allowed(const cred *old, kuid_t kuid, const id_privilege *priv)
{
    return rules_setfsid_allowed(old, kuid, priv);
}
int id_rules_setgid(const cred *old, cred *n, kgid_t kgid, const id_privilege *priv)
{
    return rules_setid(old, n, kgid, priv);
}
int id_rules_setregid(const cred *old, cred *n, kgid_t krgid, kgid_t kegid, const id_privilege *priv)
{
    return rules_setreid(old, n, krgid, kegid, priv);
}
int id_rules_setresgid(const cred *old, cred *n, kgid_t krgid, kgid_t kegid, kgid_t ksgid, const id_privilege *priv)
{
    return rules_setresid(old, n, krgid, kegid, ksgid, priv);
}
bool id_setresgid_is_noop(const cred *old, kgid_t krgid, kgid_t kegid, kgid_t ksgid)
{
    return rules_setresid_is_noop(old, krgid, kegid, ksgid);
}
bool id_setfsgid_allowed(const cred *old, kgid_t kgid, const id_privilege *priv)
{
    return rules_setfsid_allowed(old, kgid, priv);
}
