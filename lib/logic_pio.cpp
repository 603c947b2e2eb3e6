// The logical I/O-port space. Ranges are placed in registration order: MMIO
// windows of host bridges from port 0 up to MMIO_UPPER_LIMIT, indirect hosts
// from MMIO_UPPER_LIMIT up to IO_SPACE_LIMIT. Writers serialise on a mutex;
// readers (translations and the port accessors, which may run in any
// context) walk the list under RCU.
#define pr_fmt(fmt) "LOGIC PIO: " fmt

#include <ovrel/logic_pio.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/mutex.h>
#include <ovrel/printk.h>
#include <ovrel/rcupdate.h>

// Keeps one list of port ranges and uses it to turn logical port numbers into host addresses and
// back, and to carry out port reads and writes. Registration chooses the first port of a range
// from the entries already listed, then links the finished entry in a single publishing step. An
// access to a memory-mapped port goes straight to the port window, while an indirect port is
// looked up in the list and handed to its host's accessors. Unregistering unlinks the entry and
// waits for readers, so the owner must keep a range's memory intact until that call returns.
LIST_HEAD(io_range_list);
static DEFINE_MUTEX(io_range_mutex);

// Serves as the failure value of the translations, so callers must test for it before using a
// result as a port or address.
#define PIO_ALL_ONES (~0UL)
#define PIO_SIZE_64K 0x10000UL

// Publish a fully initialised entry to readers walking forward.
static void range_list_add_tail_rcu(list_head *n, list_head *head)
{
    list_head *prev = head->prev;

    // Both links of the new entry are set before it becomes reachable; a reader could otherwise
    // follow an unset next pointer.
    n->next = head;
    n->prev = prev;
    // The release ordering of this store pairs with rcu_dereference in for_each_range_rcu, so a
    // reader that sees the entry also sees its fields.
    rcu_assign_pointer(prev->next, n);
    // Readers only walk forward, so the back link can be updated last with a plain store under the
    // mutex.
    head->prev = n;
}

// Unlink without poisoning `next`: a reader standing on the entry must
// still be able to walk on until the grace period ends.
static void range_list_del_rcu(list_head *e)
{
    e->next->prev = e->prev;
    // One store takes the entry out of the forward walk. A concurrent reader sees either the old
    // or the new successor, and both lead on to the list head.
    WRITE_ONCE(e->prev->next, e->next);
    // Only writers follow prev, so it can be poisoned at once, without waiting for readers.
    e->prev = LIST_POISON2;
}

// Must run inside an RCU read section. The comma expression sets pos only after the head test, so
// the list head is not treated as a range; after a full walk pos still names the last entry, not
// null.
#define for_each_range_rcu(pos)                                                  \
    for (list_head *__l = rcu_dereference(io_range_list.next);                   \
         __l != &io_range_list && ((pos) = list_entry(__l, logic_pio_range, list), true); \
         __l = rcu_dereference(__l->next))

// Fills in port_start, and possibly a smaller length, in the caller's structure and links that
// same structure into the list. It must therefore stay allocated while registered. On failure
// nothing is linked.
int logic_pio_register_range(logic_pio_range *new_range)
{
    // A zero length is refused here, which also keeps the later "length - 1" sums from wrapping.
    // An indirect range needs its operations because the port accessors call them without a null
    // test.
    if (!new_range || !new_range->owner_fwnode || !new_range->length ||
        (new_range->kind == LOGIC_PIO_INDIRECT && !new_range->accessor_ops))
        return -EINVAL;

    resource_size_t start = new_range->host_start;
    resource_size_t end = start + new_range->length;
    resource_size_t mmio_end = 0;
    resource_size_t iio_cursor = MMIO_UPPER_LIMIT;
    logic_pio_range *range;
    int ret = 0;

    // The mutex is held from the first check to the linking, so two registrations cannot pick the
    // same ports or both pass the duplicate test.
    mutex_lock(&io_range_mutex);
    list_for_each_entry(range, &io_range_list, list) {
        // An owner may have one range of either kind, since find_io_range_by_fwnode and
        // logic_pio_trans_hwaddr stop at the first match.
        if (range->owner_fwnode == new_range->owner_fwnode) {
            ret = -EEXIST;
            goto out;
        }
        if (range->kind == LOGIC_PIO_CPU_MMIO && new_range->kind == LOGIC_PIO_CPU_MMIO) {
            // Host windows may neither overlap nor touch.
            if (start < range->host_start + range->length && end >= range->host_start) {
                ret = -EFAULT;
                goto out;
            }
            // Overwritten rather than summed: entries are appended in port order, so the last
            // memory-mapped one gives the next free port.
            mmio_end = range->port_start + range->length;
        } else if (range->kind == LOGIC_PIO_INDIRECT && new_range->kind == LOGIC_PIO_INDIRECT) {
            // The listed lengths are added up: with hosts of 0x1000 and 0x2000 ports present, the
            // next one starts 0x3000 above MMIO_UPPER_LIMIT.
            iio_cursor += range->length;
        }
    }

    if (new_range->kind == LOGIC_PIO_CPU_MMIO) {
        if (mmio_end + new_range->length - 1 > MMIO_UPPER_LIMIT) {
            // Only a request above 64K can get past this test, because when a smaller one does not
            // fit, 64K does not fit either.
            if (mmio_end + PIO_SIZE_64K - 1 > MMIO_UPPER_LIMIT) {
                ret = -E2BIG;
                goto out;
            }
            // The call still answers 0 after this cut, so the caller has to read length back to
            // learn how many ports it received.
            new_range->length = PIO_SIZE_64K;
            pr_warn("Requested IO range too big, new size set to 64K\n");
        }
        new_range->port_start = mmio_end;
    } else if (new_range->kind == LOGIC_PIO_INDIRECT) {
        // Indirect ranges are not shortened; one that does not fit is refused.
        if (iio_cursor + new_range->length - 1 > IO_SPACE_LIMIT) {
            ret = -E2BIG;
            goto out;
        }
        new_range->port_start = iio_cursor;
    } else {
        // An unknown kind is detected only after the walk, so a duplicate owner is reported as
        // -EEXIST first.
        ret = -EINVAL;
        goto out;
    }
    // Linking comes last because readers do not take the mutex and may use port_start and length
    // as soon as the entry is visible.
    range_list_add_tail_rcu(&new_range->list, &io_range_list);
out:
    mutex_unlock(&io_range_mutex);
    return ret;
}

// The range must be registered, as its links are followed without a check. The caller must be able
// to sleep and must not be inside an RCU read section, where the wait could not end.
void logic_pio_unregister_range(logic_pio_range *range)
{
    mutex_lock(&io_range_mutex);
    range_list_del_rcu(&range->list);
    mutex_unlock(&io_range_mutex);
    // Waits for readers that may still stand on the entry, including indirect accessors in
    // progress. The mutex is already released, so other writers are not held up meanwhile.
    synchronize_rcu();
}

// Answers null when the owner has no range. The pointer is handed out after the read section ends,
// so the caller must see to it that the range stays registered while it is used.
logic_pio_range *find_io_range_by_fwnode(fwnode_handle *fwnode)
{
    logic_pio_range *range, *found = nullptr;

    rcu_read_lock();
    for_each_range_rcu(range) {
        if (range->owner_fwnode == fwnode) {
            found = range;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

// The range holding `pio`; the caller holds the RCU read lock.
static logic_pio_range *find_io_range_rcu(unsigned long pio)
{
    logic_pio_range *range;

    for_each_range_rcu(range) {
        if (range->port_start <= pio && pio < range->port_start + range->length)
            return range;
    }
    pr_err("PIO entry token 0x%lx invalid\n", pio);
    return nullptr;
}

// Keeps the offset within the range: with port_start 0x1000 and host_start 0x80000000, port 0x1010
// gives 0x80000010. A port in no range gives the all-ones value.
resource_size_t logic_pio_to_hwaddr(unsigned long pio)
{
    resource_size_t addr = (resource_size_t)PIO_ALL_ONES;

    // The section covers the arithmetic as well as the lookup, because host_start and port_start
    // are read from the entry.
    rcu_read_lock();
    logic_pio_range *range = find_io_range_rcu(pio);
    if (range)
        addr = range->host_start + (pio - range->port_start);
    rcu_read_unlock();
    return addr;
}

// Translates for indirect hosts only; a memory-mapped owner is answered like a missing one, and
// logic_pio_trans_cpuaddr serves those. Only size is compared with the range, so addr must be an
// address of that host's range.
unsigned long logic_pio_trans_hwaddr(fwnode_handle *fwnode, resource_size_t addr,
                                     resource_size_t size)
{
    unsigned long port = PIO_ALL_ONES;

    rcu_read_lock();
    // The walk is written out here instead of calling find_io_range_by_fwnode, so that the entry
    // is used within the same read section that found it.
    logic_pio_range *range = nullptr, *pos;
    for_each_range_rcu(pos) {
        if (pos->owner_fwnode == fwnode) {
            range = pos;
            break;
        }
    }
    if (!range || range->kind == LOGIC_PIO_CPU_MMIO) {
        pr_err("IO range not found or invalid\n");
    } else if (range->length < size) {
        // Copied to a local because %pa prints through a pointer to a resource_size_t.
        resource_size_t length = range->length;
        pr_err("resource size %pa cannot fit in IO range size %pa\n", &size, &length);
    } else {
        // With host_start 0x100, address 0x120 becomes port_start + 0x20.
        port = (unsigned long)(addr - range->host_start + range->port_start);
    }
    rcu_read_unlock();
    return port;
}

unsigned long logic_pio_trans_cpuaddr(resource_size_t addr)
{
    logic_pio_range *range;
    unsigned long port = PIO_ALL_ONES;

    rcu_read_lock();
    for_each_range_rcu(range) {
        // Indirect ranges are skipped because their host_start is not a CPU address and could
        // match addr by chance.
        if (range->kind != LOGIC_PIO_CPU_MMIO)
            continue;
        if (range->host_start <= addr && addr < range->host_start + range->length) {
            port = (unsigned long)(addr - range->host_start + range->port_start);
            break;
        }
    }
    rcu_read_unlock();
    // The sentinel doubles as the "not found" flag, so the message can be printed after the read
    // section ends.
    if (port == PIO_ALL_ONES)
        pr_err("addr %pa not registered in io_range_list\n", &addr);
    return port;
}

// The port accessors. Ports below MMIO_UPPER_LIMIT are memory mapped in the
// port window; ports up to IO_SPACE_LIMIT belong to indirect hosts, whose
// accessors run with the RCU read lock held so that the range cannot go
// away underneath them; anything beyond is ignored. A read that reaches no
// device answers all ones.
static inline bool pio_is_mmio(unsigned long addr) { return addr < MMIO_UPPER_LIMIT; }
static inline bool pio_is_indirect(unsigned long addr)
{
    // The upper bound is exclusive, so IO_SPACE_LIMIT itself reaches no device.
    return addr >= MMIO_UPPER_LIMIT && addr < IO_SPACE_LIMIT;
}

// Builds the four accessors for one width. The string forms access the same port count times and
// copy through memcpy, so the buffer may be unaligned; one barrier serves the whole burst.
// Indirect hosts receive the logical port number, not an offset, and since they run inside the
// read section they must not sleep. After the unlock the range pointer is only tested for null,
// not followed.
#define BUILD_LOGIC_IO(bwl, type)                                                \
    type logic_in##bwl(unsigned long addr)                                       \
    {                                                                            \
        type ret = (type)~0U;                                                    \
        if (pio_is_mmio(addr)) {                                                 \
            ret = __raw_read##bwl(io_port_window + addr);                        \
            __io_ar();                                                           \
        } else if (pio_is_indirect(addr)) {                                      \
            rcu_read_lock();                                                     \
            logic_pio_range *range = find_io_range_rcu(addr);                    \
            if (range)                                                           \
                ret = (type)range->accessor_ops->read_one(range->accessor_data,  \
                                                          addr, sizeof(type));   \
            rcu_read_unlock();                                                   \
            WARN_ON_ONCE(!range);                                                \
        }                                                                        \
        return ret;                                                              \
    }                                                                            \
                                                                                 \
    void logic_out##bwl(type value, unsigned long addr)                          \
    {                                                                            \
        if (pio_is_mmio(addr)) {                                                 \
            __io_bw();                                                           \
            __raw_write##bwl(value, io_port_window + addr);                      \
        } else if (pio_is_indirect(addr)) {                                      \
            rcu_read_lock();                                                     \
            logic_pio_range *range = find_io_range_rcu(addr);                    \
            if (range)                                                           \
                range->accessor_ops->write_one(range->accessor_data, addr, value, \
                                               sizeof(type));                    \
            rcu_read_unlock();                                                   \
            WARN_ON_ONCE(!range);                                                \
        }                                                                        \
    }                                                                            \
                                                                                 \
    void logic_ins##bwl(unsigned long addr, void *buffer, unsigned int count)    \
    {                                                                            \
        if (pio_is_mmio(addr)) {                                                 \
            u8 *dst = (u8 *)buffer;                                              \
            for (unsigned int i = 0; i < count; i++) {                           \
                type v = __raw_read##bwl(io_port_window + addr);                 \
                __builtin_memcpy(dst + i * sizeof(type), &v, sizeof(type));      \
            }                                                                    \
            __io_ar();                                                           \
        } else if (pio_is_indirect(addr)) {                                      \
            rcu_read_lock();                                                     \
            logic_pio_range *range = find_io_range_rcu(addr);                    \
            if (range)                                                           \
                range->accessor_ops->read_many(range->accessor_data, addr, buffer, \
                                               sizeof(type), count);             \
            rcu_read_unlock();                                                   \
            WARN_ON_ONCE(!range);                                                \
        }                                                                        \
    }                                                                            \
                                                                                 \
    void logic_outs##bwl(unsigned long addr, const void *buffer, unsigned int count) \
    {                                                                            \
        if (pio_is_mmio(addr)) {                                                 \
            const u8 *src = (const u8 *)buffer;                                  \
            __io_bw();                                                           \
            for (unsigned int i = 0; i < count; i++) {                           \
                type v;                                                          \
                __builtin_memcpy(&v, src + i * sizeof(type), sizeof(type));      \
                __raw_write##bwl(v, io_port_window + addr);                      \
            }                                                                    \
        } else if (pio_is_indirect(addr)) {                                      \
            rcu_read_lock();                                                     \
            logic_pio_range *range = find_io_range_rcu(addr);                    \
            if (range)                                                           \
                range->accessor_ops->write_many(range->accessor_data, addr, buffer, \
                                                sizeof(type), count);            \
            rcu_read_unlock();                                                   \
            WARN_ON_ONCE(!range);                                                \
        }                                                                        \
    }

// The suffix also selects the __raw_read and __raw_write helpers, so it must match the width of
// the type.
BUILD_LOGIC_IO(b, u8)
BUILD_LOGIC_IO(w, u16)
BUILD_LOGIC_IO(l, u32)
