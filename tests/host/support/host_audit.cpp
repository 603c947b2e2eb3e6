// Host service: a minimal audit context for the current system call, off by
// default. When on, names handed to it are remembered (with a reference) and
// a second copy of the same user pointer is answered from them.
#include <ovrel/filename.h>
#include <ovrel/security.h>
#include <host/audit.h>
#include <vector>

namespace {
bool audit_on;
std::vector<filename *> audit_names_seen;
} // namespace

bool audit_dummy_context(void) { return !audit_on; }

filename *__audit_reusename(const __user char *uptr)
{
    for (filename *n : audit_names_seen)
        if (n->uptr == uptr) {
            atomic_inc(&n->refcnt);
            return n;
        }
    return nullptr;
}

void __audit_getname(filename *name)
{
    atomic_inc(&name->refcnt);
    audit_names_seen.push_back(name);
}

void host_audit_set(bool on) { audit_on = on; }

void host_audit_end_syscall()
{
    for (filename *n : audit_names_seen)
        putname(n);
    audit_names_seen.clear();
}
