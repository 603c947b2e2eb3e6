#pragma once
// Software-delegated exception events: what the assembly entry of an event
// needs to know about the record the firmware driver registers, and the
// per-CPU state of events in progress.
#include <ovrel/types.h>
#include <ovrel/percpu.h>
#include <asm/ptrace.h>

// One stack per priority and CPU, allocated when the firmware interface is
// brought up.
#define SDEI_STACK_SIZE (16 * 1024)

// SMCCC function ids of the calls that end an event.
#define SDEI_1_0_FN_SDEI_EVENT_COMPLETE 0xC4000025U
#define SDEI_1_0_FN_SDEI_EVENT_COMPLETE_AND_RESUME 0xC4000026U

// The record of one registered event. The entry code saves the interrupted
// context into the pt_regs at its start and reads the priority; the
// firmware driver owns (and may extend) the rest.
struct sdei_registered_event {
    pt_regs interrupted_regs;
    u32 event_num;
    u8 priority; // 0 normal, otherwise critical
};
static_assert(__builtin_offsetof(sdei_registered_event, interrupted_regs) == 0);

DECLARE_PER_CPU(unsigned long *, sdei_stack_normal_ptr);
DECLARE_PER_CPU(unsigned long *, sdei_stack_critical_ptr);
// The event this CPU is handling at each priority, null when none.
DECLARE_PER_CPU(sdei_registered_event *, sdei_active_normal_event);
DECLARE_PER_CPU(sdei_registered_event *, sdei_active_critical_event);
// How the assembly entry completes an event: by HVC (true) or SMC.
extern "C" bool sdei_exit_with_hvc;

// The entry registered with firmware (x0 event number, x1 the registered
// record, x2/x3 the interrupted PC and PSTATE). Does not return.
extern "C" void __sdei_asm_handler(unsigned long event_num, sdei_registered_event *arg,
                                   unsigned long pc, unsigned long pstate);
// The same behind page-table isolation, in the trampoline page.
extern "C" char __sdei_asm_entry_trampoline[];
// Abandons the running handler: the firmware resumes after the call.
extern "C" void __sdei_handler_abort(void);
// The C side: 0 (resume), 1 (failed) or an address to resume at.
extern "C" unsigned long __sdei_handler(pt_regs *regs, sdei_registered_event *arg);

// Services of the firmware driver.
int sdei_api_event_context(u32 query, u64 *result);
int sdei_event_handler(pt_regs *regs, sdei_registered_event *arg);
