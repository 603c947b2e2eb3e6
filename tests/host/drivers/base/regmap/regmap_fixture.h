#pragma once
// A fake bus over a byte-addressed register file that records every bus
// transfer, and a fake interrupt core that records what the interrupt chip
// asks of it.
#include <ovrel/regmap.h>
#include <ovrel/interrupt.h>
#include <ovrel/irq.h>
#include <string>
#include <vector>

struct fake_bus {
    // Every write and read transfer as the bytes the bus saw (register
    // part and values for writes, register part only for reads).
    std::vector<std::vector<u8>> writes;
    std::vector<std::vector<u8>> reads;
    // Value bytes answered by reads (repeated), or zero.
    std::vector<u8> answer;
    int fail_writes = 0; // error returned by writes when non-zero
    size_t reg_bytes = 1;
    regmap_bus bus{};
    fake_bus();
    std::string dump_writes() const; // "aa bb|cc dd" for tests' messages
};

// A map without bus over an array of 256 registers, recording writes.
struct fake_regs {
    unsigned int regs[256] = {};
    std::vector<std::pair<unsigned int, unsigned int>> writes;
    std::vector<unsigned int> reads;
};
int fake_regs_read(void *ctx, unsigned int reg, unsigned int *val);
int fake_regs_write(void *ctx, unsigned int reg, unsigned int val);

// The fake interrupt core.
struct fake_irq_core {
    irq_handler_t thread_fn = nullptr;
    void *thread_data = nullptr;
    std::vector<unsigned int> nested;      // handle_nested_irq calls, by hardware number
    std::vector<std::pair<int, int>> wake; // irq_set_irq_wake(irq, on)
    const irq_chip *chip = nullptr;        // the controller operations set on an interrupt
};
extern fake_irq_core irq_core;

// The controller operations the chip gives its interrupts.
const irq_chip *regmap_irq_test_ops(regmap_irq_chip_data *data);

// Text written through seq_printf since the last call.
std::string take_seq_text();
