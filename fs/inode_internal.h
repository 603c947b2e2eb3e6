#pragma once
// Shared between the inode cache, inode lifetime and bad-inode files.
#include <ovrel/fs.h>
#include <ovrel/wait_bit.h>

// Serialises every insertion into and removal from the inode hash and every
// lookup there that takes a reference.
extern spinlock inode_hash_lock;

// Per-CPU counts of allocated and of unused inodes (sums clamped to 0).
void inode_stat_alloc_inc(void);
void inode_stat_alloc_dec(void);
void inode_stat_unused_inc(void);
void inode_stat_unused_dec(void);

// Allocates and initialises an inode for sb (state untouched); null on failure.
inode *alloc_inode(super_block *sb);
// Tears an inode down and frees it after a grace period.
void destroy_inode(inode *inode);
// Takes the inode off its super block's LRU; decrements the unused count when it was there.
void inode_lru_list_del(inode *inode);

// A waiter on one bit of inode->i_state, woken by wake_up_bit(&i_state, bit).
void inode_bit_waiter_init(wait_bit_queue_entry *w, inode *inode, int bit);
static inline wait_queue_head *inode_bit_waitqueue(inode *inode, int bit)
{
    return bit_waitqueue(&inode->i_state, bit);
}
// Sleeps until I_NEW is clear.
void wait_on_inode(inode *inode);
static inline void inode_wake_up_bit(inode *inode, int bit) { wake_up_bit(&inode->i_state, bit); }

// The current task as the subject of a decision about one inode reached
// through a mount (see inode_rules.h); ctx must outlive the subject.
struct perm_subject;
struct perm_object;
struct inode_subject_ctx {
    user_namespace *mnt_userns;
    const inode *inode;
};
void perm_subject_current(perm_subject *s, inode_subject_ctx *ctx, user_namespace *mnt_userns, const inode *inode);
// The inode's mode and ids as the mount shows them, without an ACL step.
void perm_object_of(perm_object *o, user_namespace *mnt_userns, const inode *inode);
