// Host tests of the POSIX ACL value form and the ACL reductions: byte-exact
// decoding and encoding, refused versions, sizes, tags and ids, entry-order
// validation, mode equivalence, the creation mask and chmod.
#include "../../../fs/acl_xattr.h"
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/fs_masks.h>
#include <ovrel/slab.h>
#include <host/support.h>
#include <array>
#include <initializer_list>
#include <vector>

namespace {

using bytes = std::vector<u8>;

// Appends the low byte first, so 0x0102 goes in as 02 01 whatever the byte order of the host.
// Values built this way can be compared byte for byte with what the encoder writes.
void put16(bytes &b, u16 v)
{
    b.push_back(v & 0xff);
    b.push_back(v >> 8);
}
void put32(bytes &b, u32 v)
{
    for (int i = 0; i < 4; i++)
        b.push_back((v >> (8 * i)) & 0xff);
}
// Lays out the version word and then 8 bytes per entry: 16-bit tag, 16-bit permissions, 32-bit id.
// Three entries give 4 + 3 * 8 = 28 bytes. Nothing is checked here, so the tests can also build
// values that must be refused.
bytes value(u32 version, std::initializer_list<std::array<u32, 3>> entries)
{
    bytes b;
    put32(b, version);
    for (auto &e : entries) {
        put16(b, (u16)e[0]);
        put16(b, (u16)e[1]);
        put32(b, e[2]);
    }
    return b;
}

constexpr u32 UNDEF = 0xFFFFFFFF;

// Owns the list and drops it at the end of the scope, also when a fatal assertion leaves the test
// early. Null and error pointers own nothing and are skipped, so a decode result can go in before
// it is checked. Copying an acl_ptr would release the same list twice.
struct acl_ptr {
    posix_acl *p;
    explicit acl_ptr(posix_acl *a) : p(a) {}
    ~acl_ptr()
    {
        if (!IS_ERR_OR_NULL(p))
            posix_acl_release(p);
    }
};

TEST(AclXattr, DecodesAndEncodesByteExact)
{
    bytes v = value(2, {{ACL_USER_OBJ, 7, UNDEF},
                        {ACL_USER, 6, 1000},
                        {ACL_GROUP_OBJ, 5, UNDEF},
                        {ACL_GROUP, 4, 2000},
                        {ACL_MASK, 6, UNDEF},
                        {ACL_OTHER, 0, UNDEF}});
    ASSERT_EQ(v.size(), 4u + 6 * 8);
    acl_ptr a(acl_xattr_decode(v.data(), v.size(), nullptr));
    ASSERT_FALSE(IS_ERR_OR_NULL(a.p));
    ASSERT_EQ(a.p->a_count, 6u);
    EXPECT_EQ(a.p->a_entries[1].e_tag, ACL_USER);
    EXPECT_EQ(a.p->a_entries[1].e_perm, 6);
    // With a null id mapping the ids 1000 and 2000 come through unchanged. The tag decides which
    // member holds the id: e_uid for a named user, e_gid for a named group.
    EXPECT_EQ(__kuid_val(a.p->a_entries[1].e_uid), 1000u);
    EXPECT_EQ(__kgid_val(a.p->a_entries[3].e_gid), 2000u);
    EXPECT_EQ(acl_valid_with(a.p, nullptr, nullptr, nullptr), 0);

    // size query, exact re-encoding, and a buffer one byte short
    EXPECT_EQ(acl_xattr_encode(a.p, nullptr, 0, nullptr), (int)v.size());
    bytes out(v.size());
    EXPECT_EQ(acl_xattr_encode(a.p, out.data(), out.size(), nullptr), (int)v.size());
    EXPECT_EQ(out, v);
    EXPECT_EQ(acl_xattr_encode(a.p, out.data(), 3, nullptr), -ERANGE);
}

TEST(AclXattr, RefusesMalformedValues)
{
    // Null stands for "no ACL" and is not an error, so a caller has to tell three outcomes apart:
    // null, an error pointer and a list.
    EXPECT_EQ(acl_xattr_decode(nullptr, 0, nullptr), nullptr);
    bytes empty = value(2, {});
    EXPECT_EQ(acl_xattr_decode(empty.data(), empty.size(), nullptr), nullptr); // no entries: no ACL

    // Eight bytes are the version word and half an entry. What follows the version has to be a
    // whole number of 8-byte entries.
    bytes eight = value(2, {});
    put32(eight, 0);
    EXPECT_EQ(PTR_ERR(acl_xattr_decode(eight.data(), eight.size(), nullptr)), -EINVAL);
    // Only the version differs from an acceptable value here, and it has an error of its own, so a
    // caller can tell an unsupported version from a damaged value.
    bytes v1 = value(1, {{ACL_USER_OBJ, 7, UNDEF}});
    EXPECT_EQ(PTR_ERR(acl_xattr_decode(v1.data(), v1.size(), nullptr)), -EOPNOTSUPP);
    bytes short_hdr = {2, 0, 0};
    EXPECT_EQ(PTR_ERR(acl_xattr_decode(short_hdr.data(), short_hdr.size(), nullptr)), -EINVAL);
    bytes bad_tag = value(2, {{ACL_USER_OBJ, 7, UNDEF}, {0x40, 7, UNDEF}});
    EXPECT_EQ(PTR_ERR(acl_xattr_decode(bad_tag.data(), bad_tag.size(), nullptr)), -EINVAL);

    // an id the namespace cannot map
    acl_xattr_ids ids = {};
    // Id 5 is the one id that fails to map; the others pass unchanged. The remaining members stay
    // zero, which suffices because the list below names no group.
    ids.to_kuid = [](const acl_xattr_ids *, u32 id) { return id == 5 ? INVALID_UID : KUIDT_INIT(id); };
    bytes unmapped = value(2, {{ACL_USER_OBJ, 7, UNDEF}, {ACL_USER, 7, 5}});
    EXPECT_EQ(PTR_ERR(acl_xattr_decode(unmapped.data(), unmapped.size(), &ids)), -EINVAL);
}

TEST(AclXattr, ValidationOfEntryOrder)
{
    struct row {
        const char *what;
        std::initializer_list<std::array<u32, 3>> entries;
        int result;
    } rows[] = {
        {"minimal", {{ACL_USER_OBJ, 7, UNDEF}, {ACL_GROUP_OBJ, 5, UNDEF}, {ACL_OTHER, 4, UNDEF}}, 0},
        {"named user with mask",
         {{ACL_USER_OBJ, 7, UNDEF}, {ACL_USER, 7, 9}, {ACL_GROUP_OBJ, 5, UNDEF}, {ACL_MASK, 7, UNDEF},
          {ACL_OTHER, 4, UNDEF}},
         0},
        {"named user without mask",
         {{ACL_USER_OBJ, 7, UNDEF}, {ACL_USER, 7, 9}, {ACL_GROUP_OBJ, 5, UNDEF}, {ACL_OTHER, 4, UNDEF}},
         -EINVAL},
        {"group before owner", {{ACL_GROUP_OBJ, 5, UNDEF}, {ACL_USER_OBJ, 7, UNDEF}, {ACL_OTHER, 4, UNDEF}}, -EINVAL},
        {"entry after other",
         {{ACL_USER_OBJ, 7, UNDEF}, {ACL_GROUP_OBJ, 5, UNDEF}, {ACL_OTHER, 4, UNDEF}, {ACL_MASK, 4, UNDEF}},
         -EINVAL},
        {"permission bits beyond rwx", {{ACL_USER_OBJ, 8, UNDEF}, {ACL_GROUP_OBJ, 5, UNDEF}, {ACL_OTHER, 4, UNDEF}},
         -EINVAL},
        {"no other", {{ACL_USER_OBJ, 7, UNDEF}, {ACL_GROUP_OBJ, 5, UNDEF}}, -EINVAL},
    };
    // Each row has to decode, even the bad ones: decoding checks the form, while order, required
    // entries and permission bits are left to acl_valid_with. A permission of 8, for example,
    // decodes and is then refused.
    for (const auto &r : rows) {
        bytes v = value(2, r.entries);
        acl_ptr a(acl_xattr_decode(v.data(), v.size(), nullptr));
        ASSERT_FALSE(IS_ERR_OR_NULL(a.p)) << r.what;
        EXPECT_EQ(acl_valid_with(a.p, nullptr, nullptr, nullptr), r.result) << r.what;
    }
    // Decoding a value without entries gives null, so a list with a count of 0 has to be allocated
    // directly to reach the validation.
    posix_acl *none = posix_acl_alloc(0, GFP_KERNEL);
    EXPECT_EQ(acl_valid_with(none, nullptr, nullptr, nullptr), -EINVAL); // an empty ACL
    posix_acl_release(none);
}

TEST(AclXattr, ModeEquivalenceCreationAndChmod)
{
    bytes v = value(2, {{ACL_USER_OBJ, 7, UNDEF}, {ACL_GROUP_OBJ, 5, UNDEF}, {ACL_OTHER, 0, UNDEF}});
    acl_ptr a(acl_xattr_decode(v.data(), v.size(), nullptr));
    // The old permission bits 0644 are replaced by 7, 5 and 0 from the list, while the file type
    // stays. A result of 0 says that the mode expresses the whole list.
    umode_t mode = S_IFREG | 0644;
    EXPECT_EQ(posix_acl_equiv_mode(a.p, &mode), 0);
    EXPECT_EQ(mode, S_IFREG | 0750);

    bytes vm = value(2, {{ACL_USER_OBJ, 7, UNDEF}, {ACL_GROUP_OBJ, 5, UNDEF}, {ACL_MASK, 6, UNDEF},
                         {ACL_OTHER, 0, UNDEF}});
    acl_ptr m(acl_xattr_decode(vm.data(), vm.size(), nullptr));
    mode = S_IFREG | 0644;
    // A mask makes the result 1, since the mode alone can't express the list. The group bits then
    // come from the mask, 6, and not from the owning group's 5, which gives 0760.
    EXPECT_EQ(posix_acl_equiv_mode(m.p, &mode), 1);
    EXPECT_EQ(mode, S_IFREG | 0760);

    // a default list that says nothing beyond the mode: 0666 becomes 0644, no access list
    bytes d = value(2, {{ACL_USER_OBJ, 7, UNDEF}, {ACL_GROUP_OBJ, 5, UNDEF}, {ACL_OTHER, 5, UNDEF}});
    // A plain pointer is used instead of acl_ptr because the creation call takes its address and
    // may put another list there. Whatever it holds afterwards is what must be released.
    posix_acl *def = acl_xattr_decode(d.data(), d.size(), nullptr);
    mode = S_IFREG | 0666;
    // Each class of the requested mode is ANDed with its entry: 6 & 7 = 6, 6 & 5 = 4, 6 & 5 = 4.
    EXPECT_EQ(__posix_acl_create(&def, GFP_KERNEL, &mode), 0);
    EXPECT_EQ(mode, S_IFREG | 0644);
    posix_acl_release(def);

    // with a named user the new file keeps an access list and its group bits follow the mask
    bytes dn = value(2, {{ACL_USER_OBJ, 7, UNDEF}, {ACL_USER, 7, 9}, {ACL_GROUP_OBJ, 5, UNDEF},
                         {ACL_MASK, 5, UNDEF}, {ACL_OTHER, 5, UNDEF}});
    posix_acl *defn = acl_xattr_decode(dn.data(), dn.size(), nullptr);
    mode = S_IFREG | 0666;
    EXPECT_EQ(__posix_acl_create(&defn, GFP_KERNEL, &mode), 1);
    EXPECT_EQ(mode, S_IFREG | 0644);
    ASSERT_NE(defn, nullptr);
    EXPECT_EQ(defn->a_entries[0].e_perm, 6);  // owner cut to the mode
    EXPECT_EQ(defn->a_entries[3].e_perm, 4);  // mask cut to the mode's group bits

    // chmod rewrites owner, mask (not the owning group) and other
    EXPECT_EQ(__posix_acl_chmod(&defn, GFP_KERNEL, S_IFREG | 0751), 0);
    EXPECT_EQ(defn->a_entries[0].e_perm, 7);
    EXPECT_EQ(defn->a_entries[2].e_perm, 5);
    EXPECT_EQ(defn->a_entries[3].e_perm, 5);
    EXPECT_EQ(defn->a_entries[4].e_perm, 1);
    posix_acl_release(defn);

    // a list without group or mask entry cannot be reduced
    posix_acl *broken = posix_acl_alloc(2, GFP_KERNEL);
    broken->a_entries[0] = {ACL_USER_OBJ, 7, {}};
    broken->a_entries[1] = {ACL_OTHER, 7, {}};
    EXPECT_EQ(__posix_acl_chmod(&broken, GFP_KERNEL, 0644), -EIO);
    // The failed call has consumed the list and cleared the pointer, so there is nothing left to
    // release here.
    EXPECT_EQ(broken, nullptr);
}

TEST(AclXattr, RewritesNamedIdsInPlace)
{
    bytes v = value(2, {{ACL_USER_OBJ, 7, UNDEF}, {ACL_USER, 7, 10}, {ACL_GROUP, 5, 20}, {ACL_OTHER, 0, UNDEF}});
    // Adding 1000 makes a wrongly touched entry visible: the undefined id 0xFFFFFFFF would wrap
    // round to 999. Only 10 and 20 may change, to 1010 and 1020.
    auto plus = [](const void *, u32 id) { return id + 1000; };
    acl_xattr_rewrite(v.data(), v.size(), plus, plus, nullptr);
    bytes want = value(2, {{ACL_USER_OBJ, 7, UNDEF}, {ACL_USER, 7, 1010}, {ACL_GROUP, 5, 1020}, {ACL_OTHER, 0, UNDEF}});
    EXPECT_EQ(v, want);
    bytes v1 = value(1, {{ACL_USER, 7, 10}});
    bytes keep = v1;
    acl_xattr_rewrite(v1.data(), v1.size(), plus, plus, nullptr);
    EXPECT_EQ(v1, keep); // another version is left alone
}

} // namespace
