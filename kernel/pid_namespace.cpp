// PID namespaces: nested numbering levels, each with its own init that
// adopts the orphans of the namespace and whose end ends the namespace.
#include <ovrel/pid_namespace.h>

bool pidns_is_ancestor(pid_namespace *ns, pid_namespace *ancestor)
{
    if (!ns || !ancestor || ns->level < ancestor->level)
        return false;
    while (ns->level > ancestor->level)
        ns = ns->parent;
    return ns == ancestor;
}
