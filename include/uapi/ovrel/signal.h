#pragma once
// User layouts and constants of signals: numbers, codes, action flags, the
// signal set, the action, alternate-stack and signal-information records.
#include <ovrel/types.h>
#include <uapi/ovrel/posix_timers.h> // sigval

#ifdef VMOVREL_HOST
// Host unit tests see the host C library's signal header first (the test
// framework includes it); our names replace its macros and its records are
// renamed out of the way, so that the same source compiles on both.
#include <signal.h>
#undef SA_NOCLDSTOP
#undef SA_NOCLDWAIT
#undef SA_SIGINFO
#undef SA_EXPOSE_TAGBITS
#undef SA_RESTORER
#undef SA_ONSTACK
#undef SA_RESTART
#undef SA_NODEFER
#undef SA_RESETHAND
#undef SIG_BLOCK
#undef SIG_UNBLOCK
#undef SIG_SETMASK
#undef SS_ONSTACK
#undef SS_DISABLE
#undef SS_AUTODISARM
#undef SS_FLAG_BITS
#undef SIGRTMIN
#undef SIGRTMAX
#undef MINSIGSTKSZ
#undef SIGSTKSZ
#undef SIG_DFL
#undef SIG_IGN
#undef SI_USER
#undef SI_KERNEL
#undef SI_QUEUE
#undef SI_TIMER
#undef SI_MESGQ
#undef SI_ASYNCIO
#undef SI_SIGIO
#undef SI_TKILL
#undef SI_DETHREAD
#undef SI_ASYNCNL
#undef si_pid
#undef si_uid
#undef si_timerid
#undef si_overrun
#undef si_status
#undef si_utime
#undef si_stime
#undef si_value
#undef si_int
#undef si_ptr
#undef si_addr
#undef si_addr_lsb
#undef si_lower
#undef si_upper
#undef si_pkey
#undef si_band
#undef si_fd
#undef si_call_addr
#undef si_syscall
#undef si_arch
#undef si_trapno
#undef si_perf_data
#undef si_perf_type
#undef si_perf_flags
#undef sa_handler
#undef sa_sigaction
#undef sigmask
#define sigset_t ovrel_sigset_t
#define siginfo_t ovrel_siginfo_t
#define stack_t ovrel_stack_t
#define sigaction ovrel_sigaction
#define sigaltstack ovrel_sigaltstack
#define sigaddset ovrel_sigaddset
#define sigdelset ovrel_sigdelset
#define sigismember ovrel_sigismember
#define sigemptyset ovrel_sigemptyset
#define sigfillset ovrel_sigfillset
#define sigisemptyset ovrel_sigisemptyset
#define sigorsets ovrel_sigorsets
#define sigandsets ovrel_sigandsets
#define sigandnsets ovrel_sigandnsets
#define signotset ovrel_signotset
#define sigpending ovrel_sigpending
#define sigqueue ovrel_sigqueue
#define sigsuspend ovrel_sigsuspend
#define sigprocmask ovrel_sigprocmask
#endif

#define _NSIG 64
#define _NSIG_BPW 64
#define _NSIG_WORDS 1

#ifndef VMOVREL_HOST
#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGIOT 6
#define SIGBUS 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGUSR1 10
#define SIGSEGV 11
#define SIGUSR2 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGSTKFLT 16
#define SIGCHLD 17
#define SIGCONT 18
#define SIGSTOP 19
#define SIGTSTP 20
#define SIGTTIN 21
#define SIGTTOU 22
#define SIGURG 23
#define SIGXCPU 24
#define SIGXFSZ 25
#define SIGVTALRM 26
#define SIGPROF 27
#define SIGWINCH 28
#define SIGIO 29
#define SIGPOLL SIGIO
#define SIGPWR 30
#define SIGSYS 31

#endif

// Action flags (struct sigaction.sa_flags).
#define SA_NOCLDSTOP 0x00000001UL
#define SA_NOCLDWAIT 0x00000002UL
#define SA_SIGINFO 0x00000004UL
#define SA_EXPOSE_TAGBITS 0x00000800UL
#define SA_RESTORER 0x04000000UL
#define SA_ONSTACK 0x08000000UL
#define SA_RESTART 0x10000000UL
#define SA_NODEFER 0x40000000UL
#define SA_RESETHAND 0x80000000UL

// rt_sigprocmask's `how`.
#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2

// Alternate-stack modes and flags (stack_t.ss_flags).
#define SS_ONSTACK 1
#define SS_DISABLE 2
#define SS_AUTODISARM (1U << 31)
#define SS_FLAG_BITS SS_AUTODISARM

#define SIGRTMIN 32
#define SIGRTMAX _NSIG

// The smallest alternate signal stack accepted, and a comfortable size.
#define MINSIGSTKSZ 5120
#define SIGSTKSZ 16384

// Handler values of sa_handler other than an address.
#define SIG_DFL 0UL
#define SIG_IGN 1UL

// si_code values with a fixed meaning; 0 or less: sent from user space.
#define SI_USER 0
#define SI_KERNEL 0x80
#define SI_QUEUE (-1)
#define SI_TIMER (-2)
#define SI_MESGQ (-3)
#define SI_ASYNCIO (-4)
#define SI_SIGIO (-5)
#define SI_TKILL (-6)
#define SI_DETHREAD (-7)
#define SI_ASYNCNL (-60)
#define SI_FROMUSER(code) ((code) <= 0)
#define SI_FROMKERNEL(code) ((code) > 0)

#ifndef VMOVREL_HOST
// SIGILL
#define ILL_ILLOPC 1
#define ILL_ILLOPN 2
#define ILL_ILLADR 3
#define ILL_ILLTRP 4
#define ILL_PRVOPC 5
#define ILL_PRVREG 6
#define ILL_COPROC 7
#define ILL_BADSTK 8
// SIGFPE
#define FPE_INTDIV 1
#define FPE_INTOVF 2
#define FPE_FLTDIV 3
#define FPE_FLTOVF 4
#define FPE_FLTUND 5
#define FPE_FLTRES 6
#define FPE_FLTINV 7
#define FPE_FLTSUB 8
#define FPE_FLTUNK 14
// SIGSEGV
#define SEGV_MAPERR 1
#define SEGV_ACCERR 2
#define SEGV_BNDERR 3
#define SEGV_PKUERR 4
#define SEGV_MTEAERR 8
#define SEGV_MTESERR 9
// SIGBUS
#define BUS_ADRALN 1
#define BUS_ADRERR 2
#define BUS_OBJERR 3
#define BUS_MCEERR_AR 4
#define BUS_MCEERR_AO 5
// SIGTRAP
#define TRAP_BRKPT 1
#define TRAP_TRACE 2
#define TRAP_BRANCH 3
#define TRAP_HWBKPT 4
#define TRAP_UNK 5
#define TRAP_PERF 6
// SIGCHLD
#define CLD_EXITED 1
#define CLD_KILLED 2
#define CLD_DUMPED 3
#define CLD_TRAPPED 4
#define CLD_STOPPED 5
#define CLD_CONTINUED 6
// SIGPOLL
#define POLL_IN 1
#define POLL_OUT 2
#define POLL_MSG 3
#define POLL_ERR 4
#define POLL_PRI 5
#define POLL_HUP 6
// SIGSYS
#define SYS_SECCOMP 1
#define SYS_USER_DISPATCH 2
#endif
#define TRAP_PERF_FLAG_ASYNC 1U

// A set of signals: bit n-1 for signal n.
struct sigset_t {
    unsigned long sig[_NSIG_WORDS];
};
static_assert(sizeof(sigset_t) == 8);

// The native action record of rt_sigaction.
struct sigaction {
    unsigned long sa_handler;  // SIG_DFL, SIG_IGN or the handler's user address
    unsigned long sa_flags;
    unsigned long sa_restorer; // user address of the return trampoline (SA_RESTORER)
    sigset_t sa_mask;          // blocked while the handler runs
};
static_assert(sizeof(struct sigaction) == 32);
static_assert(__builtin_offsetof(struct sigaction, sa_flags) == 8);
static_assert(__builtin_offsetof(struct sigaction, sa_restorer) == 16);
static_assert(__builtin_offsetof(struct sigaction, sa_mask) == 24);

// The alternate signal stack of sigaltstack.
struct stack_t {
    void __user *ss_sp;
    int ss_flags;
    size_t ss_size;
};
static_assert(sizeof(stack_t) == 24);
static_assert(__builtin_offsetof(stack_t, ss_flags) == 8);
static_assert(__builtin_offsetof(stack_t, ss_size) == 16);

// The signal record: its first 48 bytes, which the kernel keeps; the fields
// overlay one another by layout (the SIL_* kinds of siginfo_layout).
struct kernel_siginfo {
    int si_signo;
    int si_errno;
    int si_code;
    int __pad0;
    union {
        struct { // kill, rt, chld, timer
            union {
                pid_t si_pid; // sender's process id
                int si_tid;   // timer id
            };
            union {
                uid_t si_uid;   // sender's user id
                int si_overrun; // timer overruns
            };
            union {
                struct {
                    sigval si_value;
                    int si_sys_private; // kernel only: the timer's re-arm token
                    int __pad1;
                };
                struct {
                    int si_status;
                    int __pad2;
                    long si_utime; // clock ticks
                    long si_stime;
                };
            };
        };
        struct { // faults
            void __user *si_addr;
            union {
                int si_trapno;
                short si_addr_lsb;
                struct {
                    long __pad3;
                    void __user *si_lower;
                    void __user *si_upper;
                };
                struct {
                    long __pad4;
                    u32 si_pkey;
                };
                struct {
                    unsigned long si_perf_data;
                    u32 si_perf_type;
                    u32 si_perf_flags;
                };
            };
        };
        struct { // poll
            long si_band;
            int si_fd;
        };
        struct { // sys
            void __user *si_call_addr;
            int si_syscall;
            unsigned int si_arch;
        };
    };
};
static_assert(sizeof(kernel_siginfo) == 48);
static_assert(__builtin_offsetof(kernel_siginfo, si_code) == 8);
static_assert(__builtin_offsetof(kernel_siginfo, si_pid) == 16);
static_assert(__builtin_offsetof(kernel_siginfo, si_uid) == 20);
static_assert(__builtin_offsetof(kernel_siginfo, si_tid) == 16);
static_assert(__builtin_offsetof(kernel_siginfo, si_overrun) == 20);
static_assert(__builtin_offsetof(kernel_siginfo, si_value) == 24);
static_assert(__builtin_offsetof(kernel_siginfo, si_sys_private) == 32);
static_assert(__builtin_offsetof(kernel_siginfo, si_status) == 24);
static_assert(__builtin_offsetof(kernel_siginfo, si_utime) == 32);
static_assert(__builtin_offsetof(kernel_siginfo, si_stime) == 40);
static_assert(__builtin_offsetof(kernel_siginfo, si_addr) == 16);
static_assert(__builtin_offsetof(kernel_siginfo, si_trapno) == 24);
static_assert(__builtin_offsetof(kernel_siginfo, si_addr_lsb) == 24);
static_assert(__builtin_offsetof(kernel_siginfo, si_lower) == 32);
static_assert(__builtin_offsetof(kernel_siginfo, si_upper) == 40);
static_assert(__builtin_offsetof(kernel_siginfo, si_pkey) == 32);
static_assert(__builtin_offsetof(kernel_siginfo, si_perf_data) == 24);
static_assert(__builtin_offsetof(kernel_siginfo, si_perf_type) == 32);
static_assert(__builtin_offsetof(kernel_siginfo, si_perf_flags) == 36);
static_assert(__builtin_offsetof(kernel_siginfo, si_band) == 16);
static_assert(__builtin_offsetof(kernel_siginfo, si_fd) == 24);
static_assert(__builtin_offsetof(kernel_siginfo, si_call_addr) == 16);
static_assert(__builtin_offsetof(kernel_siginfo, si_syscall) == 24);
static_assert(__builtin_offsetof(kernel_siginfo, si_arch) == 28);

// The user record: the 48 kernel bytes, then padding to 128 bytes (zero
// when the kernel writes it).
#define SI_MAX_SIZE 128
struct siginfo_t {
    union {
        kernel_siginfo info;
        unsigned char _si_bytes[SI_MAX_SIZE];
    };
};
static_assert(sizeof(siginfo_t) == SI_MAX_SIZE);
