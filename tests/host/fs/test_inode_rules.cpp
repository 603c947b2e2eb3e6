// Host tests of the inode-layer decisions over fake subjects: the permission
// decision (owner/group/other, supplementary groups, ACL entries under a
// mask, the DAC capability overrides, execute needing an execute bit), the
// sticky and protected-file rules, who may chown/chmod and when set-group-id
// goes, and time truncation to a file system's range and granularity.
#include "../../../fs/inode_rules.h"
#include "../../../fs/acl_xattr.h"
#include <ovrel/capability.h>
#include <ovrel/errno.h>
#include <ovrel/fs_masks.h>
#include <ovrel/slab.h>
#include <host/support.h>
#include <array>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

namespace {

// Stands in for a task's credentials. The rules under test see only the embedded perm_subject and
// reach the sets below through its ctx pointer, so no real task or inode is needed.
struct fake_subject {
    perm_subject s;
    std::set<u32> groups;
    std::set<int> caps;               // held with respect to the inode
    // The constructor leaves this set empty, so a capability passed there counts for
    // PERM_CAP_INODE questions alone. Tests whose rules may ask in another scope must fill it
    // themselves.
    std::set<int> caps_other_scopes;  // held in the other scopes too
    // Capabilities in the order they were asked, so a test can check both that no question was put
    // and which one came first.
    std::vector<int> asked;

    fake_subject(u32 fsuid, std::initializer_list<u32> g = {}, std::initializer_list<int> c = {}) : groups(g), caps(c)
    {
        s.fsuid = KUIDT_INIT(fsuid);
        s.in_group = [](const perm_subject *p, kgid_t gid) {
            auto *self = (const fake_subject *)p->ctx;
            return self->groups.count(__kgid_val(gid)) > 0;
        };
        // The const is dropped from ctx because answering a question also appends to the asked
        // list.
        s.capable = [](const perm_subject *p, int cap, perm_cap_scope scope) {
            auto *self = (fake_subject *)p->ctx;
            // Recorded before the answer is known, so refused questions show up as well. The scope
            // is not recorded.
            self->asked.push_back(cap);
            if (scope == PERM_CAP_INODE)
                return self->caps.count(cap) > 0;
            return self->caps_other_scopes.count(cap) > 0;
        };
        // The callbacks find the sets through this address. A copied fake_subject would still
        // point at the original, so each one is built in place and passed by the address of its s
        // member.
        s.ctx = this;
    }
};

// Value initialisation leaves check_acl and ctx empty, so an object decides by its mode bits alone
// until a test installs a list step.
perm_object object(umode_t mode, u32 uid, u32 gid)
{
    perm_object o{};
    o.mode = mode;
    o.uid = KUIDT_INIT(uid);
    o.gid = KGIDT_INIT(gid);
    return o;
}

// An ACL given as (tag, perm, id) triples; the fixture owns it.
struct acl_holder {
    posix_acl *acl;
    // Entries are stored in the order given, without sorting or checking, which lets a test build
    // an incomplete list on purpose. An id of -1 marks entries that name nobody.
    acl_holder(std::initializer_list<std::array<int, 3>> entries)
    {
        acl = posix_acl_alloc((int)entries.size(), GFP_KERNEL);
        int i = 0;
        for (auto &e : entries) {
            acl->a_entries[i].e_tag = (short)e[0];
            acl->a_entries[i].e_perm = (unsigned short)e[1];
            // The id goes through e_uid for group entries too. The named-group cases, such as
            // group 400 below, rely on it being read back as the entry's group id.
            acl->a_entries[i].e_uid = KUIDT_INIT((u32)e[2]);
            i++;
        }
    }
    // Drops the reference taken at allocation, so the holder must outlive every perm_object whose
    // ctx points at its list.
    ~acl_holder() { posix_acl_release(acl); }
};

// Adapts perm_acl to the check_acl callback: the list comes from the object's ctx and the owner
// ids from the object itself. Without a list it answers 1, which is neither a grant (0) nor a
// negative error.
int acl_step(const perm_object *o, const perm_subject *s, int mask)
{
    auto *acl = (const posix_acl *)o->ctx;
    if (!acl)
        return 1;
    return perm_acl(acl, o->uid, o->gid, nullptr, s, mask);
}

// One permission question and its expected answer, 0 or a negative errno. The initializer_list
// members do not own their elements, so rows are written in place in the table and used while it
// lives.
struct perm_row {
    const char *what;
    umode_t mode;
    u32 fsuid;
    std::initializer_list<u32> groups;
    std::initializer_list<int> caps;
    int mask;
    int result;
};

// Exactly one triplet applies: owner, else group, else other, with no falling through to a more
// generous one. With mode 0070 the owner 100 gets digit 0 and is refused although its group 200
// has 7. Capabilities come after that: CAP_DAC_OVERRIDE lifts everything except executing a file
// with no execute bit at all, while CAP_DAC_READ_SEARCH covers reading files and searching
// directories but no request that includes a write.
TEST(InodePermission, ModeBitsGroupsAndCapabilities)
{
    // object owned by 100:200 unless said otherwise
    const perm_row rows[] = {
        {"owner reads 0600", S_IFREG | 0600, 100, {}, {}, MAY_READ, 0},
        {"owner denied by owner triplet though group allows", S_IFREG | 0070, 100, {200}, {}, MAY_READ, -EACCES},
        {"group member reads 0640", S_IFREG | 0640, 101, {200}, {}, MAY_READ, 0},
        {"supplementary group decides", S_IFREG | 0620, 101, {5, 200, 7}, {}, MAY_WRITE, 0},
        {"group member refused though other allows", S_IFREG | 0604, 101, {200}, {}, MAY_READ, -EACCES},
        {"other reads 0644", S_IFREG | 0644, 101, {}, {}, MAY_READ, 0},
        {"other cannot write 0644", S_IFREG | 0644, 101, {}, {}, MAY_WRITE, -EACCES},
        {"append/open bits do not count", S_IFREG | 0644, 101, {}, {}, MAY_READ | MAY_OPEN | MAY_ACCESS, 0},
        {"DAC_OVERRIDE reads and writes 0000", S_IFREG | 0000, 101, {}, {CAP_DAC_OVERRIDE}, MAY_READ | MAY_WRITE, 0},
        {"DAC_OVERRIDE cannot exec without any x bit", S_IFREG | 0666, 101, {}, {CAP_DAC_OVERRIDE}, MAY_EXEC,
         -EACCES},
        {"DAC_OVERRIDE execs with one x bit", S_IFREG | 0100, 101, {}, {CAP_DAC_OVERRIDE}, MAY_EXEC, 0},
        {"READ_SEARCH reads 0000", S_IFREG | 0000, 101, {}, {CAP_DAC_READ_SEARCH}, MAY_READ, 0},
        {"READ_SEARCH cannot write", S_IFREG | 0000, 101, {}, {CAP_DAC_READ_SEARCH}, MAY_WRITE, -EACCES},
        {"READ_SEARCH cannot read+write", S_IFREG | 0000, 101, {}, {CAP_DAC_READ_SEARCH}, MAY_READ | MAY_WRITE,
         -EACCES},
        {"READ_SEARCH searches a 0000 directory", S_IFDIR | 0000, 101, {}, {CAP_DAC_READ_SEARCH}, MAY_EXEC, 0},
        {"READ_SEARCH cannot write a directory", S_IFDIR | 0000, 101, {}, {CAP_DAC_READ_SEARCH},
         MAY_WRITE | MAY_EXEC, -EACCES},
        {"DAC_OVERRIDE searches a 0000 directory", S_IFDIR | 0000, 101, {}, {CAP_DAC_OVERRIDE}, MAY_EXEC, 0},
        {"FOWNER is no DAC override", S_IFREG | 0000, 101, {}, {CAP_FOWNER}, MAY_READ, -EACCES},
    };
    for (const auto &r : rows) {
        // A new subject for each row keeps the asked list and the sets of one case out of the
        // next.
        fake_subject f(r.fsuid, r.groups, r.caps);
        perm_object o = object(r.mode, 100, 200);
        EXPECT_EQ(perm_generic(&o, &f.s, r.mask), r.result) << r.what;
    }
}

// A grant by the mode bits must end the decision. Asking for a capability that is not needed would
// be visible in the asked list.
TEST(InodePermission, CapabilitiesAskedOnlyAfterRefusal)
{
    fake_subject f(100, {}, {CAP_DAC_OVERRIDE});
    perm_object o = object(S_IFREG | 0600, 100, 200);
    EXPECT_EQ(perm_generic(&o, &f.s, MAY_READ), 0);
    EXPECT_TRUE(f.asked.empty());
    // Subject 101 is neither owner nor group member, so mode 0600 gives it digit 0 and the
    // capability questions begin. The first is refused and the second grants, hence two entries.
    fake_subject g(101, {}, {CAP_DAC_OVERRIDE});
    EXPECT_EQ(perm_generic(&o, &g.s, MAY_READ), 0);
    // read-only: the weaker capability is asked first
    EXPECT_EQ(g.asked, (std::vector<int>{CAP_DAC_READ_SEARCH, CAP_DAC_OVERRIDE}));
}

// Named users, the owning group and named groups get their entry's permissions ANDed with the
// mask. User 101 has 7 & 4 = 4, so read passes and write (2) fails; group 300 has 2 & 4 = 0 and
// gets nothing.
TEST(InodePermission, AccessListUnderMask)
{
    // owner rwx, user 101 rwx, group r-x, group 300 -w-, mask r--, other ---
    acl_holder a({{ACL_USER_OBJ, 7, -1},
                  {ACL_USER, 7, 101},
                  {ACL_GROUP_OBJ, 5, -1},
                  {ACL_GROUP, 2, 300},
                  {ACL_MASK, 4, -1},
                  {ACL_OTHER, 0, -1}});
    struct row {
        const char *what;
        u32 fsuid;
        std::initializer_list<u32> groups;
        int mask;
        int result;
    } rows[] = {
        {"named user: read allowed under the mask", 101, {}, MAY_READ, 0},
        {"named user: write cut by the mask", 101, {}, MAY_WRITE, -EACCES},
        {"owner is decided by the mode, not the list", 100, {}, MAY_WRITE, 0},
        {"owning group reads", 102, {200}, MAY_READ, 0},
        {"owning group: exec cut by the mask", 102, {200}, MAY_EXEC, -EACCES},
        {"named group write cut by mask", 103, {300}, MAY_WRITE, -EACCES},
        {"group matched but none grants: refused, other not consulted", 103, {300}, MAY_EXEC, -EACCES},
        {"other", 104, {}, MAY_READ, -EACCES},
    };
    for (const auto &r : rows) {
        fake_subject f(r.fsuid, r.groups);
        // The owner digit 7 lets user 100 write without the list. The group digit 4 equals the
        // list's mask and, being non-zero, makes perm_generic consult the list for the others.
        perm_object o = object(S_IFREG | 0740, 100, 200);
        o.check_acl = acl_step;
        o.ctx = a.acl;
        EXPECT_EQ(perm_generic(&o, &f.s, r.mask), r.result) << r.what;
    }
}

TEST(InodePermission, AccessListGroupsAndMissingEntries)
{
    // two groups, only one grants write
    acl_holder a({{ACL_USER_OBJ, 6, -1},
                  {ACL_GROUP_OBJ, 4, -1},
                  {ACL_GROUP, 6, 400},
                  {ACL_MASK, 6, -1},
                  {ACL_OTHER, 4, -1}});
    // The owning group's 4 lacks write (2), but the search goes on to group 400, where 6 & 6
    // includes it. One granting group is enough.
    fake_subject f(105, {200, 400});
    EXPECT_EQ(perm_acl(a.acl, KUIDT_INIT(100), KGIDT_INIT(200), nullptr, &f.s, MAY_WRITE), 0);
    // Having matched group 200 without a grant, the subject is refused there and does not go on to
    // the other entry.
    fake_subject g(105, {200});
    EXPECT_EQ(perm_acl(a.acl, KUIDT_INIT(100), KGIDT_INIT(200), nullptr, &g.s, MAY_WRITE), -EACCES);

    // a list without an other entry cannot decide
    acl_holder broken({{ACL_USER_OBJ, 6, -1}, {ACL_GROUP_OBJ, 4, -1}});
    // Subject 105 is not the owner 100 and is in no group, so the search runs off the end of the
    // list. The malformed list is reported as -EIO, distinct from an ordinary -EACCES.
    fake_subject outsider(105);
    EXPECT_EQ(perm_acl(broken.acl, KUIDT_INIT(100), KGIDT_INIT(200), nullptr, &outsider.s, MAY_READ), -EIO);
}

TEST(InodePermission, AccessListConsultedOnlyWithGroupBits)
{
    int calls = 0;
    // The group digit is 0, so the list step is skipped and the other digit 4 grants the read.
    perm_object o = object(S_IFREG | 0604, 100, 200);
    // Here ctx carries a call counter instead of a list; the callback is the sole user of ctx, so
    // the test may choose its meaning.
    o.ctx = &calls;
    o.check_acl = [](const perm_object *po, const perm_subject *, int) {
        ++*(int *)po->ctx;
        return 0;
    };
    fake_subject f(101);
    EXPECT_EQ(perm_generic(&o, &f.s, MAY_READ), 0); // other allows; list never read
    EXPECT_EQ(calls, 0);
    o.mode = S_IFREG | 0644;
    // The other digit 4 would refuse a write, so the 0 can only come from the callback.
    EXPECT_EQ(perm_generic(&o, &f.s, MAY_WRITE), 0); // the list's verdict wins
    EXPECT_EQ(calls, 1);
    // other errors of the list step pass through without capability questions
    o.check_acl = [](const perm_object *, const perm_subject *, int) { return -ECHILD; };
    // The subject holds CAP_DAC_OVERRIDE on purpose: if -ECHILD were handled like a refusal, the
    // capability would turn the result into 0 and leave an entry in asked.
    fake_subject g(101, {}, {CAP_DAC_OVERRIDE});
    EXPECT_EQ(perm_generic(&o, &g.s, MAY_READ | MAY_NOT_BLOCK), -ECHILD);
    EXPECT_TRUE(g.asked.empty());
}

// The sticky rule lets a subject pass if its fsuid equals either of the two ids or if it holds
// CAP_FOWNER; stranger 300 has neither.
TEST(InodePermission, StickyAndProtectedRules)
{
    fake_subject stranger(300);
    EXPECT_TRUE(perm_sticky_forbids(KUIDT_INIT(100), KUIDT_INIT(200), &stranger.s));
    fake_subject dir_owner(100);
    EXPECT_FALSE(perm_sticky_forbids(KUIDT_INIT(100), KUIDT_INIT(200), &dir_owner.s));
    fake_subject file_owner(200);
    EXPECT_FALSE(perm_sticky_forbids(KUIDT_INIT(100), KUIDT_INIT(200), &file_owner.s));
    fake_subject fowner(300, {}, {CAP_FOWNER});
    EXPECT_FALSE(perm_sticky_forbids(KUIDT_INIT(100), KUIDT_INIT(200), &fowner.s));

    // A file is refused if it is not regular, has set-user-id, or has set-group-id together with
    // group execute. In 02755 the group digit 5 contains execute; in 02745 the digit 4 does not.
    EXPECT_TRUE(perm_safe_hardlink_mode(S_IFREG | 0644));
    EXPECT_FALSE(perm_safe_hardlink_mode(S_IFREG | 04755));
    EXPECT_FALSE(perm_safe_hardlink_mode(S_IFREG | 02755));
    EXPECT_TRUE(perm_safe_hardlink_mode(S_IFREG | 02745)); // set-group-id without group execute: locking only
    EXPECT_FALSE(perm_safe_hardlink_mode(S_IFDIR | 0755));

    const umode_t tmp = S_IFDIR | 01777;
    const kuid_t root = KUIDT_INIT(0), alice = KUIDT_INIT(1000), bob = KUIDT_INIT(1001);
    // The arguments are the protection level, the link's owner, the directory's mode and owner,
    // and the follower. Refusal needs all conditions at once, and each line after this one removes
    // a single condition.
    EXPECT_EQ(perm_protected_follow(1, alice, tmp, root, bob), -EACCES);
    EXPECT_EQ(perm_protected_follow(0, alice, tmp, root, bob), 0);
    EXPECT_EQ(perm_protected_follow(1, alice, tmp, root, alice), 0);  // follower owns the link
    EXPECT_EQ(perm_protected_follow(1, alice, tmp, alice, bob), 0);   // directory owner owns it
    EXPECT_EQ(perm_protected_follow(1, alice, S_IFDIR | 0777, root, bob), 0); // not sticky

    EXPECT_EQ(perm_protected_create(1, S_IFREG | 0644, alice, tmp, root, bob), -EACCES);
    EXPECT_EQ(perm_protected_create(0, S_IFREG | 0644, alice, tmp, root, bob), 0);
    // Mode 01770 is sticky and writable by the group but not by others. Level 1 leaves such a
    // directory alone, and level 2 extends the refusal to it.
    EXPECT_EQ(perm_protected_create(1, S_IFREG | 0644, alice, S_IFDIR | 01770, root, bob), 0);
    EXPECT_EQ(perm_protected_create(2, S_IFREG | 0644, alice, S_IFDIR | 01770, root, bob), -EACCES);
    // A file owned by the directory's owner is accepted even at the stricter level.
    EXPECT_EQ(perm_protected_create(2, S_IFREG | 0644, root, S_IFDIR | 01777, root, bob), 0);
}

// --- attribute changes --------------------------------------------------------------

struct attr_row {
    const char *what;
    u32 fsuid;
    std::initializer_list<u32> groups;
    std::initializer_list<int> caps;
    // ATTR_ bits that say which of the new values below count. Ids and modes whose bit is absent
    // are filled with 0 as placeholders.
    unsigned int valid;
    u32 new_uid, new_gid;
    umode_t mode;
    int result;
    // The mode as the rule leaves it, which differs from the input when set-group-id is stripped.
    umode_t mode_after;
};

// Giving a file the owner it already has needs no capability, and chgrp needs both ownership and
// membership of the new group, or the capability. An owner outside group 200 who asks for 02755
// succeeds but ends with 0755; when the group changes in the same call, membership of 300 is
// tested instead of 200.
TEST(InodeAttr, WhoMayChownChmodAndSetTimes)
{
    // the file is 100:200
    const attr_row rows[] = {
        {"owner chowns to self", 100, {}, {}, ATTR_UID, 100, 0, 0, 0, 0},
        {"owner cannot give away", 100, {}, {}, ATTR_UID, 101, 0, 0, -EPERM, 0},
        {"CAP_CHOWN gives away", 300, {}, {CAP_CHOWN}, ATTR_UID, 101, 0, 0, 0, 0},
        {"owner chgrp to own group", 100, {300}, {}, ATTR_GID, 0, 300, 0, 0, 0},
        {"owner chgrp to foreign group", 100, {}, {}, ATTR_GID, 0, 300, 0, -EPERM, 0},
        {"non-owner chgrp to own group", 101, {300}, {}, ATTR_GID, 0, 300, 0, -EPERM, 0},
        {"owner chmod", 100, {200}, {}, ATTR_MODE, 0, 0, S_IFREG | 02755, 0, S_IFREG | 02755},
        {"non-owner chmod", 101, {}, {}, ATTR_MODE, 0, 0, S_IFREG | 0755, -EPERM, S_IFREG | 0755},
        {"FOWNER chmod", 101, {}, {CAP_FOWNER}, ATTR_MODE, 0, 0, S_IFREG | 0700, 0, S_IFREG | 0700},
        {"owner outside the group loses set-group-id", 100, {}, {}, ATTR_MODE, 0, 0, S_IFREG | 02755, 0,
         S_IFREG | 0755},
        {"FSETID keeps set-group-id", 100, {}, {CAP_FSETID}, ATTR_MODE, 0, 0, S_IFREG | 02755, 0,
         S_IFREG | 02755},
        {"chmod+chgrp: membership of the new group counts", 100, {300}, {}, ATTR_MODE | ATTR_GID, 0, 300,
         S_IFREG | 02755, 0, S_IFREG | 02755},
        {"explicit times need ownership", 101, {}, {}, ATTR_ATIME_SET | ATTR_TIMES_SET, 0, 0, 0, -EPERM, 0},
        {"explicit times by the owner", 100, {}, {}, ATTR_MTIME_SET | ATTR_TIMES_SET, 0, 0, 0, 0, 0},
        {"touch to now needs no ownership here", 101, {}, {}, ATTR_TOUCH, 0, 0, 0, 0, 0},
    };
    for (const auto &r : rows) {
        fake_subject f(r.fsuid, r.groups, r.caps);
        // Holding the capabilities in both sets makes the expected result independent of the scope
        // in which the rule asks.
        f.caps_other_scopes = r.caps;
        perm_object o = object(S_IFREG | 0755, 100, 200);
        // The rule edits the mode through a pointer, so it gets a copy and the row stays intact
        // for the comparison.
        umode_t mode = r.mode;
        EXPECT_EQ(attr_prepare_rules(&o, &f.s, r.valid, KUIDT_INIT(r.new_uid), KGIDT_INIT(r.new_gid), &mode),
                  r.result)
            << r.what;
        EXPECT_EQ(mode, r.mode_after) << r.what;
    }
}

// The helper only reports what must go, as ATTR_KILL_ bits, and the object keeps its mode. Group
// execute decides the set-group-id cases: with it (02755) even a member of group 200 loses the
// bit, without it (02644) membership keeps it.
TEST(InodeAttr, SetIdRemovalOnWrite)
{
    struct row {
        const char *what;
        umode_t mode;
        std::initializer_list<u32> groups;
        std::initializer_list<int> caps;
        // A mask, not an error: 0 means nothing to strip, and both bits may be set together.
        int kill;
    } rows[] = {
        {"set-user-id goes", S_IFREG | 04755, {}, {}, ATTR_KILL_SUID},
        {"set-group-id with group exec goes", S_IFREG | 02755, {200}, {}, ATTR_KILL_SGID},
        {"both", S_IFREG | 06755, {}, {}, ATTR_KILL_SUID | ATTR_KILL_SGID},
        {"locking bit stays for a group member", S_IFREG | 02644, {200}, {}, 0},
        {"locking bit goes for an outsider", S_IFREG | 02644, {}, {}, ATTR_KILL_SGID},
        {"FSETID writer strips nothing", S_IFREG | 06755, {}, {CAP_FSETID}, 0},
        {"directories keep theirs", S_IFDIR | 02755, {}, {}, 0},
        {"plain file", S_IFREG | 0755, {}, {}, 0},
    };
    for (const auto &r : rows) {
        // The writer 101 is not the owner 100, so what varies between the rows is group membership
        // and capabilities.
        fake_subject f(101, r.groups, r.caps);
        f.caps_other_scopes = r.caps;
        perm_object o = object(r.mode, 100, 200);
        EXPECT_EQ(attr_should_drop_suidgid(&o, &f.s), r.kill) << r.what;
    }
}

// --- times -----------------------------------------------------------------------------------

TEST(InodeTimes, TruncateToRangeAndGranularity)
{
    // Seconds are clamped to min and max, and nanoseconds are rounded down to a multiple of gran:
    // with 1000, 123456789 becomes 123456000, and with a whole second it becomes 0.
    struct row {
        timespec64 in;
        s64 min, max;
        // In nanoseconds. The rows treat 1 to 1000000000 as usable, and 0 or anything above one
        // second as invalid.
        u32 gran;
        timespec64 out;
        bool bad;
    } rows[] = {
        {{100, 123456789}, -10, 1000, 1, {100, 123456789}, false},
        {{100, 123456789}, -10, 1000, 1000, {100, 123456000}, false},
        {{100, 123456789}, -10, 1000, 1000000000, {100, 0}, false},
        {{5000, 999}, -10, 1000, 1, {1000, 0}, false},   // beyond the latest: clamped, no nanoseconds
        {{-50, 999}, -10, 1000, 1, {-10, 0}, false},     // before the earliest
        {{-10, 999}, -10, 1000, 1, {-10, 0}, false},     // equal to the earliest: nanoseconds dropped
        {{100, 123}, -10, 1000, 0, {100, 123}, true},    // invalid granularity: only the clamp
        {{100, 123}, -10, 1000, 2000000000U, {100, 123}, true},
    };
    for (const auto &r : rows) {
        // Reset for every row, so a flag raised by an invalid granularity cannot carry over into
        // the next check.
        bool bad = false;
        timespec64 t = time_truncate_rule(r.in, r.min, r.max, r.gran, &bad);
        EXPECT_EQ(t.tv_sec, r.out.tv_sec) << r.in.tv_sec << " gran " << r.gran;
        EXPECT_EQ(t.tv_nsec, r.out.tv_nsec) << r.in.tv_sec << " gran " << r.gran;
        EXPECT_EQ(bad, r.bad);
    }
}

} // namespace
