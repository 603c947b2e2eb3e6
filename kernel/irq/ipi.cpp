// IPIs through an IPI domain: reserving numbers for a set of CPUs and
// sending through the chip's IPI operations.
#define pr_fmt(fmt) "genirq/ipi: " fmt
#include "internals.h"

static bool ipi_per_cpu(const irq_domain *d) { return d->flags & IRQ_DOMAIN_FLAG_IPI_PER_CPU; }
// Either flavour counts: one number per CPU, or a single number shared by all destination CPUs.
static bool ipi_domain(const irq_domain *d)
{
    return d->flags & (IRQ_DOMAIN_FLAG_IPI_PER_CPU | IRQ_DOMAIN_FLAG_IPI_SINGLE);
}

// Returns the first reserved number or a negative error. The destination must be non-empty and
// possible; a per-CPU domain also needs it to be free of holes, because later lookups find a CPU's
// number by arithmetic alone.
int irq_reserve_ipi(irq_domain *domain, const cpumask *dest)
{
    if (!domain || !ipi_domain(domain)) {
        pr_warn("Reservation on a non IPI domain\n");
        return -EINVAL;
    }
    cpumask tmp;
    cpumask_andnot(&tmp, dest, cpu_possible_mask);
    if (!cpumask_empty(&tmp)) {
        pr_warn("Reservation is not in possible_cpu_mask\n");
        return -EINVAL;
    }
    unsigned int nr_irqs = cpumask_weight(dest);
    if (!nr_irqs) {
        pr_warn("Reservation for empty destination mask\n");
        return -EINVAL;
    }
    unsigned int offset = 0;
    if (!ipi_per_cpu(domain)) {
        // A single-number domain reaches all destinations through one number, so holes in the mask
        // do not matter and the offset stays 0.
        nr_irqs = 1;
    } else {
        offset = cpumask_first(dest);
        // one contiguous run of CPU numbers
        unsigned int next = cpumask_next(offset, dest);
        // Walks the set bits in step with a counter. For CPUs 2, 3 and 5, expect is 4 when next is
        // 5, so the mask is refused.
        unsigned int expect = offset + 1;
        while (next < nr_cpumask_bits) {
            if (next != expect) {
                pr_warn("Destination mask has holes\n");
                return -EINVAL;
            }
            expect++;
            next = cpumask_next(next, dest);
        }
    }
    int virq = irq_domain_alloc_descs(-1, nr_irqs, 0, -1, nullptr);
    if (virq <= 0) {
        pr_warn("Can't reserve IPI, failed to alloc descs\n");
        return -ENOMEM;
    }
    // Passing realloc as true with a fixed base makes the domain code use the descriptors just
    // reserved. The destination mask travels as the argument of the domain's alloc callback.
    if (__irq_domain_alloc_irqs(domain, virq, nr_irqs, -1, (void *)dest, true, nullptr) < 0) {
        pr_warn("Can't reserve IPI, failed to alloc hw irqs\n");
        irq_free_descs(virq, nr_irqs);
        return -EBUSY;
    }
    for (unsigned int i = 0; i < nr_irqs; i++) {
        irq_data *data = irq_get_irq_data(virq + i);
        // Each number gets the whole mask and the same offset, not just its own CPU. That lets the
        // checks below validate any destination CPU from the first number.
        cpumask_copy(&data->common->affinity, dest);
        data->common->ipi_offset = offset;
        irq_set_status_flags(virq + i, IRQ_NOBALANCE);
    }
    return virq;
}

// Frees the numbers of the CPUs in dest, which must lie within the reserved mask. Number 0 and
// unallocated numbers give -EINVAL.
int irq_destroy_ipi(unsigned int irq, const cpumask *dest)
{
    irq_data *data = irq ? irq_get_irq_data(irq) : nullptr;
    if (!data)
        return -EINVAL;
    irq_domain *domain = data->domain;
    if (WARN_ON(domain == nullptr))
        return -EINVAL;
    if (!ipi_domain(domain)) {
        pr_warn("Trying to destroy a non IPI domain!\n");
        return -EINVAL;
    }
    cpumask tmp;
    cpumask_andnot(&tmp, dest, &data->common->affinity);
    if (WARN_ON(!cpumask_empty(&tmp)))
        return -EINVAL;
    unsigned int nr_irqs;
    if (ipi_per_cpu(domain)) {
        // With numbers from 40 reserved for CPUs 4 to 7, the offset is 4. Destroying CPUs 5 and 6
        // starts at 40 + 5 - 4 = 41 and frees two numbers.
        irq = irq + cpumask_first(dest) - data->common->ipi_offset;
        nr_irqs = cpumask_weight(dest);
    } else {
        nr_irqs = 1;
    }
    irq_domain_free_irqs(irq, nr_irqs);
    return 0;
}

// Takes the first number of the reservation and returns ~0UL as the error value, since 0 can be a
// real hardware number.
unsigned long ipi_get_hwirq(unsigned int irq, unsigned int cpu)
{
    irq_data *data = irq_get_irq_data(irq);
    if (!data || cpu >= nr_cpu_ids)
        return ~0UL;
    const cpumask *ipimask = &data->common->affinity;
    if (!cpumask_test_cpu(cpu, ipimask))
        return ~0UL;
    if (ipi_per_cpu(data->domain))
        data = irq_get_irq_data(irq + cpu - data->common->ipi_offset);
    return data ? data->hwirq : ~0UL;
}

// Shared checks of the public senders. A non-null dest is tested as a subset of the reserved mask;
// otherwise the single cpu is tested.
static int ipi_send_verify(irq_chip *chip, irq_data *data, const cpumask *dest, unsigned int cpu)
{
    if (!chip || !data)
        return -EINVAL;
    if (!chip->ipi_send_single && !chip->ipi_send_mask)
        return -EINVAL;
    if (cpu >= nr_cpu_ids)
        return -EINVAL;
    const cpumask *ipimask = &data->common->affinity;
    if (dest) {
        cpumask tmp;
        cpumask_andnot(&tmp, dest, ipimask);
        if (!cpumask_empty(&tmp))
            return -EINVAL;
    } else if (!cpumask_test_cpu(cpu, ipimask)) {
        return -EINVAL;
    }
    return 0;
}

// Performs no checks: the caller guarantees a permitted cpu and a chip with at least one send
// callback. ipi_send_single() does both first.
int __ipi_send_single(irq_desc *desc, unsigned int cpu)
{
    irq_data *data = &desc->irq_data;
    irq_chip *chip = data->chip;
    if (chip->ipi_send_single) {
        // The base number already belongs to the CPU equal to the offset, so the lookup is needed
        // just for the others.
        if (ipi_per_cpu(data->domain) && cpu != data->common->ipi_offset)
            data = irq_get_irq_data(data->irq + cpu - data->common->ipi_offset);
        chip->ipi_send_single(data, cpu);
        return 0;
    }
    // The chip can send to masks alone, so the CPU is wrapped in a one-bit mask.
    cpumask one;
    cpumask_clear(&one);
    cpumask_set_cpu(cpu, &one);
    chip->ipi_send_mask(data, &one);
    return 0;
}

// Prefers one mask call and otherwise sends CPU by CPU. It relies on the same checks as
// __ipi_send_single().
int __ipi_send_mask(irq_desc *desc, const cpumask *dest)
{
    irq_data *data = &desc->irq_data;
    irq_chip *chip = data->chip;
    if (chip->ipi_send_mask) {
        chip->ipi_send_mask(data, dest);
        return 0;
    }
    unsigned int irq = data->irq;
    int cpu;
    for_each_cpu(cpu, dest) {
        // A per-CPU domain needs the irq_data of each target's own number; a single-number domain
        // reuses the same one for all.
        irq_data *d = ipi_per_cpu(data->domain) ? irq_get_irq_data(irq + cpu - data->common->ipi_offset) : data;
        chip->ipi_send_single(d, cpu);
    }
    return 0;
}

int ipi_send_single(unsigned int virq, unsigned int cpu)
{
    irq_desc *desc = irq_to_desc(virq);
    irq_data *data = desc ? &desc->irq_data : nullptr;
    irq_chip *chip = data ? data->chip : nullptr;
    if (WARN_ON_ONCE(ipi_send_verify(chip, data, nullptr, cpu)))
        return -EINVAL;
    return __ipi_send_single(desc, cpu);
}

int ipi_send_mask(unsigned int virq, const cpumask *dest)
{
    irq_desc *desc = irq_to_desc(virq);
    irq_data *data = desc ? &desc->irq_data : nullptr;
    irq_chip *chip = data ? data->chip : nullptr;
    // The cpu argument of 0 just passes the range check; with a mask given, the mask is what gets
    // tested.
    if (WARN_ON_ONCE(ipi_send_verify(chip, data, dest, 0)))
        return -EINVAL;
    return __ipi_send_mask(desc, dest);
}
