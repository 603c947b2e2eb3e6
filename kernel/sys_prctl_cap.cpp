// The capability module's share of prctl: the keep-capabilities flag, the
// bounding set, the secure bits and the ambient set. Options it does not
// own answer -ENOSYS so that the table of prctl handles them.
#include <ovrel/capability.h>
#include <ovrel/cred.h>
#include <ovrel/errno.h>
#include <ovrel/prctl.h>
#include <ovrel/sched.h>
#include <ovrel/security.h>

// The even bits are the flags and each odd bit locks the flag just below it, which is why shifting
// the lock mask right by one lines the locks up with their flags.
#define SECURE_ALL_BITS 0x55U
#define SECURE_ALL_LOCKS 0xaaU
#define PR_CAP_AMBIENT_IS_SET 1
#define PR_CAP_AMBIENT_RAISE 2
#define PR_CAP_AMBIENT_LOWER 3
#define PR_CAP_AMBIENT_CLEAR_ALL 4

// Commits the changed copy of the caller's credentials.
template <typename F> static int change_creds(F edit)
{
    // The edit works on a private copy that takes effect only at commit. An edit has no way to
    // fail or back out, so callers finish every check before coming here.
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    edit(n);
    return commit_creds(n);
}

static bool setpcap_allowed(const cred *old)
{
    // cap_capable answers 0 when the capability is held, hence the comparison.
    return cap_capable(old, old->user_ns, CAP_SETPCAP, CAP_OPT_NONE) == 0;
}

// Clearing is handled before the capability number is validated, because that operation takes no
// number and insists on zero in its place.
static int cap_prctl_ambient(unsigned long op, unsigned long cap, unsigned long arg4, unsigned long arg5)
{
    const cred *old = current_cred();
    if (op == PR_CAP_AMBIENT_CLEAR_ALL) {
        if (cap | arg4 | arg5)
            return -EINVAL;
        return change_creds([](cred *n) { n->cap_ambient = cap_from_u64(0); });
    }
    // The bitwise or folds the three tests into one: an invalid number or any nonzero spare
    // argument rejects the request.
    if (((!cap_valid((long)cap)) | arg4 | arg5))
        return -EINVAL;
    int c = (int)cap;
    switch (op) {
    case PR_CAP_AMBIENT_IS_SET:
        return cap_raised(old->cap_ambient, c) ? 1 : 0;
    case PR_CAP_AMBIENT_RAISE:
        // A capability can become ambient only while it is both permitted and inheritable, and the
        // secure bit can forbid raising altogether. Lowering has no such conditions, since it only
        // takes something away.
        if (!cap_raised(old->cap_permitted, c) || !cap_raised(old->cap_inheritable, c) ||
            issecure(old, SECURE_NO_CAP_AMBIENT_RAISE))
            return -EPERM;
        return change_creds([c](cred *n) { cap_raise(n->cap_ambient, c); });
    case PR_CAP_AMBIENT_LOWER:
        return change_creds([c](cred *n) { cap_lower(n->cap_ambient, c); });
    default:
        return -EINVAL;
    }
}

int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    const cred *old = current_cred();
    switch (option) {
    case PR_CAPBSET_READ:
        if (!cap_valid((long)arg2))
            return -EINVAL;
        return cap_raised(old->cap_bset, (int)arg2) ? 1 : 0;
    case PR_CAPBSET_DROP:
        // Privilege is tested before the number, so an unprivileged caller gets -EPERM even for an
        // invalid capability.
        if (!setpcap_allowed(old))
            return -EPERM;
        if (!cap_valid((long)arg2))
            return -EINVAL;
        // No option in this switch puts a capability back into the bounding set.
        return change_creds([arg2](cred *n) { cap_lower(n->cap_bset, (int)arg2); });
    case PR_GET_SECUREBITS:
        return (int)old->securebits;
    case PR_SET_SECUREBITS: {
        // Example with cur 0x03, a flag and its lock both set: arg2 0x02 fails the first test
        // because the locked flag would change, and arg2 0x01 fails the second because the lock
        // would be cleared. Privilege comes last, so it is asked only for an otherwise acceptable
        // value.
        unsigned int cur = old->securebits;
        // a locked bit may not change, a set lock may not be cleared, and
        // only the eight defined bits exist
        if ((((cur & SECURE_ALL_LOCKS) >> 1) & (cur ^ arg2)) || (cur & SECURE_ALL_LOCKS & ~arg2) ||
            (arg2 & ~(unsigned long)(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) || !setpcap_allowed(old))
            return -EPERM;
        return change_creds([arg2](cred *n) { n->securebits = (unsigned int)arg2; });
    }
    case PR_GET_KEEPCAPS:
        return issecure(old, SECURE_KEEP_CAPS) ? 1 : 0;
    case PR_SET_KEEPCAPS:
        if (arg2 > 1)
            return -EINVAL;
        // Keep-caps lives in the same securebits word that PR_SET_SECUREBITS writes, so its lock
        // has to be honoured here as well. Unlike that option, this one needs no CAP_SETPCAP.
        if (issecure(old, SECURE_KEEP_CAPS_LOCKED))
            return -EPERM;
        return change_creds([arg2](cred *n) {
            if (arg2)
                n->securebits |= issecure_mask(SECURE_KEEP_CAPS);
            else
                n->securebits &= ~issecure_mask(SECURE_KEEP_CAPS);
        });
    case PR_CAP_AMBIENT:
        return cap_prctl_ambient(arg2, arg3, arg4, arg5);
    default:
        return -ENOSYS;
    }
}
