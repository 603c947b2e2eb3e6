// User-mode helpers in the image: refused requests and the disable depth.
#include <ovrel/errno.h>
#include <ovrel/ktest.h>
#include <ovrel/umh.h>

// Counts cleanup callbacks to show that call_usermodehelper_exec disposes of a request whether it
// refuses it or succeeds. Each request is set up, executed once and not touched again, and the
// expected count rises by one. A separate test narrows a capability set and checks that it cannot
// be widened.
static int umh_ktest_cleanups;
static void umh_ktest_cleanup(subprocess_info *info) { umh_ktest_cleanups++; }

KTEST(umh_refused_requests_are_freed)
{
    umh_ktest_cleanups = 0;
    subprocess_info *info =
        call_usermodehelper_setup(nullptr, nullptr, nullptr, GFP_KERNEL, nullptr, umh_ktest_cleanup, nullptr);
    KASSERT(info);
    KEXPECT(call_usermodehelper_exec(info, UMH_WAIT_EXEC) == -EINVAL);
    KEXPECT(umh_ktest_cleanups == 1);

    // while helpers are disabled nothing runs
    KEXPECT(__usermodehelper_disable(UMH_DISABLED) == 0);
    static char *argv[] = {(char *)"/sbin/nothing", nullptr};
    info = call_usermodehelper_setup("/sbin/nothing", argv, nullptr, GFP_KERNEL, nullptr, umh_ktest_cleanup, nullptr);
    KASSERT(info);
    KEXPECT(call_usermodehelper_exec(info, UMH_WAIT_PROC) == -EBUSY);
    KEXPECT(umh_ktest_cleanups == 2);
    // Ends the disabled state, so the empty-path request below is judged with helpers enabled.
    usermodehelper_enable();

    // an empty path does nothing and succeeds
    info = call_usermodehelper_setup("", argv, nullptr, GFP_KERNEL, nullptr, umh_ktest_cleanup, nullptr);
    KASSERT(info);
    KEXPECT(call_usermodehelper_exec(info, UMH_WAIT_PROC) == 0);
    KEXPECT(umh_ktest_cleanups == 3);
    KEXPECT(__usermodehelper_disable(UMH_ENABLED) == -EINVAL);
}

KTEST(umh_capability_sets_only_shrink)
{
    u64 before = usermodehelper_cap_read(false);
    // The mask is combined with the current set, so bit 0 goes and stays gone after the test: a
    // set of 0xf would become 0xe.
    usermodehelper_cap_restrict(false, before & ~1ULL);
    KEXPECT(usermodehelper_cap_read(false) == (before & ~1ULL));
    usermodehelper_cap_restrict(false, ~0ULL); // writing all ones restores nothing
    KEXPECT(usermodehelper_cap_read(false) == (before & ~1ULL));
    KEXPECT(usermodehelper_cap_read(true) == ~0ULL);
}
