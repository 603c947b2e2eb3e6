// The registry compiled into this program over the fake scheduler's locks
// and completions, with the sequential-file code for /proc/crypto's text.
#include "../../../crypto/api.cpp"
#include "../../../crypto/algapi.cpp"
#include "../../../crypto/proc.cpp"

// The file itself is not made here; its text is tested through
// crypto_show_alg.
proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode, proc_dir_entry *parent,
                                        const seq_operations *ops, unsigned int state_size, void *data)
{
    return nullptr;
}

// The fake scheduler's own signal state decides (the shared library's
// stand-in would come with clashing names).
bool fatal_signal_pending(task_struct *p)
{
    return signal_pending_state(TASK_KILLABLE, p);
}
