#pragma once
// Klists: locked lists whose nodes are reference-counted, so that a node can
// be removed while iterators still stand on it. get/put pin the object that
// embeds a node while the node is on the list.
#include <ovrel/types.h>
#include <ovrel/list.h>
#include <ovrel/kref.h>
#include <ovrel/spinlock.h>

struct klist_node;

struct klist {
    spinlock k_lock;
    list_head k_list;
    void (*get)(klist_node *node);
    void (*put)(klist_node *node);
} __aligned(sizeof(void *)); // bit 0 of a node's owner word is free for the dead mark

#define KLIST_INIT(_name, _get, _put) \
    { .k_lock = __SPIN_LOCK_UNLOCKED(_name.k_lock), .k_list = LIST_HEAD_INIT(_name.k_list), \
      .get = _get, .put = _put }
#define DEFINE_KLIST(_name, _get, _put) klist _name = KLIST_INIT(_name, _get, _put)

struct klist_node {
    void *n_klist; // the owning klist; bit 0 set: dead
    list_head n_node;
    struct kref n_ref;
};

void klist_init(klist *k, void (*get)(klist_node *), void (*put)(klist_node *));
void klist_add_tail(klist_node *n, klist *k);
void klist_add_head(klist_node *n, klist *k);
void klist_add_behind(klist_node *n, klist_node *pos);
void klist_add_before(klist_node *n, klist_node *pos);
// Marks the node dead and drops the list's reference.
void klist_del(klist_node *n);
// As klist_del, then waits until the node has really left the list.
void klist_remove(klist_node *n);
int klist_node_attached(klist_node *n);

struct klist_iter {
    klist *i_klist;
    klist_node *i_cur;
};
void klist_iter_init(klist *k, klist_iter *i);
void klist_iter_init_node(klist *k, klist_iter *i, klist_node *n);
void klist_iter_exit(klist_iter *i);
klist_node *klist_prev(klist_iter *i);
klist_node *klist_next(klist_iter *i);
