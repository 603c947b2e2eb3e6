// Host tests of the identity calls' permission rules over fake credentials:
// which changes an unprivileged caller may make, what each call sets, and
// that privilege is asked only when a rule needs it.
#include "../../../kernel/sys_id_rules.h"
#include <ovrel/errno.h>
#include <host/support.h>

namespace {
// real, effective, saved, file-system ids
struct ids {
    u32 r, e, s, fs;
    bool operator==(const ids &o) const { return r == o.r && e == o.e && s == o.s && fs == o.fs; }
};
std::ostream &operator<<(std::ostream &os, const ids &i)
{
    return os << "{" << i.r << "," << i.e << "," << i.s << "," << i.fs << "}";
}

cred make_cred(ids i)
{
    cred c{};
    c.uid = KUIDT_INIT(i.r);
    c.euid = KUIDT_INIT(i.e);
    c.suid = KUIDT_INIT(i.s);
    c.fsuid = KUIDT_INIT(i.fs);
    c.gid = KGIDT_INIT(i.r);
    c.egid = KGIDT_INIT(i.e);
    c.sgid = KGIDT_INIT(i.s);
    c.fsgid = KGIDT_INIT(i.fs);
    return c;
}
ids uids_of(const cred &c) { return {c.uid.val, c.euid.val, c.suid.val, c.fsuid.val}; }
ids gids_of(const cred &c) { return {c.gid.val, c.egid.val, c.sgid.val, c.fsgid.val}; }

struct fake_priv {
    id_privilege p;
    bool answer;
    int asked = 0;
    explicit fake_priv(bool a) : answer(a)
    {
        p.ask = [](const id_privilege *pp) {
            auto *self = (fake_priv *)pp->ctx;
            self->asked++;
            return self->answer;
        };
        p.ctx = this;
    }
};

constexpr u32 U = (u32)-1; // argument -1: unchanged
kuid_t ku(u32 v) { return v == U ? INVALID_UID : KUIDT_INIT(v); }
kgid_t kg(u32 v) { return v == U ? INVALID_GID : KGIDT_INIT(v); }

enum call { SETUID, SETREUID, SETRESUID };
struct row {
    call c;
    ids old;
    u32 a, b, d;  // the call's arguments
    bool priv;
    int result;
    ids want;     // the ids after a successful call
    bool asks;    // whether privilege is asked at all
};

const row table[] = {
    // setuid: unprivileged to the saved id switches effective and fs only
    {SETUID, {1000, 0, 0, 0}, 1000, 0, 0, false, 0, {1000, 1000, 0, 1000}, true},
    {SETUID, {1000, 1000, 5, 1000}, 5, 0, 0, false, 0, {1000, 5, 5, 5}, true},
    {SETUID, {1000, 1000, 1000, 1000}, 0, 0, 0, false, -EPERM, {}, true},
    // privileged: all four
    {SETUID, {0, 0, 0, 0}, 1000, 0, 0, true, 0, {1000, 1000, 1000, 1000}, true},
    // setreuid: -1/-1 only re-synchronises the file-system id
    {SETREUID, {1, 2, 3, 4}, U, U, 0, false, 0, {1, 2, 3, 2}, false},
    // euid equal to the old real id: saved unchanged
    {SETREUID, {1, 2, 3, 4}, U, 1, 0, false, 0, {1, 1, 3, 1}, false},
    // euid the old saved id: saved becomes it
    {SETREUID, {1, 2, 3, 4}, U, 3, 0, false, 0, {1, 3, 3, 3}, false},
    // ruid given: saved follows the new effective id
    {SETREUID, {1, 2, 3, 4}, 2, U, 0, false, 0, {2, 2, 2, 2}, false},
    // ruid the saved id is not allowed unprivileged
    {SETREUID, {1, 2, 3, 4}, 3, U, 0, false, -EPERM, {}, true},
    {SETREUID, {1, 2, 3, 4}, U, 9, 0, false, -EPERM, {}, true},
    {SETREUID, {1, 2, 3, 4}, 7, 9, 0, true, 0, {7, 9, 9, 9}, true},
    // setresuid: any of the old three, or privilege
    {SETRESUID, {1, 2, 3, 4}, 3, 1, 2, false, 0, {3, 1, 2, 1}, false},
    {SETRESUID, {1, 2, 3, 4}, U, 3, U, false, 0, {1, 3, 3, 3}, false},
    {SETRESUID, {1, 2, 3, 4}, 1, 9, 1, false, -EPERM, {}, true},
    {SETRESUID, {0, 0, 0, 0}, 1000, 1000, 1000, true, 0, {1000, 1000, 1000, 1000}, true},
};

int apply(const row &r, const cred *old, cred *n, const id_privilege *p, bool groups)
{
    if (!groups) {
        switch (r.c) {
        case SETUID: return id_rules_setuid(old, n, ku(r.a), p);
        case SETREUID: return id_rules_setreuid(old, n, ku(r.a), ku(r.b), p);
        case SETRESUID: return id_rules_setresuid(old, n, ku(r.a), ku(r.b), ku(r.d), p);
        }
    }
    switch (r.c) {
    case SETUID: return id_rules_setgid(old, n, kg(r.a), p);
    case SETREUID: return id_rules_setregid(old, n, kg(r.a), kg(r.b), p);
    case SETRESUID: return id_rules_setresgid(old, n, kg(r.a), kg(r.b), kg(r.d), p);
    }
    return 0;
}
} // namespace

TEST(IdRules, UserAndGroupSettersFollowTheTable)
{
    for (bool groups : {false, true}) {
        int i = 0;
        for (const row &r : table) {
            cred old = make_cred(r.old), n = old;
            fake_priv p(r.priv);
            EXPECT_EQ(apply(r, &old, &n, &p.p, groups), r.result) << "row " << i << " groups " << groups;
            if (r.result == 0)
                EXPECT_EQ(groups ? gids_of(n) : uids_of(n), r.want) << "row " << i << " groups " << groups;
            EXPECT_EQ(p.asked > 0, r.asks) << "row " << i << " groups " << groups;
            i++;
        }
    }
}

TEST(IdRules, SetresuidNoChangeAndSetfsuid)
{
    cred old = make_cred({1, 2, 3, 2});
    EXPECT_TRUE(id_setresuid_is_noop(&old, ku(U), ku(U), ku(U)));
    EXPECT_TRUE(id_setresuid_is_noop(&old, ku(1), ku(2), ku(3)));
    cred fsdiff = make_cred({1, 2, 3, 4});
    EXPECT_FALSE(id_setresuid_is_noop(&fsdiff, ku(U), ku(2), ku(U))); // fs id must follow
    EXPECT_TRUE(id_setresgid_is_noop(&old, kg(1), kg(U), kg(U)));

    fake_priv no(false), yes(true);
    cred c = make_cred({1, 2, 3, 4});
    EXPECT_TRUE(id_setfsuid_allowed(&c, ku(3), &no.p));
    EXPECT_FALSE(id_setfsuid_allowed(&c, ku(4), &no.p)); // already the fs id
    EXPECT_FALSE(id_setfsuid_allowed(&c, ku(9), &no.p));
    EXPECT_TRUE(id_setfsuid_allowed(&c, ku(9), &yes.p));
    EXPECT_FALSE(id_setfsuid_allowed(&c, ku(U), &yes.p)); // -1 only reads
    EXPECT_TRUE(id_setfsgid_allowed(&c, kg(1), &no.p));
    EXPECT_EQ(no.asked, 1); // only for 9
}
