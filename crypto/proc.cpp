// /proc/crypto: every entry of the registry, newest first.
#include <ovrel/crypto/algapi.h>
#include <ovrel/proc_fs.h>
#include <ovrel/seq_file.h>

// Prints the registry as blocks of text, each ended by a blank line, through the seq_file
// iterator. c_start locks the list and finds the position, c_next moves along it, c_show turns a
// list node back into its record, and c_stop unlocks.
void crypto_show_alg(seq_file *m, crypto_alg *alg)
{
    seq_printf(m, "name         : %s\n", alg->alg_name);
    seq_printf(m, "driver       : %s\n", alg->alg_driver_name);
    // every implementation is built into the image
    seq_printf(m, "module       : %s\n", "kernel");
    seq_printf(m, "priority     : %d\n", alg->alg_priority);
    seq_printf(m, "refcnt       : %u\n", refcount_read(&alg->alg_refcnt));
    seq_printf(m, "selftest     : %s\n", alg->alg_flags & ALGF_TESTED ? "passed" : "unknown");
    seq_printf(m, "internal     : %s\n", alg->alg_flags & ALGF_INTERNAL ? "yes" : "no");

    // A placeholder has no type data to print, so it leaves before the show hook or alg_u is used.
    if (alg->alg_flags & ALGF_LARVAL) {
        seq_printf(m, "type         : larval\n");
        seq_printf(m, "flags        : 0x%x\n", alg->alg_flags);
        goto out;
    }
    if (alg->alg_type && alg->alg_type->show) {
        alg->alg_type->show(m, alg);
        goto out;
    }
    // alg_u is a union-like field whose valid part depends on the type bits, so the key sizes are
    // read for ciphers only.
    switch (alg->alg_flags & ALGT_MASK) {
    case ALGT_CIPHER:
        seq_printf(m, "type         : cipher\n");
        seq_printf(m, "blocksize    : %u\n", alg->alg_blocksize);
        seq_printf(m, "min keysize  : %u\n", alg->alg_u.alg_cipher.cia_min_keysize);
        seq_printf(m, "max keysize  : %u\n", alg->alg_u.alg_cipher.cia_max_keysize);
        break;
    case ALGT_COMPRESS:
        seq_printf(m, "type         : compression\n");
        break;
    default:
        seq_printf(m, "type         : unknown\n");
        break;
    }
out:
    seq_putc(m, '\n');
}

// The registry stays read-locked from start to stop of one read call.
static void *c_start(seq_file *m, loff_t *pos) __no_thread_safety_analysis
{
    down_read(&crypto_alg_sem);
    // *pos is an index into the list. If the list changes between two read calls, entries can be
    // skipped or repeated.
    return seq_list_start(&crypto_alg_list, *pos);
}

static void *c_next(seq_file *m, void *p, loff_t *pos)
{
    return seq_list_next(p, &crypto_alg_list, pos);
}

static void c_stop(seq_file *m, void *p) __no_thread_safety_analysis
{
    // seq_file calls stop even when start returned null, so the lock taken there is released at
    // the end of the list too.
    up_read(&crypto_alg_sem);
}

static int c_show(seq_file *m, void *p)
{
    crypto_show_alg(m, list_entry((list_head *)p, crypto_alg, alg_list));
    return 0;
}

static const seq_operations crypto_seq_ops = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = c_show,
};

void crypto_init_proc(void)
{
    (void)proc_create_seq("crypto", 0, nullptr, &crypto_seq_ops);
}
