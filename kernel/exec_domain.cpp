// Execution domains and personalities: the one domain this kernel has and
// the call that reads or changes the current task's personality.
#include <ovrel/personality.h>
#include <ovrel/sched.h>
#include <ovrel/seq_file.h>

// One line per domain: its personality range, name and owner.
static const char execdomains_text[] = "0-0\tOvrel           \t[kernel]\n";

// FIXME: served as /proc/execdomains once the proc file system exists.
int execdomains_proc_show(seq_file *m, void *v)
{
    seq_write(m, execdomains_text, sizeof(execdomains_text) - 1);
    return 0;
}

// FIXME: reached as system call 136 of 32-bit tasks, and through the
// architecture's own check as the native call 92, once system calls exist.
unsigned int ksys_personality(unsigned int personality)
{
    unsigned int old = current->personality;

    if (personality != PERSONALITY_QUERY)
        current->personality = personality;
    return old;
}
