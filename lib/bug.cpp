// The bug table: finding the entry of a BUG/WARN trap and reporting it.
//
// The one-time flag (BUGFLAG_DONE) is set without a lock: two CPUs hitting a
// one-time warning together may both report it.
#include <ovrel/bug.h>
#include <ovrel/printk.h>

#ifdef VMOVREL_HOST
// Host programs without bug sites have no table at all.
extern "C" __attribute__((weak)) bug_entry __start___bug_table[], __stop___bug_table[];
#else
extern "C" bug_entry __start___bug_table[], __stop___bug_table[];
#endif

int is_valid_bugaddr(unsigned long addr);

void bug_get_file_line(bug_entry *bug, const char **file, unsigned int *line)
{
    *file = nullptr;
    *line = 0;
    if (!bug->file_disp)
        return;
    *file = (const char *)&bug->file_disp + bug->file_disp;
    *line = bug->line;
}

// Loadable modules carry tables of their own; there is no module loader
// yet, so the kernel's table is the only one.
bug_entry *find_bug(unsigned long bugaddr)
{
    for (bug_entry *bug = __start___bug_table; bug < __stop___bug_table; ++bug)
        if (bugaddr == bug_addr(bug))
            return bug;
    return nullptr;
}

enum bug_trap_type report_bug(unsigned long bugaddr, pt_regs *regs)
{
    bug_entry *bug = find_bug(bugaddr);
    if (!bug)
        return BUG_TRAP_TYPE_NONE;
    if (!is_valid_bugaddr(bugaddr))
        return BUG_TRAP_TYPE_NONE;

    const char *file;
    unsigned int line;
    bug_get_file_line(bug, &file, &line);

    bool warning = bug->flags & BUGFLAG_WARNING;
    bool once = bug->flags & BUGFLAG_ONCE;
    bool done = bug->flags & BUGFLAG_DONE;
    bool no_cut = bug->flags & BUGFLAG_NO_CUT_HERE;

    if (warning && once) {
        if (done)
            return BUG_TRAP_TYPE_WARN;
        bug->flags |= BUGFLAG_DONE;
    }

    if (!no_cut)
        printk(KERN_DEFAULT CUT_HERE);

    if (warning) {
        __warn(file, (int)line, (void *)bugaddr, BUG_GET_TAINT(bug), regs, nullptr);
        return BUG_TRAP_TYPE_WARN;
    }

    if (file)
        pr_crit("kernel BUG at %s:%u!\n", file, line);
    else
        pr_crit("Kernel BUG at %pB [verbose debug info unavailable]\n", (void *)bugaddr);
    return BUG_TRAP_TYPE_BUG;
}

void generic_bug_clear_once(void)
{
    for (bug_entry *bug = __start___bug_table; bug < __stop___bug_table; ++bug)
        bug->flags &= (unsigned short)~BUGFLAG_DONE;
}
