// The /proc/interrupts table and the /proc/irq file texts and writes.
#include <gtest/gtest.h>
#include <host/support.h>
#include <host/seq_file.h>
#include <ovrel/irqflags.h>
#include <ovrel/preempt.h>
#include <ovrel/sprintf.h>
#include "irq_fake.h"

// Checks the text and return values of the interrupt table and the per-line files against a fake
// interrupt chip. Each test maps a line in its own fake domain, requests it with a do-nothing
// handler, and compares exact strings and negative error codes. The table test renders one
// position at a time through line_of; the affinity test installs set_aff in the chip midway, so
// refusals are seen both with and without routing. Teardown runs in order: handlers freed,
// mappings disposed, domain removed.
int show_interrupts(seq_file *p, long long pos);
int irq_proc_read(unsigned int irq, int file, char *buf, size_t size);
long irq_proc_write_affinity(unsigned int irq, const char *buf, size_t count, bool list);
long irq_proc_write_default_affinity(const char *buf, size_t count);

static irqreturn_t h(int irq, void *dev) { return IRQ_HANDLED; }
static int set_aff(irq_data *d, const cpumask *m, bool force)
{
    // Recording the requested mask as the effective one is what lets the later read of file 5
    // return "0\n".
    irq_data_update_effective_affinity(d, m);
    return IRQ_SET_MASK_OK;
}

static std::string line_of(long long pos)
{
    host_seq_file f;
    show_interrupts(f.file(), pos);
    return f.out;
}

TEST(IrqProc, InterruptsTable)
{
    early_irq_init();
    irq_domain *dom = fake_domain_create(handle_level_irq);
    unsigned int irq = irq_create_mapping(dom, 5);
    int a, b;
    ASSERT_EQ(request_irq(irq, h, REQ_SHARED | IRQ_TYPE_LEVEL_HIGH, "alpha", &a), 0);
    ASSERT_EQ(request_irq(irq, h, REQ_SHARED, "beta", &b), 0);
    int prec = nr_irqs >= 1000 ? 4 : 3;
    int cpus = num_online_cpus();
    std::string head = line_of(0);
    // Blank space above the number column, 11 characters when prec is 3. Each CPU heading is then
    // 11 wide, matching a "%10u " count below it.
    std::string want = std::string(prec + 8, ' ');
    for (int c = 0; c < cpus; c++) {
        char col[16];
        scnprintf(col, sizeof(col), "CPU%-8d", c);
        want += col;
    }
    // The extra character takes in the newline, so a surplus CPU column would fail the comparison.
    EXPECT_EQ(head.substr(0, want.size() + 1), want + "\n");

    unsigned long flags;
    local_irq_save(flags);
    generic_handle_irq(irq);
    local_irq_restore(flags);
    std::string line = line_of(irq);
    char start[32];
    scnprintf(start, sizeof(start), "%*d: %10u ", prec, irq, 1u);
    EXPECT_EQ(line.rfind(start, 0), 0u) << line;
    char tail[96];
    scnprintf(tail, sizeof(tail), "     fake %*u Level     alpha, beta\n", prec, 5u);
    EXPECT_NE(line.find(tail), std::string::npos) << line;
    EXPECT_EQ(line_of(nr_irqs), "ARCH\n");
    EXPECT_EQ(line_of(nr_irqs + 1), "");
    // hidden lines and lines without handlers or counts do not appear
    unsigned int quiet = irq_create_mapping(dom, 6);
    // This line is mapped but never requested or fired, so it has neither handler nor count.
    EXPECT_EQ(line_of(quiet), "");
    irq_set_status_flags(irq, IRQ_HIDDEN);
    EXPECT_EQ(line_of(irq), "");
    irq_clear_status_flags(irq, IRQ_HIDDEN);
    free_irq(irq, &a);
    free_irq(irq, &b);
    irq_dispose_mapping(irq);
    irq_dispose_mapping(quiet);
    irq_domain_remove(dom);
}

TEST(IrqProc, AffinityFiles)
{
    irq_domain *dom = fake_domain_create(handle_level_irq);
    unsigned int irq = irq_create_mapping(dom, 7);
    int a;
    ASSERT_EQ(request_irq(irq, h, 0, "aff", &a), 0);
    char buf[128];
    // the fake chip cannot route: the write is refused with -5
    EXPECT_EQ(irq_proc_write_affinity(irq, "1", 1, false), -5);
    irq_get_irq_data(irq)->chip->irq_set_affinity = set_aff;
    // As a mask, "0" selects no CPU and is refused; as a list, the same text below names CPU 0 and
    // is accepted.
    EXPECT_EQ(irq_proc_write_affinity(irq, "0", 1, false), -22);
    EXPECT_EQ(irq_proc_write_affinity(irq, "1", 1, false), 1);
    EXPECT_GT(irq_proc_read(irq, 0, buf, sizeof(buf)), 0);
    EXPECT_NE(strstr(buf, "1\n"), nullptr) << buf;
    EXPECT_EQ(irq_proc_write_affinity(irq, "0", 1, true), 1);
    EXPECT_GT(irq_proc_read(irq, 1, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "0\n");
    EXPECT_GT(irq_proc_read(irq, 5, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "0\n") << "the effective mask is the chip's";
    EXPECT_GT(irq_proc_read(irq, 6, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "count 0\nunhandled 0\nlast_unhandled 0 ms\n");
    // what the parsers refuse, and what a shell's echo adds
    static const struct {
        const char *text;
        bool list;
        // Bytes consumed on success, newline included, so "1\n" gives 2; otherwise a negative
        // error code.
        long result;
    } writes[] = {
        {"1\n", false, 2},    {"0\n", true, 2},   {"xyz", false, -22}, {"1-", true, -22},
        {"300", true, -34},   {"0,,", true, 3},   {"", false, -22},     {"0-", true, -22},
    };
    for (auto &w : writes)
        EXPECT_EQ(irq_proc_write_affinity(irq, w.text, strlen(w.text), w.list), w.result) << w.text;
    std::string longtext(300, '1');
    EXPECT_EQ(irq_proc_write_affinity(irq, longtext.c_str(), longtext.size(), false), -22);
    // The last accepted write was the list "0,,", so CPU 0 must still be set; 2 is the length of
    // "0\n".
    EXPECT_EQ(irq_proc_read(irq, 1, buf, sizeof(buf)), 2);
    EXPECT_STREQ(buf, "0\n") << "a refused write keeps the mask";
    EXPECT_EQ(irq_proc_read(99999, 0, buf, sizeof(buf)), -22);
    EXPECT_EQ(irq_proc_write_default_affinity("0", 1), -22);
    // per-CPU lines are refused
    irq_set_status_flags(irq, IRQ_PER_CPU);
    // The chip can route by now, so this refusal comes from the per-CPU flag alone.
    EXPECT_EQ(irq_proc_write_affinity(irq, "1", 1, false), -5);
    irq_clear_status_flags(irq, IRQ_PER_CPU);
    // The hook was written into the chip structure, not the line, so freeing the line would not
    // remove it.
    irq_get_irq_data(irq)->chip->irq_set_affinity = nullptr;
    free_irq(irq, &a);
    irq_dispose_mapping(irq);
    irq_domain_remove(dom);
}
