#pragma once
// A fake interrupt controller for the core's host tests: a chip that
// records every operation, and a flat domain over it.
#include <ovrel/irqdesc.h>
#include <ovrel/irqdomain.h>
#include <ovrel/interrupt.h>
#include <string>
#include <vector>

struct fake_chip_log {
    std::vector<std::string> ops;
    int set_type_result = 0;
    bool retrigger_ok = true;
    int count(const std::string &op) const
    {
        int n = 0;
        for (auto &o : ops)
            n += o == op;
        return n;
    }
    void clear() { ops.clear(); }
};
extern fake_chip_log fake_log;
extern irq_chip fake_chip;        // mask, unmask, ack, eoi, set_type, retrigger
extern irq_chip fake_lazy_chip;   // without irq_disable: disabling is lazy
extern fwnode_handle fake_fwnode;

// A flat domain of 64 lines whose map installs the given flow handler.
irq_domain *fake_domain_create(irq_flow_handler_t flow);
void fake_run_tasklets(void);
// Names of the handler threads created so far, and how many are not stopped.
extern std::vector<std::string> fake_thread_names;
extern int fake_threads_alive;
int irq_inject_interrupt(unsigned int irq);
