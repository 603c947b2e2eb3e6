#pragma once
// The operation table of one kind of namespace, as the namespace files and
// setns use it.
#include <ovrel/types.h>

struct ns_common;
struct nsset;
struct task_struct;
struct user_namespace;

struct proc_ns_operations {
    const char *name;
    const char *real_ns_name; // the name the link shows, when not `name`
    int type;                 // the kind's clone flag
    ns_common *(*get)(task_struct *task);
    void (*put)(ns_common *ns);
    int (*install)(nsset *nsset, ns_common *ns);
    user_namespace *(*owner)(ns_common *ns);
    ns_common *(*get_parent)(ns_common *ns);
};
