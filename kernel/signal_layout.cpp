// The layouts of signal records: which fields a (signal, code) pair uses.
#include <ovrel/signal.h>

// Per-signal code tables: the highest code and the layout of codes up to it.
struct sig_sicode {
    unsigned char limit;
    unsigned char layout;
};
static constexpr sig_sicode sig_sicodes[32] = {
    [SIGILL] = {11, SIL_FAULT},  [SIGTRAP] = {6, SIL_FAULT}, [SIGBUS] = {5, SIL_FAULT},
    [SIGFPE] = {15, SIL_FAULT},  [SIGSEGV] = {9, SIL_FAULT}, [SIGCHLD] = {6, SIL_CHLD},
    [SIGPOLL] = {6, SIL_POLL},   [SIGSYS] = {2, SIL_SYS},
};

static bool has_sicode_table(unsigned sig) { return sig < 32 && sig_sicodes[sig].limit != 0; }

bool known_siginfo_layout(unsigned sig, int si_code)
{
    if (si_code == SI_KERNEL)
        return true;
    if (si_code > SI_USER && si_code < SI_KERNEL) {
        if (has_sicode_table(sig))
            return si_code <= sig_sicodes[sig].limit;
        return si_code <= POLL_HUP; // the generic codes of every signal
    }
    if (si_code <= 0 && si_code >= SI_DETHREAD)
        return true;
    return si_code == SI_ASYNCNL;
}

enum siginfo_layout siginfo_layout(unsigned sig, int si_code)
{
    enum siginfo_layout layout = SIL_KILL;
    if (si_code > SI_USER && si_code < SI_KERNEL) {
        if (has_sicode_table(sig) && si_code <= sig_sicodes[sig].limit) {
            layout = (enum siginfo_layout)sig_sicodes[sig].layout;
            // Codes of their own layout within the tables.
            if (sig == SIGBUS && (si_code == BUS_MCEERR_AR || si_code == BUS_MCEERR_AO))
                layout = SIL_FAULT_MCEERR;
            else if (sig == SIGSEGV && si_code == SEGV_BNDERR)
                layout = SIL_FAULT_BNDERR;
            else if (sig == SIGSEGV && si_code == SEGV_PKUERR)
                layout = SIL_FAULT_PKUERR;
            else if (sig == SIGTRAP && si_code == TRAP_PERF)
                layout = SIL_FAULT_PERF_EVENT;
        } else if (si_code <= POLL_HUP) {
            layout = SIL_POLL;
        }
    } else {
        if (si_code == SI_TIMER)
            layout = SIL_TIMER;
        else if (si_code == SI_SIGIO)
            layout = SIL_POLL;
        else if (si_code < 0)
            layout = SIL_RT;
    }
    return layout;
}
