// Attribute changes: who may change owner, group, mode, size and times
// (setattr_prepare, may_setattr), copying an accepted change into the inode,
// set-id removal on write, and notify_change, the one entry every
// chmod/chown/truncate/utimes and write-time privilege removal goes through.
#include "inode_internal.h"
#include "inode_rules.h"
#include <ovrel/bug.h>
#include <ovrel/cred.h>
#include <ovrel/libfs.h>
#include <ovrel/resource.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/security.h>
#include <ovrel/signal.h>

// Carries a requested inode change, described by an iattr record whose ia_valid bits say which
// fields count, from the first checks to the stored values. notify_change vets and completes the
// record, then hands it to the file system's own setattr or to simple_setattr. setattr_prepare
// judges a record and setattr_copy stores one without being able to refuse it, so the check has to
// come first. The permission decisions are made by the attr_ rule functions, on the subject and
// object that attr_parties fills in.
static void attr_parties(perm_subject *s, inode_subject_ctx *ctx, perm_object *o, user_namespace *mnt_userns,
                         const inode *inode)
{
    perm_subject_current(s, ctx, mnt_userns, inode);
    perm_object_of(o, mnt_userns, inode);
}

int setattr_should_drop_sgid(user_namespace *mnt_userns, const inode *inode)
{
    perm_subject s;
    inode_subject_ctx ctx;
    perm_object o;
    attr_parties(&s, &ctx, &o, mnt_userns, inode);
    return attr_should_drop_sgid(&o, &s);
}

int setattr_should_drop_suidgid(user_namespace *mnt_userns, inode *inode)
{
    perm_subject s;
    inode_subject_ctx ctx;
    perm_object o;
    attr_parties(&s, &ctx, &o, mnt_userns, inode);
    return attr_should_drop_suidgid(&o, &s);
}

int inode_newsize_ok(const inode *inode, loff_t offset)
{
    // Rejecting negative sizes first also keeps the cast to unsigned long below from turning one
    // into a huge value.
    if (offset < 0)
        return -EINVAL;
    // The limits bind only growth. With a limit of 8192, growing to 8192 passes and 8193 gets
    // SIGXFSZ and -EFBIG, while a file already larger may still shrink or keep its size.
    if (inode->i_size < offset) {
        unsigned long limit = rlimit(RLIMIT_FSIZE);
        if (limit != RLIM_INFINITY && (unsigned long)offset > limit) {
            send_sig(SIGXFSZ, current, 0);
            return -EFBIG;
        }
        if (offset > inode->i_sb->s_maxbytes)
            return -EFBIG;
    } else {
        // a swap file's blocks must not move under the swapper
        if (IS_SWAPFILE(inode))
            return -ETXTBSY;
    }
    return 0;
}

int setattr_prepare(user_namespace *mnt_userns, dentry *dentry, iattr *attr)
{
    inode *inode = d_inode(dentry);
    unsigned int ia_valid = attr->ia_valid;

    // size checks hold even for forced changes
    if (ia_valid & ATTR_SIZE) {
        int error = inode_newsize_ok(inode, attr->ia_size);
        if (error)
            return error;
    }

    // ATTR_FORCE skips only these rules. The mode is passed by address, so the rules can adjust it
    // in the caller's record.
    if (!(ia_valid & ATTR_FORCE)) {
        perm_subject s;
        inode_subject_ctx ctx;
        perm_object o;
        attr_parties(&s, &ctx, &o, mnt_userns, inode);
        int error = attr_prepare_rules(&o, &s, ia_valid, attr->ia_uid, attr->ia_gid, &attr->ia_mode);
        if (error)
            return error;
    }

    // Comes last because it acts instead of asking: a change refused above must not already have
    // cost the file its privileges.
    if (ia_valid & ATTR_KILL_PRIV) {
        int error = security_inode_killpriv(mnt_userns, dentry);
        if (error)
            return error;
    }
    return 0;
}

void setattr_copy(user_namespace *mnt_userns, inode *inode, const iattr *attr)
{
    unsigned int ia_valid = attr->ia_valid;
    user_namespace *fs_userns = inode->i_sb->s_user_ns;

    // IDs arrive as seen through the mount and are stored as the file system's namespace sees
    // them.
    if (ia_valid & ATTR_UID)
        inode->i_uid = mapped_kuid_user(mnt_userns, fs_userns, attr->ia_uid);
    if (ia_valid & ATTR_GID)
        inode->i_gid = mapped_kgid_user(mnt_userns, fs_userns, attr->ia_gid);
    if (ia_valid & ATTR_ATIME)
        inode->i_atime = attr->ia_atime;
    if (ia_valid & ATTR_MTIME)
        inode->i_mtime = attr->ia_mtime;
    if (ia_valid & ATTR_CTIME)
        inode_set_ctime_to_ts(inode, attr->ia_ctime);
    // Must follow the group assignment, since the test reads the inode's group and has to judge
    // the new one. If it fails, a requested 02755 is stored as 0755.
    if (ia_valid & ATTR_MODE) {
        umode_t mode = attr->ia_mode;
        if (!in_group_or_capable(mnt_userns, inode, i_gid_into_mnt(mnt_userns, inode)))
            mode &= ~S_ISGID;
        inode->i_mode = mode;
    }
}

// Append-only inodes refuse mode, owner, group and explicit times but may still be touched;
// immutable ones refuse both.
int may_setattr(user_namespace *mnt_userns, inode *inode, unsigned int ia_valid)
{
    if (ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET)) {
        if (IS_IMMUTABLE(inode) || IS_APPEND(inode))
            return -EPERM;
    }
    // "touch": now as the time needs write access, or ownership
    if (ia_valid & ATTR_TOUCH) {
        if (IS_IMMUTABLE(inode))
            return -EPERM;
        if (!inode_owner_or_capable(mnt_userns, inode)) {
            int error = inode_permission(mnt_userns, inode, MAY_WRITE);
            if (error)
                return error;
        }
    }
    return 0;
}

// The caller holds the inode lock. The record is edited in place, so its flags, mode and times may
// differ afterwards, even on failure.
int notify_change(user_namespace *mnt_userns, dentry *dentry, iattr *attr, inode **delegated_inode)
{
    inode *inode = dentry->d_inode;
    umode_t mode = inode->i_mode;
    unsigned int ia_valid = attr->ia_valid;
    int error;

    WARN_ON_ONCE(!inode_is_locked(inode));

    error = may_setattr(mnt_userns, inode, ia_valid);
    if (error)
        return error;

    if (ia_valid & ATTR_MODE) {
        if (S_ISLNK(inode->i_mode))
            return -EOPNOTSUPP;
        // S_NOSEC lets writes skip the search for privileges to remove, so it must go before the
        // file can gain a set-id bit.
        if (is_sxid(attr->ia_mode))
            inode_set_flags(inode, 0, S_NOSEC);
    }

    // One clock reading serves all three times, so they agree exactly. They are filled in even
    // when not requested; setattr_copy takes only those whose bit is set.
    timespec64 now = current_time(inode);
    attr->ia_ctime = now;
    if (!(ia_valid & ATTR_ATIME_SET))
        attr->ia_atime = now;
    else
        attr->ia_atime = timestamp_truncate(attr->ia_atime, inode);
    if (!(ia_valid & ATTR_MTIME_SET))
        attr->ia_mtime = now;
    else
        attr->ia_mtime = timestamp_truncate(attr->ia_mtime, inode);

    if (ia_valid & ATTR_KILL_PRIV) {
        error = security_inode_need_killpriv(dentry);
        if (error < 0)
            return error;
        // Zero means there is nothing to remove, so the bit is dropped and setattr_prepare will
        // not call the removal hook. The local copy and the record must stay equal.
        if (error == 0)
            ia_valid = attr->ia_valid &= ~ATTR_KILL_PRIV;
    }

    // a record asking both for a mode and for set-id removal is a caller bug
    BUG_ON((ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)) && (ia_valid & ATTR_MODE));

    // Set-id removal becomes an ordinary mode change. With both kill bits, 0106755 becomes 0102755
    // here and 0100755 in the next step.
    if ((ia_valid & ATTR_KILL_SUID) && (mode & S_ISUID)) {
        ia_valid = attr->ia_valid |= ATTR_MODE;
        attr->ia_mode = (inode->i_mode & ~S_ISUID);
    }
    if ((ia_valid & ATTR_KILL_SGID) && (mode & S_ISGID)) {
        // If the step above already built a mode, reloading i_mode would bring the set-user-ID bit
        // back.
        if (!(ia_valid & ATTR_MODE)) {
            ia_valid = attr->ia_valid |= ATTR_MODE;
            attr->ia_mode = inode->i_mode;
        }
        attr->ia_mode &= ~S_ISGID;
    }
    // Only kill bits are left and neither found a bit to clear, as with 0100644, so the file
    // system is not called.
    if (!(attr->ia_valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID)))
        return 0;

    user_namespace *fs_userns = inode->i_sb->s_user_ns;
    // A new owner must be expressible in the file system's namespace. Without a new one, the
    // present owner must be visible through the mount, or even an unrelated change fails. The
    // group follows the same rule.
    if (ia_valid & ATTR_UID) {
        kuid_t fs_uid = mapped_kuid_user(mnt_userns, fs_userns, attr->ia_uid);
        if (!uid_valid(fs_uid) || !kuid_has_mapping(fs_userns, fs_uid))
            return -EOVERFLOW;
    } else if (!uid_valid(i_uid_into_mnt(mnt_userns, inode))) {
        return -EOVERFLOW;
    }
    if (ia_valid & ATTR_GID) {
        kgid_t fs_gid = mapped_kgid_user(mnt_userns, fs_userns, attr->ia_gid);
        if (!gid_valid(fs_gid) || !kgid_has_mapping(fs_userns, fs_gid))
            return -EOVERFLOW;
    } else if (!gid_valid(i_gid_into_mnt(mnt_userns, inode))) {
        return -EOVERFLOW;
    }

    // Asked only now, so that the hook sees the final mode and times.
    error = security_inode_setattr(mnt_userns, dentry, attr);
    if (error)
        return error;

    // FIXME: leases and delegations come with file locks; with none there is
    // nothing to break, so delegated_inode is never set.
    (void)delegated_inode;

    if (inode->i_op->setattr)
        error = inode->i_op->setattr(mnt_userns, dentry, attr);
    else
        error = simple_setattr(mnt_userns, dentry, attr);
    if (error)
        return error;

    // FIXME: change notification and integrity measurement are told here once they exist.
    return 0;
}
