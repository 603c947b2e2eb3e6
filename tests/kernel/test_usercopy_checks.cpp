// Checks of kernel buffers given to run-time-sized user copies: what they
// accept, and (in scenarios of their own, since a refusal stops the task)
// the report and stop of a copy past the end of a slab object.
#include <ovrel/compiler.h>
#include <ovrel/ktest.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>
#include <ovrel/usercopy.h>
#include <ovrel/vmalloc.h>

// The size comes through here so that the compiler cannot see a constant.
static noinline void check_size(const void *p, unsigned long n, bool to_user)
{
    __check_object_size(p, n, to_user);
}

KTEST(usercopy_accepts_sane_objects)
{
    char local[64];
    memset(local, 0, sizeof(local));
    check_size(nullptr, 0, true);
    check_size(local, sizeof(local), true);
    check_size(local, sizeof(local), false);
    void *obj = kmalloc(64, GFP_KERNEL);
    KASSERT(obj);
    check_size(obj, 64, true);
    check_size((char *)obj + 32, 32, false);
    kfree(obj);
    void *area = vmalloc(8192);
    KASSERT(area);
    check_size(area, 8192, true);
    vfree(area);
    // reached here: nothing above was refused
    KEXPECT(true);
}

KTEST(usercopy_stack_object_positions)
{
    char local[64];
    local[0] = 0;
    KEXPECT(check_stack_object(local, sizeof(local)) == GOOD_STACK);
    void *obj = kmalloc(64, GFP_KERNEL);
    KASSERT(obj);
    KEXPECT(check_stack_object(obj, 64) == NOT_STACK);
    kfree(obj);
    unsigned long sp;
    asm volatile("mov %0, sp" : "=r"(sp));
    // below every frame the check itself may use: the dead part
    unsigned long dead = sp - 2048;
    KASSERT(dead > (unsigned long)current->stack);
    KEXPECT(check_stack_object((void *)dead, 64) == BAD_STACK);
    // running over the top of the stack
    unsigned long top = (unsigned long)current->stack + THREAD_SIZE;
    KEXPECT(check_stack_object((void *)(top - 8), 16) == BAD_STACK);
}

// Runs only when named exactly: reading one byte past a 128-byte object
// (the smallest general-purpose size) must be reported and stop the task
// before anything is copied.
KTEST(usercopy_slab_overread)
{
    if (strcmp(ktest_filter(), "usercopy_slab_overread"))
        return;
    void *obj = kmalloc(128, GFP_KERNEL);
    KASSERT(obj);
    check_size(obj, 129, true);
    printk("usercopy: overread passed\n");
    kfree(obj);
}
