// The native signal frame: its layout and sizing, writing it for a handler,
// the restart decisions of an interrupted system call, and rt_sigreturn,
// which validates a frame written back by user space and restores from it.
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/signal.h>
#include <ovrel/string.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>
#include <uapi/ovrel/sigcontext.h>
#include <asm/cpufeature.h>
#include <asm/exception.h>
#include <asm/fpsimd.h>
#include <asm/ptrace.h>
#include <asm/traps.h>

// The frame pushed for a handler: the record, then the user context.
struct rt_sigframe {
    siginfo_t info;
    ucontext uc;
};
static_assert(sizeof(rt_sigframe) == 4688);
static_assert(__builtin_offsetof(rt_sigframe, uc) == 128);
static_assert(__builtin_offsetof(rt_sigframe, uc.uc_stack) == 144);
static_assert(__builtin_offsetof(rt_sigframe, uc.uc_sigmask) == 168);
static_assert(__builtin_offsetof(rt_sigframe, uc.uc_mcontext.fault_address) == 304);
static_assert(__builtin_offsetof(rt_sigframe, uc.uc_mcontext.regs) == 312);
static_assert(__builtin_offsetof(rt_sigframe, uc.uc_mcontext.sp) == 560);
static_assert(__builtin_offsetof(rt_sigframe, uc.uc_mcontext.pc) == 568);
static_assert(__builtin_offsetof(rt_sigframe, uc.uc_mcontext.pstate) == 576);
static_assert(__builtin_offsetof(rt_sigframe, uc.uc_mcontext.__reserved) == 592);

// The {fp, lr} record above the frame that continues the user's frame chain.
struct frame_record {
    u64 fp;
    u64 lr;
};

#define SIGFRAME_RESERVED_OFFSET 592U
#define TERMINATOR_SIZE 16U // rounded size of the 8-byte end marker
#define EXTRA_CONTEXT_SIZE 32U
#define SIGFRAME_MAXSZ 0x40000U // frame plus extra records: 256 KB
#define USER_VA_LIMIT (1UL << 48)

// The layout being sized or written: offsets of each record from the base.
struct rt_sigframe_user_layout {
    rt_sigframe __user *sigframe;
    frame_record __user *next_frame;
    unsigned long size;  // size so far
    unsigned long limit; // largest allowed size
    unsigned long fpsimd_offset;
    unsigned long esr_offset;
    unsigned long sve_offset;
    unsigned long extra_offset;
    unsigned long end_offset;
};

unsigned long signal_minsigstksz;

static bool sig_system_supports_fpsimd(void) { return !system_has_cap(ARM64_HAS_NO_FPSIMD); }
static bool sig_system_supports_sve(void) { return system_has_cap(ARM64_SVE); }

// The task's SVE vector length in bytes (0 without SVE).
static unsigned int task_sve_vl(const task_struct *t) { return t->thread.vec_len[0]; }
static unsigned int sve_vq_from_vl(unsigned int vl) { return vl / SVE_VQ_BYTES; }

static void init_user_layout(rt_sigframe_user_layout *user)
{
    memset(user, 0, sizeof(*user));
    user->size = SIGFRAME_RESERVED_OFFSET;
    user->limit = user->size + sizeof(((sigcontext *)nullptr)->__reserved) - TERMINATOR_SIZE - EXTRA_CONTEXT_SIZE;
    static_assert(SIGFRAME_RESERVED_OFFSET + 4096 - TERMINATOR_SIZE - EXTRA_CONTEXT_SIZE == 4640);
}

static unsigned long sigframe_size(const rt_sigframe_user_layout *user)
{
    return round_up(max(user->size, (unsigned long)sizeof(rt_sigframe)), 16UL);
}

// Reserves a record; past the fixed area an EXTRA record points at the rest.
static int __sigframe_alloc(rt_sigframe_user_layout *user, unsigned long *offset, size_t size, bool extend)
{
    size_t padded_size = round_up(size, 16UL);
    if (padded_size > user->limit - user->size && !user->extra_offset && extend) {
        user->limit += EXTRA_CONTEXT_SIZE;
        int ret = __sigframe_alloc(user, &user->extra_offset, sizeof(extra_context), false);
        if (ret) {
            user->limit -= EXTRA_CONTEXT_SIZE;
            return ret;
        }
        // Room for the terminator after the EXTRA record.
        user->size += TERMINATOR_SIZE;
        user->limit = SIGFRAME_MAXSZ - TERMINATOR_SIZE;
    }
    // Still not enough room?
    if (padded_size > user->limit - user->size)
        return -ENOMEM;
    *offset = user->size;
    user->size += padded_size;
    return 0;
}

static int sigframe_alloc(rt_sigframe_user_layout *user, unsigned long *offset, size_t size)
{
    return __sigframe_alloc(user, offset, size, true);
}

// The end marker, placed last; the frame's size is then final.
static int sigframe_alloc_end(rt_sigframe_user_layout *user)
{
    user->limit += TERMINATOR_SIZE;
    int ret = sigframe_alloc(user, &user->end_offset, sizeof(_aarch64_ctx));
    if (ret)
        return ret;
    user->limit = user->size;
    return 0;
}

static void __user *apply_user_offset(const rt_sigframe_user_layout *user, unsigned long offset)
{
    char __user *base = (char __user *)user->sigframe;
    return base + offset;
}

static int setup_sigframe_layout(rt_sigframe_user_layout *user, bool add_all)
{
    int err;
    if (sig_system_supports_fpsimd()) {
        err = sigframe_alloc(user, &user->fpsimd_offset, sizeof(fpsimd_context));
        if (err)
            return err;
    }
    // The syndrome only when the signal came from a fault.
    if (add_all || current->thread.fault_code) {
        err = sigframe_alloc(user, &user->esr_offset, sizeof(esr_context));
        if (err)
            return err;
    }
    if (sig_system_supports_sve()) {
        unsigned int vq = 0;
        if (add_all) {
            int vl = sve_max_vl();
            if (vl > 0)
                vq = sve_vq_from_vl((unsigned)vl);
        } else if (test_tsk_thread_flag(current, TIF_SVE)) {
            vq = sve_vq_from_vl(task_sve_vl(current));
        }
        size_t size = vq ? SVE_SIG_CONTEXT_SIZE(vq) : sizeof(sve_context);
        err = sigframe_alloc(user, &user->sve_offset, size);
        if (err)
            return err;
    }
    return sigframe_alloc_end(user);
}

void minsigstksz_setup(void)
{
    rt_sigframe_user_layout user;
    init_user_layout(&user);
    // A layout that cannot be built at boot is a bug of this file.
    if (WARN_ON(setup_sigframe_layout(&user, true)))
        return;
    signal_minsigstksz = sigframe_size(&user) + round_up(sizeof(frame_record), 16UL) + 16;
}

// The capabilities are final: size the largest frame for the auxiliary vector.
void update_elf_minsigstksz(void) { minsigstksz_setup(); }

// ---- writing the frame ---------------------------------------------------------------------

// Registers a handler may be entered with / returned to: EL0t, AArch64, no
// exception masks and nothing but the user-writable PSTATE bits.
#define PSR_USER_BITS (0xf0000000UL | (1UL << 24) | (1UL << 25) | PSR_SSBS_BIT | (3UL << 10) | (1UL << 21))
static bool valid_native_regs(const pt_regs *regs)
{
    return (regs->pstate & ~PSR_USER_BITS) == 0;
}

// A user range entirely below the user address limit once its tag is removed.
static bool frame_range_ok(unsigned long addr, unsigned long size)
{
    // Bit 55 clear: the top byte is a tag; a set bit 55 is a kernel address.
    if (addr & (1UL << 55))
        return false;
    addr &= ~(0xffUL << 56);
    return size <= USER_VA_LIMIT && addr <= USER_VA_LIMIT - size;
}

static int preserve_fpsimd_context(fpsimd_context __user *ctx)
{
    const fp_regs *st = &current->thread.fp_regs;
    int err = 0;
    if (copy_to_user(ctx->vregs, st->vregs, sizeof(st->vregs)))
        err = -EFAULT;
    err |= put_user(st->fpsr, &ctx->fpsr);
    err |= put_user(st->fpcr, &ctx->fpcr);
    err |= put_user(FPSIMD_MAGIC, &ctx->head.magic);
    err |= put_user((u32)sizeof(fpsimd_context), &ctx->head.size);
    return err ? -EFAULT : 0;
}

static int preserve_sve_context(sve_context __user *ctx, unsigned long size)
{
    int err = 0;
    u16 vl = (u16)task_sve_vl(current);
    err |= put_user(SVE_MAGIC, &ctx->head.magic);
    err |= put_user((u32)size, &ctx->head.size);
    err |= put_user(vl, &ctx->vl);
    err |= put_user((u16)0, &ctx->flags);
    err |= put_user((u16)0, &ctx->__reserved[0]);
    err |= put_user((u16)0, &ctx->__reserved[1]);
    if (err == 0 && test_tsk_thread_flag(current, TIF_SVE)) {
        // the live registers were saved by fpsimd_signal_preserve_current_state
        unsigned int vq = sve_vq_from_vl(vl);
        if (copy_to_user((char __user *)ctx + SVE_SIG_REGS_OFFSET, current->thread.sve_buffer,
                         sve_buffer_size_vq(vq)))
            err = -EFAULT;
    }
    return err ? -EFAULT : 0;
}

static int setup_sigframe(rt_sigframe_user_layout *user, pt_regs *regs, const sigset_t *set)
{
    rt_sigframe __user *sf = user->sigframe;
    int err = 0;

    // The frame record continues the user's frame-pointer chain.
    err |= put_user(regs->regs[29], &user->next_frame->fp);
    err |= put_user(regs->regs[30], &user->next_frame->lr);
    if (copy_to_user(sf->uc.uc_mcontext.regs, regs->regs, sizeof(regs->regs)))
        err = -EFAULT;
    err |= put_user(regs->sp, &sf->uc.uc_mcontext.sp);
    err |= put_user(regs->pc, &sf->uc.uc_mcontext.pc);
    err |= put_user(regs->pstate, &sf->uc.uc_mcontext.pstate);
    err |= put_user(current->thread.fault_address, &sf->uc.uc_mcontext.fault_address);
    if (copy_to_user(&sf->uc.uc_sigmask, set, sizeof(*set)))
        err = -EFAULT;

    if (err == 0 && user->fpsimd_offset) {
        auto *ctx = (fpsimd_context __user *)apply_user_offset(user, user->fpsimd_offset);
        err |= preserve_fpsimd_context(ctx);
    }
    if (err == 0 && user->esr_offset) {
        auto *esr_ctx = (esr_context __user *)apply_user_offset(user, user->esr_offset);
        err |= put_user(ESR_MAGIC, &esr_ctx->head.magic);
        err |= put_user((u32)sizeof(*esr_ctx), &esr_ctx->head.size);
        err |= put_user((u64)current->thread.fault_code, &esr_ctx->esr);
    }
    if (err == 0 && user->sve_offset) {
        unsigned long end = user->extra_offset && user->extra_offset > user->sve_offset ? user->extra_offset
                                                                                          : user->end_offset;
        (void)end;
        // the record's size is its allocated, 16-byte rounded length: the
        // next record starts right after it
        unsigned long size = test_tsk_thread_flag(current, TIF_SVE)
                                 ? round_up(SVE_SIG_CONTEXT_SIZE(sve_vq_from_vl(task_sve_vl(current))), 16)
                                 : sizeof(sve_context);
        auto *sve_ctx = (sve_context __user *)apply_user_offset(user, user->sve_offset);
        err |= preserve_sve_context(sve_ctx, size);
    }
    if (err == 0 && user->extra_offset) {
        char __user *sfp = (char __user *)user->sigframe;
        char __user *userp = (char __user *)apply_user_offset(user, user->extra_offset);
        auto *extra = (extra_context __user *)userp;
        userp += EXTRA_CONTEXT_SIZE;
        auto *end = (_aarch64_ctx __user *)userp;
        userp += TERMINATOR_SIZE;
        // The further records follow the terminator of the fixed area.
        unsigned long extra_datap = (unsigned long)userp;
        unsigned long extra_size = (unsigned long)(sfp + round_up(user->size, 16UL)) - extra_datap;
        err |= put_user(EXTRA_MAGIC, &extra->head.magic);
        err |= put_user((u32)EXTRA_CONTEXT_SIZE, &extra->head.size);
        err |= put_user((u64)extra_datap, &extra->datap);
        err |= put_user((u32)extra_size, &extra->size);
        err |= put_user(0U, &end->magic);
        err |= put_user(0U, &end->size);
    }
    // The end of the chain.
    if (err == 0) {
        auto *end = (_aarch64_ctx __user *)apply_user_offset(user, user->end_offset);
        err |= put_user(0U, &end->magic);
        err |= put_user(0U, &end->size);
    }
    return err ? -EFAULT : 0;
}

static int get_sigframe(rt_sigframe_user_layout *user, ksignal *ksig, pt_regs *regs)
{
    unsigned long sp, sp_top;
    int err;

    init_user_layout(user);
    err = setup_sigframe_layout(user, false);
    if (err)
        return err;
    sp = sp_top = sigsp(regs->sp, ksig);
    sp = round_down(sp - sizeof(frame_record), 16UL);
    user->next_frame = (frame_record __user *)sp;
    sp = round_down(sp, 16UL) - sigframe_size(user);
    user->sigframe = (rt_sigframe __user *)sp;
    // The whole frame up to the interrupted SP must be user memory.
    if (sp > sp_top || !frame_range_ok(sp, sp_top - sp))
        return -EFAULT;
    return 0;
}

// Where a handler returns to: the caller's restorer, or the signal-return
// trampoline of the task's vDSO.
static unsigned long sigtramp_of(ksignal *ksig)
{
    if (ksig->ka.sa_flags & SA_RESTORER)
        return ksig->ka.sa_restorer;
    // FIXME: the vDSO's signal-return trampoline once the vDSO is mapped;
    // without it a handler that did not give SA_RESTORER has nowhere to
    // return to and faults.
    return 0;
}

static void setup_return(pt_regs *regs, ksignal *ksig, rt_sigframe_user_layout *user, int usig)
{
    regs->regs[0] = (u64)usig;
    regs->sp = (u64)user->sigframe;
    regs->regs[29] = (u64)user->next_frame;
    regs->pc = (u64)ksig->ka.sa_handler;
    // Enter the handler as if by an indirect call (BTYPE 0b10); no tag
    // check override.
    if (system_has_cap(ARM64_BTI)) {
        regs->pstate &= ~(3UL << 10);
        regs->pstate |= (2UL << 10);
    }
    regs->pstate &= ~(1UL << 25);
    regs->regs[30] = sigtramp_of(ksig);
}

static int setup_rt_frame(int usig, ksignal *ksig, sigset_t *set, pt_regs *regs)
{
    rt_sigframe_user_layout user;
    rt_sigframe __user *frame;
    int err = 0;

    fpsimd_signal_preserve_current_state();
    if (get_sigframe(&user, ksig, regs))
        return 1;
    frame = user.sigframe;
    err |= put_user(0UL, &frame->uc.uc_flags);
    err |= put_user((ucontext *)nullptr, &frame->uc.uc_link);
    err |= __save_altstack(&frame->uc.uc_stack, regs->sp);
    err |= setup_sigframe(&user, regs, set);
    if (err == 0) {
        setup_return(regs, ksig, &user, usig);
        if (ksig->ka.sa_flags & SA_SIGINFO) {
            err |= copy_siginfo_to_user(&frame->info, &ksig->info);
            regs->regs[1] = (u64)&frame->info;
            regs->regs[2] = (u64)&frame->uc;
        }
    }
    return err;
}

static void handle_signal(ksignal *ksig, pt_regs *regs)
{
    sigset_t *oldset = sigmask_to_save();
    // FIXME: restartable sequences note the signal here once they exist.
    // FIXME: 32-bit tasks get their own frames (compat) once those exist.
    int ret = setup_rt_frame(ksig->sig, ksig, oldset, regs);
    ret |= !valid_native_regs(regs);
    // FIXME: the single-step flag reaches signal_setup_done with ptrace.
    signal_setup_done(ret, ksig, 0);
}

// ---- the signal step of the return to user mode -----------------------------------------

#define NR_restart_syscall 128

void do_signal(pt_regs *regs)
{
    unsigned long continue_addr = 0, restart_addr = 0;
    long retval = 0;
    bool syscall = regs->syscallno != -1;
    ksignal ksig;

    memset(&ksig, 0, sizeof(ksig));
    // An interrupted system call: prepare to issue it again.
    if (syscall) {
        continue_addr = regs->pc;
        restart_addr = continue_addr - ((regs->pstate & (1UL << 5)) ? 2 : 4);
        retval = (long)regs->regs[0];
        // Avoid additional syscall restarting via ret_to_user.
        regs->syscallno = -1;
        switch (retval) {
        case -ERESTARTNOHAND:
        case -ERESTARTSYS:
        case -ERESTARTNOINTR:
        case -ERESTART_RESTARTBLOCK:
            regs->regs[0] = regs->orig_x0;
            regs->pc = restart_addr;
            break;
        }
    }

    if (get_signal(&ksig)) {
        // A handler runs: a call that must not restart after one fails.
        if (regs->pc == restart_addr &&
            (retval == -ERESTARTNOHAND || retval == -ERESTART_RESTARTBLOCK ||
             (retval == -ERESTARTSYS && !(ksig.ka.sa_flags & SA_RESTART)))) {
            regs->regs[0] = (u64)-EINTR;
            regs->pc = continue_addr;
        }
        handle_signal(&ksig, regs);
        return;
    }

    // No handler: restart the call; a relative-time call through its
    // restart block.
    if (syscall && regs->pc == restart_addr) {
        if (retval == -ERESTART_RESTARTBLOCK)
            regs->regs[8] = NR_restart_syscall;
        // FIXME: user_rewind_single_step once single-stepping exists.
    }
    restore_saved_sigmask();
}

void arch_do_signal_or_restart(pt_regs *regs) { do_signal(regs); }

// ---- rt_sigreturn --------------------------------------------------------------------------

struct user_ctxs {
    fpsimd_context __user *fpsimd;
    sve_context __user *sve;
    u32 sve_size;
};

static int restore_fpsimd_context(fpsimd_context __user *ctx)
{
    fp_regs fpsimd;
    u32 magic, size;
    int err = 0;
    err |= get_user(magic, &ctx->head.magic);
    err |= get_user(size, &ctx->head.size);
    if (err)
        return -EFAULT;
    if (magic != FPSIMD_MAGIC || size != sizeof(fpsimd_context))
        return -EINVAL;
    memset(&fpsimd, 0, sizeof(fpsimd));
    if (copy_from_user(fpsimd.vregs, ctx->vregs, sizeof(fpsimd.vregs)))
        return -EFAULT;
    err |= get_user(fpsimd.fpsr, &ctx->fpsr);
    err |= get_user(fpsimd.fpcr, &ctx->fpcr);
    if (err)
        return -EFAULT;
    clear_tsk_thread_flag(current, TIF_SVE);
    current->thread.fp_form = FP_STATE_FPSIMD;
    fpsimd_update_current_state(&fpsimd);
    return 0;
}

// Walks the record chain of a frame; every record must be well formed.
static int parse_user_sigframe(user_ctxs *user, rt_sigframe __user *sf)
{
    sigcontext __user *sc = &sf->uc.uc_mcontext;
    char __user *base = (char __user *)&sc->__reserved;
    size_t offset = 0;
    size_t limit = sizeof(sc->__reserved);
    bool have_extra_context = false;
    char const __user *const sfp = (char const __user *)sf;

    user->fpsimd = nullptr;
    user->sve = nullptr;
    user->sve_size = 0;

    if (!IS_ALIGNED((unsigned long)base, 16))
        goto invalid;

    for (;;) {
        _aarch64_ctx __user *head;
        u32 magic, size;
        char const __user *userp;
        extra_context const __user *extra;
        u64 extra_datap;
        u32 extra_size;
        _aarch64_ctx const __user *end;
        u32 end_magic, end_size;

        if (limit - offset < sizeof(*head))
            goto invalid;
        if (!IS_ALIGNED(offset, 16))
            goto invalid;
        head = (_aarch64_ctx __user *)(base + offset);
        if (get_user(magic, &head->magic) || get_user(size, &head->size))
            return -EFAULT;
        if (limit - offset < size)
            goto invalid;

        switch (magic) {
        case 0:
            if (size)
                goto invalid;
            goto done;
        case FPSIMD_MAGIC:
            if (!sig_system_supports_fpsimd() || user->fpsimd)
                goto invalid;
            if (size < sizeof(fpsimd_context))
                goto invalid;
            user->fpsimd = (fpsimd_context __user *)head;
            break;
        case ESR_MAGIC:
            // ignored: written for the handler only
            if (size < sizeof(_aarch64_ctx))
                goto invalid;
            break;
        case SVE_MAGIC:
            if (!sig_system_supports_sve() || user->sve)
                goto invalid;
            if (size < sizeof(sve_context))
                goto invalid;
            user->sve = (sve_context __user *)head;
            user->sve_size = size;
            break;
        case EXTRA_MAGIC:
            if (have_extra_context)
                goto invalid;
            if (size < sizeof(extra_context))
                goto invalid;
            userp = (char const __user *)head;
            extra = (extra_context const __user *)userp;
            userp += size;
            if (get_user(extra_datap, &extra->datap) || get_user(extra_size, &extra->size))
                return -EFAULT;
            // A terminator must follow the EXTRA record.
            if (limit - offset - size < TERMINATOR_SIZE)
                goto invalid;
            end = (_aarch64_ctx const __user *)userp;
            userp += TERMINATOR_SIZE;
            if (get_user(end_magic, &end->magic) || get_user(end_size, &end->size))
                return -EFAULT;
            if (end_magic || end_size)
                goto invalid;
            // The further records start right after that terminator.
            if (extra_datap != (u64)userp)
                goto invalid;
            if (!IS_ALIGNED(extra_size, 16) || !IS_ALIGNED(extra_datap, 16))
                goto invalid;
            if (extra_size > (unsigned long)(sfp + SIGFRAME_MAXSZ) - extra_datap)
                goto invalid;
            if (!frame_range_ok(extra_datap, extra_size))
                goto invalid;
            // Continue the walk there.
            base = (char __user *)extra_datap;
            limit = extra_size;
            offset = 0;
            have_extra_context = true;
            continue;
        default:
            goto invalid;
        }

        if (size < sizeof(*head))
            goto invalid;
        if (limit - offset < size)
            goto invalid;
        offset += size;
    }
done:
    return 0;
invalid:
    return -EINVAL;
}

static int restore_sve_fpsimd_context(user_ctxs *user)
{
    sve_context __user *sve = user->sve;
    u16 vl, flags;
    if (get_user(vl, &sve->vl) || get_user(flags, &sve->flags))
        return -EFAULT;
    // Streaming mode is not supported here.
    if (flags & SVE_SIG_FLAG_SM)
        return -EINVAL;
    if (!sig_system_supports_sve() || vl != task_sve_vl(current))
        return -EINVAL;
    if (user->sve_size == sizeof(sve_context))
        return restore_fpsimd_context(user->fpsimd);
    unsigned int vq = sve_vq_from_vl(vl);
    if (user->sve_size < SVE_SIG_CONTEXT_SIZE(vq))
        return -EINVAL;
    // the registers come from the frame: nothing live may be saved over them
    fpsimd_flush_task_state(current);
    sve_alloc(current, true);
    if (!current->thread.sve_buffer) {
        clear_tsk_thread_flag(current, TIF_SVE);
        return -ENOMEM;
    }
    if (copy_from_user(current->thread.sve_buffer, (const char __user *)sve + SVE_SIG_REGS_OFFSET,
                       sve_buffer_size_vq(vq)))
        return -EFAULT;
    set_tsk_thread_flag(current, TIF_SVE);
    current->thread.fp_form = FP_STATE_SVE;

    // the FP/SIMD record's V registers, FPSR and FPCR go on top
    fp_regs fpsimd;
    int err = 0;
    err |= copy_from_user(fpsimd.vregs, user->fpsimd->vregs, sizeof(fpsimd.vregs)) ? -EFAULT : 0;
    err |= get_user(fpsimd.fpsr, &user->fpsimd->fpsr);
    err |= get_user(fpsimd.fpcr, &user->fpsimd->fpcr);
    if (err)
        return -EFAULT;
    fpsimd.__reserved[0] = fpsimd.__reserved[1] = 0;
    fpsimd_update_current_state(&fpsimd);
    return 0;
}

static int restore_sigframe(pt_regs *regs, rt_sigframe __user *sf)
{
    sigset_t set;
    int err = 0;
    user_ctxs user;

    if (copy_from_user(&set, &sf->uc.uc_sigmask, sizeof(set)))
        return -EFAULT;
    set_current_blocked(&set);

    u64 gregs[31];
    if (copy_from_user(gregs, sf->uc.uc_mcontext.regs, sizeof(gregs)))
        return -EFAULT;
    memcpy(regs->regs, gregs, sizeof(gregs));
    err |= get_user(regs->sp, &sf->uc.uc_mcontext.sp);
    err |= get_user(regs->pc, &sf->uc.uc_mcontext.pc);
    err |= get_user(regs->pstate, &sf->uc.uc_mcontext.pstate);
    if (err)
        return -EFAULT;
    // The return must not restart a system call.
    regs->syscallno = -1;
    if (!valid_native_regs(regs))
        return -EINVAL;

    err = parse_user_sigframe(&user, sf);
    if (err)
        return err;
    if (sig_system_supports_fpsimd()) {
        if (!user.fpsimd)
            return -EINVAL;
        if (user.sve)
            err = restore_sve_fpsimd_context(&user);
        else
            err = restore_fpsimd_context(user.fpsimd);
    }
    return err;
}

extern "C" long __arm64_sys_rt_sigreturn(const pt_regs *cregs)
{
    // The saved user registers on this task's stack: restored in place.
    pt_regs *regs = const_cast<pt_regs *>(cregs);
    rt_sigframe __user *frame;

    // Always make any pending restarted system calls return -EINTR.
    current->restart_block.fn = do_no_restart_syscall;

    // The frame is where the handler's SP was: 16-byte aligned.
    if (regs->sp & 15)
        goto badframe;
    frame = (rt_sigframe __user *)regs->sp;
    if (!frame_range_ok((unsigned long)frame, sizeof(*frame)))
        goto badframe;
    if (restore_sigframe(regs, frame))
        goto badframe;
    if (restore_altstack(&frame->uc.uc_stack))
        goto badframe;
    return (long)regs->regs[0];

badframe:
    arm64_notify_segfault(regs->sp);
    return 0;
}
