// Interrupt controllers over register maps: an interrupt domain with one
// interrupt per described bit, a threaded handler that reads status over
// the bus, acknowledges and dispatches nested interrupts, and mask, wake and
// type changes collected in memory while the interrupt core holds the bus
// lock and written to the device when it is released.
//
// Locking: d->lock (a mutex) is held from irq_bus_lock to
// irq_bus_sync_unlock and serialises configuration of all interrupts of the
// chip; the threaded handler does not take it and reads mask_buf one word
// per register.
#include "internal.h"
#include <ovrel/bug.h>
#include <ovrel/device.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/interrupt.h>
#include <ovrel/irq.h>
#include <ovrel/irqdomain.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

// Turns a table of status bits into child interrupts of one parent interrupt. Registration checks
// the table, allocates the state buffers, masks every described bit on the device, then creates
// the domain and last of all requests the parent; removal starts with the parent and works back. A
// set bit in mask_buf or wake_buf means off: the enable, disable, type and wake callbacks edit
// such words, and sync_unlock carries them to the device. The threaded handler filters the status
// it read through mask_buf before dispatching. The device-managed variants wrap the same
// registration and removal.
struct regmap_irq_chip_data {
    mutex lock;
    irq_chip irq_chip;

    regmap *map;
    // Borrowed from the caller and read in every callback, so the description must outlive this
    // structure; regmap_irq_free_data does not free it.
    const regmap_irq_chip *chip;

    // First interrupt number when a fixed range was allocated, or zero when mappings are created
    // on demand.
    int irq_base;
    irq_domain *domain;

    // The parent interrupt, which also receives the wake changes of the children.
    int irq;
    // Net wake requests since the last sync: two enables and one disable leave 1, so the parent
    // gets one wake enable.
    int wake_count;

    // These two hold the roles settled at registration, which may be swapped against the fields of
    // the same name in the chip. Zero means there is no such register.
    unsigned int mask_base;
    unsigned int unmask_base;

    // Raw target of the bulk read, packed in words of the map's value width; allocated only if
    // bulk reading is possible.
    void *status_reg_buf;
    unsigned int *main_status_buf;
    unsigned int *status_buf;
    // One word per register, where a set bit is a masked interrupt whatever polarity the device
    // uses.
    unsigned int *mask_buf;
    // Union of the described bits of each register. It serves as the update mask, so bits that
    // belong to no interrupt are left alone.
    unsigned int *mask_buf_def;
    // Same sense as mask_buf, a set bit meaning no wake. Null when the chip has no wake_base.
    unsigned int *wake_buf;
    unsigned int *type_buf;
    // Selects which bits of a type register a sync may change, and whether it touches the register
    // at all.
    unsigned int *type_buf_def;
    // One array per virtual register base, each with num_regs words.
    unsigned int **virt_buf;
    // One array per config base, each with num_config_regs words.
    unsigned int **config_buf;

    unsigned int irq_reg_stride;

    // Turns a base address and a register index into an address; the chip's own function, or the
    // linear one if it gives none.
    unsigned int (*get_irq_reg)(regmap_irq_chip_data *data, unsigned int base, int index);

    // Set by an enable on a clear_on_unmask chip and consumed by the next sync.
    unsigned int clear_status : 1;
};

// The hardware interrupt number is the index into the chip's table, and no range check is made
// here.
static const regmap_irq *irq_to_regmap_irq(regmap_irq_chip_data *data, int irq) { return &data->chip->irqs[irq]; }

// Registration uses the answer to decide whether to allocate status_reg_buf and the handler uses
// it to choose its read path, so the inputs must not change in between.
static bool regmap_irq_can_bulk_read_status(regmap_irq_chip_data *data)
{
    regmap *map = data->map;
    // Only linear registers one map stride apart can be read in one go.
    return data->irq_reg_stride == 1 && map->reg_stride == 1 && data->get_irq_reg == regmap_irq_get_irq_reg_linear &&
           !map->use_single_read;
}

// Returns with the mutex held; regmap_irq_sync_unlock releases it, which is why both are exempt
// from the thread safety analysis.
static void regmap_irq_lock(irq_data *data) __no_thread_safety_analysis
{
    regmap_irq_chip_data *d = (regmap_irq_chip_data *)irq_data_get_irq_chip_data(data);
    mutex_lock(&d->lock);
}

// Writes the acknowledge register: the bits (complemented with
// ack_invert), then with clear_ack all ones or zero.
static int regmap_irq_ack(regmap_irq_chip_data *d, unsigned int reg, unsigned int bits)
{
    const regmap_irq_chip *chip = d->chip;
    int ret;
    if (chip->ack_invert)
        ret = regmap_write(d->map, reg, ~bits);
    else
        ret = regmap_write(d->map, reg, bits);
    // The second write returns the register to its idle level: bits 0x04 go out as 0x04 then 0, or
    // with ack_invert as ~0x04 then all ones. It is skipped when the first write failed, so that
    // error is the one returned.
    if (chip->clear_ack) {
        if (chip->ack_invert && !ret)
            ret = regmap_write(d->map, reg, UINT_MAX);
        else if (!ret)
            ret = regmap_write(d->map, reg, 0);
    }
    return ret;
}

// Pushes the buffered state to the device and then drops the mutex. The callback has no return
// value, so a failed write is logged and the remaining registers are still attempted.
static void regmap_irq_sync_unlock(irq_data *data) __no_thread_safety_analysis
{
    regmap_irq_chip_data *d = (regmap_irq_chip_data *)irq_data_get_irq_chip_data(data);
    regmap *map = d->map;
    int i, j, ret;
    unsigned int reg;

    // There is no runtime power management on this system: a chip with
    // runtime_pm is reached as it is.

    if (d->clear_status) {
        // The values are thrown away, because the read itself is what clears the status. This has
        // to come before the mask writes below, or a stale bit could fire as soon as it is
        // unmasked.
        for (i = 0; i < d->chip->num_regs; i++) {
            reg = d->get_irq_reg(d, d->chip->status_base, i);
            unsigned int val;
            ret = regmap_read(map, reg, &val);
            if (ret)
                dev_err(map->dev, "Failed to clear the interrupt status bits\n");
        }
        d->clear_status = false;
    }

    for (i = 0; i < d->chip->num_regs; i++) {
        if (d->mask_base) {
            reg = d->get_irq_reg(d, d->mask_base, i);
            // With described bits 0x0f and mask_buf 0x0d, the mask register receives 0x0d in its
            // low four bits, while an unmask register below receives the complement, 0x02.
            ret = regmap_update_bits(d->map, reg, d->mask_buf_def[i], d->mask_buf[i]);
            if (ret)
                dev_err(d->map->dev, "Failed to sync masks in %x\n", reg);
        }
        if (d->unmask_base) {
            reg = d->get_irq_reg(d, d->unmask_base, i);
            ret = regmap_update_bits(d->map, reg, d->mask_buf_def[i], ~d->mask_buf[i]);
            if (ret)
                dev_err(d->map->dev, "Failed to sync masks in %x\n", reg);
        }

        reg = d->get_irq_reg(d, d->chip->wake_base, i);
        if (d->wake_buf) {
            if (d->chip->wake_invert)
                ret = regmap_update_bits(d->map, reg, d->mask_buf_def[i], ~d->wake_buf[i]);
            else
                ret = regmap_update_bits(d->map, reg, d->mask_buf_def[i], d->wake_buf[i]);
            if (ret != 0)
                dev_err(d->map->dev, "Failed to sync wakes in %x: %d\n", reg, ret);
        }

        if (!d->chip->init_ack_masked)
            continue;
        // Acknowledge masked interrupts so that a level interrupt that
        // became masked does not stay pending.
        if (d->mask_buf[i] && (d->chip->ack_base || d->chip->use_ack)) {
            reg = d->get_irq_reg(d, d->chip->ack_base, i);
            // Every masked bit is acknowledged without reading the status first.
            ret = regmap_irq_ack(d, reg, d->mask_buf[i]);
            if (ret != 0)
                dev_err(d->map->dev, "Failed to ack 0x%x: %d\n", reg, ret);
        }
    }

    // With type_in_mask the chosen type has already shaped mask_buf in regmap_irq_enable, so there
    // is no separate type register to write.
    if (!d->chip->type_in_mask) {
        for (i = 0; i < d->chip->num_type_reg; i++) {
            if (!d->type_buf_def[i])
                continue;
            reg = d->get_irq_reg(d, d->chip->type_base, i);
            if (d->chip->type_invert)
                ret = regmap_update_bits(d->map, reg, d->type_buf_def[i], ~d->type_buf[i]);
            else
                ret = regmap_update_bits(d->map, reg, d->type_buf_def[i], d->type_buf[i]);
            if (ret != 0)
                dev_err(d->map->dev, "Failed to sync type in %x\n", reg);
        }
    }

    // Virtual and config registers are written as whole words on every sync, not bit by bit. Their
    // buffers start at zero and are not loaded from the device, so a bit that no callback sets is
    // written as zero.
    if (d->chip->num_virt_regs) {
        for (i = 0; i < d->chip->num_virt_regs; i++) {
            for (j = 0; j < d->chip->num_regs; j++) {
                reg = d->get_irq_reg(d, d->chip->virt_reg_base[i], j);
                ret = regmap_write(map, reg, d->virt_buf[i][j]);
                if (ret != 0)
                    dev_err(d->map->dev, "Failed to write virt 0x%x: %d\n", reg, ret);
            }
        }
    }

    for (i = 0; i < d->chip->num_config_bases; i++) {
        for (j = 0; j < d->chip->num_config_regs; j++) {
            reg = d->get_irq_reg(d, d->chip->config_base[i], j);
            ret = regmap_write(map, reg, d->config_buf[i][j]);
            if (ret)
                dev_err(d->map->dev, "Failed to write config %x: %d\n", reg, ret);
        }
    }

    // Wake changes of the children become wake changes of the parent.
    if (d->wake_count < 0)
        for (i = d->wake_count; i < 0; i++)
            (void)irq_set_irq_wake(d->irq, 0);
    else if (d->wake_count > 0)
        for (i = 0; i < d->wake_count; i++)
            (void)irq_set_irq_wake(d->irq, 1);
    // The count is a difference and not a state, so it must restart at zero or the next sync would
    // repeat these calls on the parent.
    d->wake_count = 0;

    mutex_unlock(&d->lock);
}

// Only memory changes here; the device sees the unmask when the bus lock is released.
static void regmap_irq_enable(irq_data *data)
{
    regmap_irq_chip_data *d = (regmap_irq_chip_data *)irq_data_get_irq_chip_data(data);
    regmap *map = d->map;
    const regmap_irq *irq_data = irq_to_regmap_irq(d, data->hwirq);
    // Byte offsets become buffer indexes by dividing by the stride: offset 8 with a stride of 4 is
    // word 2. Registration has checked that the result is below num_regs.
    unsigned int reg = irq_data->reg_offset / map->reg_stride;
    unsigned int mask;

    // With types in the mask register only the bits of the chosen type are
    // unmasked.
    if (d->chip->type_in_mask && irq_data->type.types_supported)
        mask = d->type_buf[reg] & irq_data->mask;
    else
        mask = irq_data->mask;

    if (d->chip->clear_on_unmask)
        d->clear_status = true;

    // For an entry with mask 0x03 whose type buffer holds 0x01, a type_in_mask chip clears only
    // bit 0 and bit 1 stays masked.
    d->mask_buf[reg] &= ~mask;
}

static void regmap_irq_disable(irq_data *data)
{
    regmap_irq_chip_data *d = (regmap_irq_chip_data *)irq_data_get_irq_chip_data(data);
    regmap *map = d->map;
    const regmap_irq *irq_data = irq_to_regmap_irq(d, data->hwirq);
    // Sets the whole mask of the entry, including type bits that enable may have left masked.
    d->mask_buf[irq_data->reg_offset / map->reg_stride] |= irq_data->mask;
}

// Records the trigger type in type_buf and then offers it to the chip's virtual and config
// callbacks. Nothing reaches the bus before the sync.
static int regmap_irq_set_type(irq_data *data, unsigned int type)
{
    regmap_irq_chip_data *d = (regmap_irq_chip_data *)irq_data_get_irq_chip_data(data);
    regmap *map = d->map;
    const regmap_irq *irq_data = irq_to_regmap_irq(d, data->hwirq);
    const regmap_irq_type *t = &irq_data->type;
    int reg, ret;

    // Every requested flag must be supported. Asking for both edges on an interrupt that declares
    // only the rising edge changes nothing and returns 0.
    if ((t->types_supported & type) != type)
        return 0;

    reg = t->type_reg_offset / map->reg_stride;

    // A chip that declares types but has no type buffer ignores them.
    if (d->type_buf) {
        // The old type has to go before the new value is ORed in. Without an explicit field mask,
        // the union of the four type values stands in for it.
        if (t->type_reg_mask)
            d->type_buf[reg] &= ~t->type_reg_mask;
        else
            d->type_buf[reg] &= ~(t->type_falling_val | t->type_rising_val | t->type_level_low_val |
                                  t->type_level_high_val);
        switch (type) {
        case IRQ_TYPE_EDGE_FALLING:
            d->type_buf[reg] |= t->type_falling_val;
            break;
        case IRQ_TYPE_EDGE_RISING:
            d->type_buf[reg] |= t->type_rising_val;
            break;
        case IRQ_TYPE_EDGE_BOTH:
            d->type_buf[reg] |= (t->type_falling_val | t->type_rising_val);
            break;
        case IRQ_TYPE_LEVEL_HIGH:
            d->type_buf[reg] |= t->type_level_high_val;
            break;
        case IRQ_TYPE_LEVEL_LOW:
            d->type_buf[reg] |= t->type_level_low_val;
            break;
        default:
            // The old type bits are already cleared at this point, so a rejected type leaves them
            // at zero in the buffer.
            return -EINVAL;
        }
    }

    // An error from either callback goes back to the caller, but the change made to type_buf above
    // stays.
    if (d->chip->set_type_virt) {
        ret = d->chip->set_type_virt(d->virt_buf, type, data->hwirq, reg);
        if (ret)
            return ret;
    }
    if (d->chip->set_type_config) {
        ret = d->chip->set_type_config(d->config_buf, type, irq_data, reg);
        if (ret)
            return ret;
    }
    return 0;
}

// Works without wake registers too: wake_buf is then null and only the parent's count moves. The
// parent itself is told in regmap_irq_sync_unlock.
static int regmap_irq_set_wake(irq_data *data, unsigned int on)
{
    regmap_irq_chip_data *d = (regmap_irq_chip_data *)irq_data_get_irq_chip_data(data);
    regmap *map = d->map;
    const regmap_irq *irq_data = irq_to_regmap_irq(d, data->hwirq);
    if (on) {
        if (d->wake_buf)
            d->wake_buf[irq_data->reg_offset / map->reg_stride] &= ~irq_data->mask;
        d->wake_count++;
    } else {
        if (d->wake_buf)
            d->wake_buf[irq_data->reg_offset / map->reg_stride] |= irq_data->mask;
        d->wake_count--;
    }
    return 0;
}

static const irq_chip regmap_irq_chip_ops = {
    .irq_enable = regmap_irq_enable,
    .irq_disable = regmap_irq_disable,
    .irq_set_type = regmap_irq_set_type,
    .irq_set_wake = regmap_irq_set_wake,
    .irq_bus_lock = regmap_irq_lock,
    .irq_bus_sync_unlock = regmap_irq_sync_unlock,
};

// Reads the status registers that stand behind bit b of a main status register into status_buf.
// Without an offset table, the bit number is itself the register index.
static int read_sub_irq_data(regmap_irq_chip_data *data, unsigned int b)
{
    const regmap_irq_chip *chip = data->chip;
    regmap *map = data->map;
    int ret = 0;

    if (!chip->sub_reg_offsets) {
        unsigned int offset = data->get_irq_reg(data, chip->status_base, b);
        ret = regmap_read(map, offset, &data->status_buf[b]);
    } else {
        const regmap_irq_sub_irq_map *subreg = &chip->sub_reg_offsets[b];
        for (unsigned int i = 0; i < subreg->num_regs; i++) {
            unsigned int offset = subreg->offset[i];
            unsigned int index = offset / map->reg_stride;
            // With irregular offsets, each entry has exactly one register, checked at
            // registration, so the result goes in word b. Otherwise the offset gives the word:
            // offset 6 with a stride of 2 lands in word 3.
            if (chip->not_fixed_stride)
                ret = regmap_read(map, chip->status_base + offset, &data->status_buf[b]);
            else
                ret = regmap_read(map, chip->status_base + offset, &data->status_buf[index]);
            if (ret)
                break;
        }
    }
    return ret;
}

// Runs in thread context because the register reads may sleep. It works in passes over status_buf:
// fill, normalise polarity, drop masked bits and acknowledge, then dispatch.
static irqreturn_t regmap_irq_thread(int irq, void *d)
{
    regmap_irq_chip_data *data = (regmap_irq_chip_data *)d;
    const regmap_irq_chip *chip = data->chip;
    regmap *map = data->map;
    int ret, i;
    bool handled = false;
    unsigned int reg;

    // Paired with handle_post_irq at the exit label, which is also reached after a failed read.
    if (chip->handle_pre_irq)
        chip->handle_pre_irq(chip->irq_drv_data);

    // Read in the statuses, using a single bulk read if possible in order
    // to reduce bus traffic.
    if (chip->num_main_regs) {
        unsigned int max_main_bits = chip->num_main_status_bits ? chip->num_main_status_bits : chip->num_regs;
        // Only sub registers with an active main bit are read below, so whatever the previous run
        // left in the other words must be cleared first.
        memset(data->status_buf, 0, chip->num_regs * sizeof(*data->status_buf));
        for (i = 0; i < chip->num_main_regs; i++) {
            // The address is computed directly here, since regmap_irq_get_irq_reg_linear would
            // apply the sub-register offsets, which do not describe the main registers.
            if (chip->not_fixed_stride)
                reg = chip->main_status + i * map->reg_stride * data->irq_reg_stride;
            else
                reg = data->get_irq_reg(data, chip->main_status, i);
            ret = regmap_read(map, reg, &data->main_status_buf[i]);
            if (ret) {
                dev_err(map->dev, "Failed to read IRQ status %d\n", ret);
                goto exit;
            }
        }
        // Read sub registers with active IRQs.
        for (i = 0; i < chip->num_main_regs; i++) {
            const unsigned int main_status_bits = map->format.val_bytes * 8;
            for (unsigned int b = 0; b < main_status_bits; b++) {
                if (!(data->main_status_buf[i] & (1U << b)))
                    continue;
                if (i * main_status_bits + b > max_main_bits)
                    break;
                ret = read_sub_irq_data(data, b);
                if (ret != 0) {
                    dev_err(map->dev, "Failed to read IRQ status %d\n", ret);
                    goto exit;
                }
            }
        }
    } else if (regmap_irq_can_bulk_read_status(data)) {
        u8 *buf8 = (u8 *)data->status_reg_buf;
        u16 *buf16 = (u16 *)data->status_reg_buf;
        u32 *buf32 = (u32 *)data->status_reg_buf;
        // Registration allocated the buffer under the same condition that led here.
        BUG_ON(!data->status_reg_buf);
        ret = regmap_bulk_read(map, chip->status_base, data->status_reg_buf, chip->num_regs);
        if (ret != 0) {
            dev_err(map->dev, "Failed to read IRQ status: %d\n", ret);
            goto exit;
        }
        for (i = 0; i < data->chip->num_regs; i++) {
            // The bulk buffer holds packed words of the map's width, so each is widened to a full
            // unsigned int to give the later passes one format.
            switch (map->format.val_bytes) {
            case 1:
                data->status_buf[i] = buf8[i];
                break;
            case 2:
                data->status_buf[i] = buf16[i];
                break;
            case 4:
                data->status_buf[i] = buf32[i];
                break;
            default:
                BUG();
                goto exit;
            }
        }
    } else {
        for (i = 0; i < data->chip->num_regs; i++) {
            reg = data->get_irq_reg(data, chip->status_base, i);
            ret = regmap_read(map, reg, &data->status_buf[i]);
            if (ret != 0) {
                dev_err(map->dev, "Failed to read IRQ status: %d\n", ret);
                goto exit;
            }
        }
    }

    if (chip->status_invert)
        for (i = 0; i < data->chip->num_regs; i++)
            data->status_buf[i] = ~data->status_buf[i];

    // Ignore masked IRQs and ack if we need to; we ack early so there is
    // no race between a new interrupt and the ack.
    for (i = 0; i < data->chip->num_regs; i++) {
        // Status 0x05 with mask 0x04 leaves 0x01, so the masked bit is neither acknowledged nor
        // dispatched here.
        data->status_buf[i] &= ~data->mask_buf[i];
        if (data->status_buf[i] && (chip->ack_base || chip->use_ack)) {
            reg = data->get_irq_reg(data, data->chip->ack_base, i);
            ret = regmap_irq_ack(data, reg, data->status_buf[i]);
            // A failed acknowledge is only logged and the interrupt is still dispatched below.
            if (ret != 0)
                dev_err(map->dev, "Failed to ack 0x%x: %d\n", reg, ret);
        }
    }

    for (i = 0; i < chip->num_irqs; i++) {
        // An entry fires if any bit of its mask is set, and entries that share a bit all fire. An
        // entry with a zero mask can never match.
        if (data->status_buf[chip->irqs[i].reg_offset / map->reg_stride] & chip->irqs[i].mask) {
            handle_nested_irq(irq_find_mapping(data->domain, i));
            handled = true;
        }
    }

// A failed status read jumps here before anything was dispatched, so handled is still false and
// the result is IRQ_NONE.
exit:
    if (chip->handle_post_irq)
        chip->handle_post_irq(chip->irq_drv_data);
    return handled ? IRQ_HANDLED : IRQ_NONE;
}

// Called by the domain for each new mapping. The chip data set here is what every callback above
// fetches to find its way back to the chip, and the nested flag makes the child run inside the
// parent's thread.
static int regmap_irq_map(irq_domain *h, unsigned int virq, unsigned long hw)
{
    regmap_irq_chip_data *data = (regmap_irq_chip_data *)h->host_data;
    irq_set_chip_data(virq, data);
    irq_set_chip(virq, &data->irq_chip);
    irq_set_status_flags(virq, IRQ_NESTED);
    irq_set_parent(virq, data->irq);
    irq_set_noprobe(virq);
    return 0;
}

static const irq_domain_ops regmap_domain_ops = {
    .map = regmap_irq_map,
    .xlate = irq_domain_xlate_onetwocell,
};

// The regular layout multiplies both strides: base 0x10, index 3, map stride 4 and irq_reg_stride
// 2 give 0x10 + 24 = 0x28.
unsigned int regmap_irq_get_irq_reg_linear(regmap_irq_chip_data *data, unsigned int base, int index)
{
    const regmap_irq_chip *chip = data->chip;
    regmap *map = data->map;
    // Deprecated fixed sub-register offsets take precedence.
    if (chip->not_fixed_stride && chip->sub_reg_offsets) {
        const regmap_irq_sub_irq_map *subreg = &chip->sub_reg_offsets[0];
        subreg = &chip->sub_reg_offsets[index];
        return base + subreg->offset[0];
    }
    return base + index * map->reg_stride * data->irq_reg_stride;
}

// Ready-made set_type_config callback for chips that keep the type in one field per register. It
// edits only the first config base, buf[0], and the next sync writes the result out.
int regmap_irq_set_type_config_simple(unsigned int **buf, unsigned int type, const regmap_irq *irq_data, int idx)
{
    const regmap_irq_type *t = &irq_data->type;
    if (t->type_reg_mask)
        buf[0][idx] &= ~t->type_reg_mask;
    else
        buf[0][idx] &= ~(t->type_falling_val | t->type_rising_val | t->type_level_low_val |
                         t->type_level_high_val);
    switch (type) {
    case IRQ_TYPE_EDGE_FALLING:
        buf[0][idx] |= t->type_falling_val;
        break;
    case IRQ_TYPE_EDGE_RISING:
        buf[0][idx] |= t->type_rising_val;
        break;
    case IRQ_TYPE_EDGE_BOTH:
        buf[0][idx] |= (t->type_falling_val | t->type_rising_val);
        break;
    case IRQ_TYPE_LEVEL_HIGH:
        buf[0][idx] |= t->type_level_high_val;
        break;
    case IRQ_TYPE_LEVEL_LOW:
        buf[0][idx] |= t->type_level_low_val;
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

// Also cleans up after a registration that stopped halfway: the structure and its pointer arrays
// are allocated zeroed, and kfree accepts null. The parent interrupt and the domain must be gone
// already, as both refer to this data.
static void regmap_irq_free_data(regmap_irq_chip_data *d)
{
    if (!d)
        return;
    if (d->virt_buf) {
        for (int i = 0; i < d->chip->num_virt_regs; i++)
            kfree(d->virt_buf[i]);
        kfree(d->virt_buf);
    }
    if (d->config_buf) {
        for (int i = 0; i < d->chip->num_config_bases; i++)
            kfree(d->config_buf[i]);
        kfree(d->config_buf);
    }
    kfree(d->type_buf);
    kfree(d->type_buf_def);
    kfree(d->wake_buf);
    kfree(d->mask_buf_def);
    kfree(d->mask_buf);
    kfree(d->main_status_buf);
    kfree(d->status_buf);
    kfree(d->status_reg_buf);
    kfree(d);
}

int regmap_add_irq_chip_fwnode(fwnode_handle *fwnode, regmap *map, int irq, int irq_flags, int irq_base,
                               const regmap_irq_chip *chip, regmap_irq_chip_data **data)
{
    regmap_irq_chip_data *d;
    // The default covers every allocation failure that jumps to err_alloc; later steps overwrite
    // it with their own result.
    int i, ret = -ENOMEM;
    int num_type_reg;
    unsigned int reg;

    if (chip->num_regs <= 0)
        return -EINVAL;
    // Clearing by reading the status and clearing by an acknowledge register exclude each other.
    if (chip->clear_on_unmask && (chip->ack_base || chip->use_ack))
        return -EINVAL;

    // These checks are what lets the rest of the code index its buffers unchecked. With a stride
    // of 4 and two registers, offset 6 is refused as misaligned and offset 8 as word 2, beyond the
    // end.
    for (i = 0; i < chip->num_irqs; i++) {
        if (chip->irqs[i].reg_offset % map->reg_stride)
            return -EINVAL;
        if (chip->irqs[i].reg_offset / map->reg_stride >= (unsigned int)chip->num_regs)
            return -EINVAL;
    }

    if (chip->not_fixed_stride) {
        dev_warn(map->dev, "not_fixed_stride is deprecated; use ->get_irq_reg() instead");
        for (i = 0; i < chip->num_regs; i++)
            if (chip->sub_reg_offsets[i].num_regs != 1)
                return -EINVAL;
    }
    if (chip->num_type_reg)
        dev_warn(map->dev, "type registers are deprecated; use config registers instead");
    if (chip->num_virt_regs || chip->virt_reg_base || chip->set_type_virt)
        dev_warn(map->dev, "virtual registers are deprecated; use config registers instead");

    // A nonzero base asks for a contiguous range of numbers, and the number actually returned
    // replaces the request. Zero leaves allocation to the domain.
    if (irq_base) {
        irq_base = irq_alloc_descs(irq_base, 0, chip->num_irqs, 0);
        if (irq_base < 0) {
            dev_warn(map->dev, "Failed to allocate IRQs: %d\n", irq_base);
            return irq_base;
        }
    }

    d = (regmap_irq_chip_data *)kzalloc(sizeof(*d), GFP_KERNEL);
    if (!d)
        return -ENOMEM;
    // Must be set before the first jump to err_alloc, because regmap_irq_free_data reads the array
    // counts through it.
    d->chip = chip;

    if (chip->num_main_regs) {
        d->main_status_buf = (unsigned int *)kcalloc(chip->num_main_regs, sizeof(*d->main_status_buf), GFP_KERNEL);
        if (!d->main_status_buf)
            goto err_alloc;
    }
    d->status_buf = (unsigned int *)kcalloc(chip->num_regs, sizeof(*d->status_buf), GFP_KERNEL);
    if (!d->status_buf)
        goto err_alloc;
    d->mask_buf = (unsigned int *)kcalloc(chip->num_regs, sizeof(*d->mask_buf), GFP_KERNEL);
    if (!d->mask_buf)
        goto err_alloc;
    d->mask_buf_def = (unsigned int *)kcalloc(chip->num_regs, sizeof(*d->mask_buf_def), GFP_KERNEL);
    if (!d->mask_buf_def)
        goto err_alloc;
    if (chip->wake_base) {
        d->wake_buf = (unsigned int *)kcalloc(chip->num_regs, sizeof(*d->wake_buf), GFP_KERNEL);
        if (!d->wake_buf)
            goto err_alloc;
    }

    // The buffer is sized for whichever registers carry the type: the mask registers, the config
    // registers or the older type registers, in that order.
    if (chip->type_in_mask)
        num_type_reg = chip->num_regs;
    else if (chip->num_config_regs)
        num_type_reg = chip->num_config_regs;
    else
        num_type_reg = chip->num_type_reg;
    if (num_type_reg) {
        d->type_buf_def = (unsigned int *)kcalloc(num_type_reg, sizeof(*d->type_buf_def), GFP_KERNEL);
        if (!d->type_buf_def)
            goto err_alloc;
        d->type_buf = (unsigned int *)kcalloc(num_type_reg, sizeof(*d->type_buf), GFP_KERNEL);
        if (!d->type_buf)
            goto err_alloc;
    }

    if (chip->num_virt_regs) {
        d->virt_buf = (unsigned int **)kcalloc(chip->num_virt_regs, sizeof(*d->virt_buf), GFP_KERNEL);
        if (!d->virt_buf)
            goto err_alloc;
        for (i = 0; i < chip->num_virt_regs; i++) {
            d->virt_buf[i] = (unsigned int *)kcalloc(chip->num_regs, sizeof(**d->virt_buf), GFP_KERNEL);
            if (!d->virt_buf[i])
                goto err_alloc;
        }
    }

    if (chip->num_config_bases && chip->num_config_regs) {
        d->config_buf = (unsigned int **)kcalloc(chip->num_config_bases, sizeof(*d->config_buf), GFP_KERNEL);
        if (!d->config_buf)
            goto err_alloc;
        for (i = 0; i < chip->num_config_bases; i++) {
            d->config_buf[i] = (unsigned int *)kcalloc(chip->num_config_regs, sizeof(**d->config_buf), GFP_KERNEL);
            if (!d->config_buf[i])
                goto err_alloc;
        }
    }

    // Each chip gets its own copy of the operations, since the name differs from chip to chip.
    d->irq_chip = regmap_irq_chip_ops;
    d->irq_chip.name = chip->name;
    d->irq = irq;
    d->map = map;
    d->irq_base = irq_base;

    if (chip->mask_base && chip->unmask_base && !chip->mask_unmask_non_inverted) {
        // Chips that named the two registers the other way round.
        dev_warn(map->dev, "mask_base and unmask_base are inverted, please fix it");
        if (chip->mask_invert)
            dev_warn(map->dev, "mask_invert=true ignored");
        d->mask_base = chip->unmask_base;
        d->unmask_base = chip->mask_base;
    } else if (chip->mask_invert) {
        dev_warn(map->dev, "mask_invert=true is deprecated; please switch to unmask_base");
        // A chip with mask_invert that only names mask_base 0x20 ends up with unmask_base 0x20 and
        // no mask register, so a set bit there enables the interrupt.
        d->mask_base = chip->unmask_base;
        d->unmask_base = chip->mask_base;
    } else {
        d->mask_base = chip->mask_base;
        d->unmask_base = chip->unmask_base;
    }

    d->irq_reg_stride = chip->irq_reg_stride ? chip->irq_reg_stride : 1;
    d->get_irq_reg = chip->get_irq_reg ? chip->get_irq_reg : regmap_irq_get_irq_reg_linear;

    // This test reads map, irq_reg_stride and get_irq_reg from the structure, so it has to come
    // after they are set.
    if (regmap_irq_can_bulk_read_status(d)) {
        d->status_reg_buf = kmalloc_array(chip->num_regs, map->format.val_bytes, GFP_KERNEL);
        if (!d->status_reg_buf)
            goto err_alloc;
    }

    __mutex_init(&d->lock, "&d->lock", nullptr);

    // Several interrupts may share a register: masks 0x01 and 0x04 in one word combine to 0x05.
    // The mask, wake and acknowledge steps below depend on this union being complete.
    for (i = 0; i < chip->num_irqs; i++)
        d->mask_buf_def[chip->irqs[i].reg_offset / map->reg_stride] |= chip->irqs[i].mask;

    // Mask all the interrupts by default.
    for (i = 0; i < chip->num_regs; i++) {
        d->mask_buf[i] = d->mask_buf_def[i];
        if (d->mask_base) {
            reg = d->get_irq_reg(d, d->mask_base, i);
            ret = regmap_update_bits(d->map, reg, d->mask_buf_def[i], d->mask_buf[i]);
            if (ret) {
                dev_err(map->dev, "Failed to set masks in 0x%x: %d\n", reg, ret);
                goto err_alloc;
            }
        }
        if (d->unmask_base) {
            reg = d->get_irq_reg(d, d->unmask_base, i);
            ret = regmap_update_bits(d->map, reg, d->mask_buf_def[i], ~d->mask_buf[i]);
            if (ret) {
                dev_err(map->dev, "Failed to set masks in 0x%x: %d\n", reg, ret);
                goto err_alloc;
            }
        }

        if (!chip->init_ack_masked)
            continue;

        // Ack masked but set interrupts.
        reg = d->get_irq_reg(d, d->chip->status_base, i);
        ret = regmap_read(map, reg, &d->status_buf[i]);
        if (ret != 0) {
            dev_err(map->dev, "Failed to read IRQ status: %d\n", ret);
            goto err_alloc;
        }
        if (chip->status_invert)
            d->status_buf[i] = ~d->status_buf[i];
        if (d->status_buf[i] && (chip->ack_base || chip->use_ack)) {
            reg = d->get_irq_reg(d, d->chip->ack_base, i);
            // At this point mask_buf holds every described bit, so status bits that belong to no
            // interrupt are not acknowledged.
            ret = regmap_irq_ack(d, reg, d->status_buf[i] & d->mask_buf[i]);
            if (ret != 0) {
                dev_err(map->dev, "Failed to ack 0x%x: %d\n", reg, ret);
                goto err_alloc;
            }
        }
    }

    // Wake is disabled by default.
    if (d->wake_buf) {
        for (i = 0; i < chip->num_regs; i++) {
            // All described bits set means no child may wake the system. With wake_invert the same
            // state is written as zeros.
            d->wake_buf[i] = d->mask_buf_def[i];
            reg = d->get_irq_reg(d, d->chip->wake_base, i);
            if (chip->wake_invert)
                ret = regmap_update_bits(d->map, reg, d->mask_buf_def[i], 0);
            else
                ret = regmap_update_bits(d->map, reg, d->mask_buf_def[i], d->wake_buf[i]);
            if (ret != 0) {
                dev_err(map->dev, "Failed to set masks in 0x%x: %d\n", reg, ret);
                goto err_alloc;
            }
        }
    }

    // The bits found in the register now become the update mask for every later sync, and a word
    // that reads as zero is skipped there. With type_invert the complement is kept.
    if (chip->num_type_reg && !chip->type_in_mask) {
        for (i = 0; i < chip->num_type_reg; ++i) {
            reg = d->get_irq_reg(d, d->chip->type_base, i);
            ret = regmap_read(map, reg, &d->type_buf_def[i]);
            if (d->chip->type_invert)
                d->type_buf_def[i] = ~d->type_buf_def[i];
            if (ret) {
                dev_err(map->dev, "Failed to get type defaults at 0x%x: %d\n", reg, ret);
                goto err_alloc;
            }
        }
    }

    // A fixed range needs a legacy domain that ties the allocated numbers to the table from index
    // 0. The domain may call regmap_irq_map, so the parent number and the chip operations have to
    // be in place by now.
    if (irq_base)
        d->domain = irq_domain_create_legacy(fwnode, chip->num_irqs, irq_base, 0, &regmap_domain_ops, d);
    else
        d->domain = irq_domain_create_linear(fwnode, chip->num_irqs, &regmap_domain_ops, d);
    if (!d->domain) {
        dev_err(map->dev, "Failed to create IRQ domain\n");
        ret = -ENOMEM;
        goto err_alloc;
    }

    // Requested last, because the handler can run at once and needs the buffers, the masks and the
    // domain. There is no primary handler, so the one-shot flag keeps the parent masked until the
    // thread has finished.
    ret = request_threaded_irq(irq, nullptr, regmap_irq_thread, irq_flags | REQ_ONESHOT, chip->name, d);
    if (ret != 0) {
        dev_err(map->dev, "Failed to request IRQ %d for %s: %d\n", irq, chip->name, ret);
        goto err_domain;
    }

    *data = d;
    return 0;

// The labels undo the steps in reverse, and falling through from the domain to the buffers is
// intended.
err_domain:
    irq_domain_remove(d->domain);
err_alloc:
    regmap_irq_free_data(d);
    return ret;
}

int regmap_add_irq_chip(regmap *map, int irq, int irq_flags, int irq_base, const regmap_irq_chip *chip,
                        regmap_irq_chip_data **data)
{
    return regmap_add_irq_chip_fwnode(map->dev ? dev_fwnode(map->dev) : nullptr, map, irq, irq_flags, irq_base,
                                      chip, data);
}

// The interrupt number must be the one used at registration, since d is the cookie that identifies
// the handler. A null d is accepted and d is freed on return.
void regmap_del_irq_chip(int irq, regmap_irq_chip_data *d)
{
    if (!d)
        return;
    // Comes first because it waits for a running handler, which uses both the domain and the
    // buffers released below.
    free_irq(irq, d);

    // Dispose of every mapping the chip made.
    for (unsigned int hwirq = 0; hwirq < (unsigned int)d->chip->num_irqs; hwirq++) {
        // Holes in the table have no interrupt; regmap_irq_get_virq refuses to map them.
        if (!d->chip->irqs[hwirq].mask)
            continue;
        unsigned int virq = irq_find_mapping(d->domain, hwirq);
        if (virq)
            irq_dispose_mapping(virq);
    }
    irq_domain_remove(d->domain);
    regmap_irq_free_data(d);
}

// The managed resource holds only a pointer to the chip data, and the parent number is taken from
// that data.
static void devm_regmap_irq_chip_release(device *dev, void *res)
{
    regmap_irq_chip_data *d = *(regmap_irq_chip_data **)res;
    regmap_del_irq_chip(d->irq, d);
}

// Compares the stored pointer with the one being looked for, so that one device can own several
// interrupt chips.
static int devm_regmap_irq_chip_match(device *dev, void *res, void *data)
{
    regmap_irq_chip_data **r = (regmap_irq_chip_data **)res;
    if (!r || !*r) {
        WARN_ON(!r || !*r);
        return 0;
    }
    return *r == data;
}

int devm_regmap_add_irq_chip_fwnode(device *dev, fwnode_handle *fwnode, regmap *map, int irq, int irq_flags,
                                    int irq_base, const regmap_irq_chip *chip, regmap_irq_chip_data **data)
{
    // Allocated before the chip is registered, so that no step after a successful registration can
    // fail and need undoing.
    regmap_irq_chip_data **ptr =
        (regmap_irq_chip_data **)devres_alloc(devm_regmap_irq_chip_release, sizeof(*ptr), GFP_KERNEL);
    if (!ptr)
        return -ENOMEM;
    regmap_irq_chip_data *d;
    int ret = regmap_add_irq_chip_fwnode(fwnode, map, irq, irq_flags, irq_base, chip, &d);
    if (ret < 0) {
        devres_free(ptr);
        return ret;
    }
    *ptr = d;
    // From here on the device owns the chip and removes it on detach, unless
    // devm_regmap_del_irq_chip does so earlier.
    devres_add(dev, ptr);
    *data = d;
    return 0;
}

int devm_regmap_add_irq_chip(device *dev, regmap *map, int irq, int irq_flags, int irq_base,
                             const regmap_irq_chip *chip, regmap_irq_chip_data **data)
{
    return devm_regmap_add_irq_chip_fwnode(dev, map->dev ? dev_fwnode(map->dev) : nullptr, map, irq, irq_flags,
                                           irq_base, chip, data);
}

void devm_regmap_del_irq_chip(device *dev, int irq, regmap_irq_chip_data *data)
{
    WARN_ON(irq != data->irq);
    // Finds the resource by its data pointer and runs the release function, which frees data; the
    // caller must not use it afterwards. A nonzero result means this device had no such resource.
    int rc = devres_release(dev, devm_regmap_irq_chip_release, devm_regmap_irq_chip_match, data);
    WARN_ON(rc != 0);
}

// Only meaningful for a chip registered with a fixed base, hence the warning on zero.
int regmap_irq_chip_get_base(regmap_irq_chip_data *data)
{
    WARN_ON(!data->irq_base);
    return data->irq_base;
}

int regmap_irq_get_virq(regmap_irq_chip_data *data, int irq)
{
    // A hole in the table has no interrupt.
    if (!data->chip->irqs[irq].mask)
        return -EINVAL;
    // Creates the mapping on first use, or returns the one that exists. The index must lie within
    // the chip's table, as the lookup above does not check it.
    return irq_create_mapping(data->domain, irq);
}

// Accepts null, so a caller whose chip was never registered gets no domain.
irq_domain *regmap_irq_get_domain(regmap_irq_chip_data *data) { return data ? data->domain : nullptr; }
