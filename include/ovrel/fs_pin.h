#pragma once
// File-system pins: objects registered on a mount and its super block that
// must be told to let go (killed) before the mount is destroyed or the super
// block is remounted read-only.
#include <ovrel/list.h>
#include <ovrel/wait.h>

struct vfsmount;

struct fs_pin {
    wait_queue_head wait; // its lock also guards done
    int done;             // 0 live, -1 being killed, 1 removed
    hlist_node s_list;    // in the super block's s_pins
    hlist_node m_list;    // in the mount's mnt_pins
    void (*kill)(fs_pin *pin); // ends with pin_remove
};

static inline void init_fs_pin(fs_pin *p, void (*kill)(fs_pin *))
{
    init_waitqueue_head(&p->wait);
    p->done = 0;
    INIT_HLIST_NODE(&p->s_list);
    INIT_HLIST_NODE(&p->m_list);
    p->kill = kill;
}

void pin_insert(fs_pin *pin, vfsmount *m);
// Called by the pin's owner when it lets go: unlinks it and wakes killers.
void pin_remove(fs_pin *pin);
// Entered inside an RCU read section that keeps pin alive; ends it.
void pin_kill(fs_pin *pin);

struct mount;
void mnt_pin_kill(mount *m);
// Kills every pin of a super block's s_pins.
void group_pin_kill(hlist_head *p);
