// Flip buffers: one producer (the driver, serialised by its port lock, often
// in interrupt context) fills the tail of a queue of buffers; one consumer
// (the drain work item) hands them to the port's client. The two meet only
// through release stores of `published` and `next` and acquire loads of
// them, so no lock is shared between interrupt and drain.
#include <ovrel/tty.h>
#include <ovrel/tty_flip.h>
#include <ovrel/errno.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/sched.h>
#include <ovrel/minmax.h>
#include <ovrel/kernel.h>

static void flip_buffer_reset(flip_buffer *p, int size)
{
    p->filled = 0;
    p->published = 0;
    p->looked_ahead = 0;
    p->consumed = 0;
    p->next = nullptr;
    p->flags = 0;
    p->size = size;
}

// Allocation: sizes are raised to multiples of 256; 256-character buffers
// come from the free list when it has one. Interrupt context: no sleeping.
static flip_buffer *flip_buffer_alloc(tty_port *port, size_t size)
{
    // Sizes round up to the next 256: 1 becomes 256, 300 becomes 512. Only the smallest size can
    // be served from the free list.
    size = ALIGN(size, FLIP_BUFFER_MIN_SIZE);
    flip_buffer *p = nullptr;
    if (size == FLIP_BUFFER_MIN_SIZE) {
        // A recycled buffer skips the limit check below, so small requests can still succeed when
        // the port is at its limit.
        llist_node *free = llist_del_first(&port->buf.free_list);
        if (free) {
            p = container_of(free, flip_buffer, free_link);
            goto found;
        }
    }
    // Refuse beyond the port's memory limit.
    if (atomic_read(&port->buf.bytes_allocated) >= port->buf.byte_limit)
        return nullptr;
    // Twice the size gives one array for characters and one for flags; a normal-only buffer uses
    // both for characters.
    p = (flip_buffer *)kmalloc(sizeof(flip_buffer) + 2 * size, GFP_ATOMIC | __GFP_NOWARN);
    if (!p)
        return nullptr;
found:
    flip_buffer_reset(p, (int)size);
    // The limit is tested before this addition, so the total can overshoot by one buffer: with a
    // limit of 1000 and 768 counted, a request for 512 succeeds and leaves 1280.
    atomic_add((int)size, &port->buf.bytes_allocated);
    return p;
}

// The size leaves the count here, even when the buffer is only parked on the free list, so parked
// buffers do not use up the limit.
static void flip_buffer_free(tty_port *port, flip_buffer *b)
{
    flip_buffer_head *buf = &port->buf;
    int left = atomic_sub_return(b->size, &buf->bytes_allocated);
    WARN_ON(left < 0);
    if (b->size > FLIP_BUFFER_MIN_SIZE)
        kfree(b);
    else if (b->size > 0) // the sentinel (size 0) stays
        llist_add(&b->free_link, &buf->free_list);
}

void tty_buffer_init(tty_port *port)
{
    flip_buffer_head *buf = &port->buf;
    mutex_init(&buf->lock);
    flip_buffer_reset(&buf->empty_buffer, 0);
    // The size-0 sentinel keeps head and tail non-null. It has no room, so the first insertion
    // allocates a real buffer and links it behind.
    buf->head = &buf->empty_buffer;
    buf->tail = &buf->empty_buffer;
    init_llist_head(&buf->free_list);
    atomic_set(&buf->bytes_allocated, 0);
    atomic_set(&buf->exclusive_waiters, 0);
    extern void flush_to_ldisc(work_struct * work);
    INIT_WORK(&buf->work, flush_to_ldisc);
    buf->byte_limit = FLIP_BUFFER_DEFAULT_LIMIT;
}

// Takes no lock, so neither the producer nor the drain may be running on this port.
void tty_buffer_free_all(tty_port *port)
{
    flip_buffer_head *buf = &port->buf;
    int freed = 0;
    flip_buffer *p;
    while ((p = buf->head) != nullptr) {
        buf->head = p->next;
        freed += p->size;
        if (p->size > 0)
            kfree(p);
    }
    // These were already subtracted when they were parked, so they are freed without being added
    // to the freed sum.
    llist_node *llist = llist_del_all(&buf->free_list);
    while (llist) {
        flip_buffer *b = container_of(llist, flip_buffer, free_link);
        // The link lies inside the buffer, so it must be read before the buffer is freed.
        llist = llist->next;
        kfree(b);
    }
    flip_buffer_reset(&buf->empty_buffer, 0);
    buf->head = &buf->empty_buffer;
    buf->tail = &buf->empty_buffer;
    int still = atomic_xchg(&buf->bytes_allocated, 0) - freed;
    WARN(still != 0, "we still have not freed %d bytes!", still);
}

unsigned int tty_buffer_space_avail(tty_port *port)
{
    int space = port->buf.byte_limit - atomic_read(&port->buf.bytes_allocated);
    // The difference goes negative when the last allocation overshot the limit or the limit was
    // lowered below what is in use.
    return (unsigned int)max(space, 0);
}

int tty_buffer_set_limit(tty_port *port, int limit)
{
    if (limit < FLIP_BUFFER_MIN_SIZE)
        return -EINVAL;
    port->buf.byte_limit = limit;
    return 0;
}

// Room in the tail for `size` characters (with a flag array when `flags`).
static int __tty_buffer_request_room(tty_port *port, size_t size, bool flags)
{
    flip_buffer_head *buf = &port->buf;
    flip_buffer *b = buf->tail;
    bool normal_only = b->flags & FLIP_BUFFER_NORMAL_ONLY;
    // A normal-only buffer of size 256 holds 512 characters, so with 300 filled it has 212 left.
    size_t left = (normal_only ? 2 * (size_t)b->size : (size_t)b->size) - (size_t)b->filled;
    // A normal-only tail has no flag array: flagged input needs a new one.
    bool change = normal_only && flags;
    if (!change && left >= size)
        return (int)size;

    flip_buffer *n = flip_buffer_alloc(port, size);
    // With no new buffer, the caller gets whatever the old tail still holds, possibly less than
    // asked. Flagged input cannot go into a normal-only tail at all, hence 0.
    if (!n)
        return change ? 0 : (int)left;
    n->flags = flags ? 0 : FLIP_BUFFER_NORMAL_ONLY;
    buf->tail = n;
    // Publish everything the old tail holds before linking the new one.
    smp_store_release(&b->published, b->filled);
    // Once the link is visible the drain may free the old buffer, so the producer must not touch
    // it afterwards. Any unused room in it is abandoned.
    smp_store_release(&b->next, n);
    return (int)size;
}

unsigned int tty_buffer_request_room(tty_port *port, size_t size)
{
    // Asking for a flag array makes the reserved room fit later insertions with or without flags.
    return (unsigned int)__tty_buffer_request_room(port, size, true);
}

// Copies in chunks and returns how many characters were stored, which is short when memory or the
// limit runs out. The drain sees them after a push, or earlier if a later insertion moves to a new
// tail.
size_t tty_insert_flip_string_fixed_flag(tty_port *port, const u8 *chars, u8 flag, size_t size)
{
    bool flags = flag != TTY_NORMAL;
    size_t copied = 0;
    do {
        size_t goal = min(size - copied, (size_t)FLIP_BUFFER_MAX_REQUEST);
        int space = __tty_buffer_request_room(port, goal, flags);
        // Read the tail only after the request, which may have replaced it.
        flip_buffer *tb = port->buf.tail;
        if (space <= 0)
            break;
        memcpy(flip_buffer_chars(tb, tb->filled), chars, space);
        // A tail with a flag array needs its flags written even for normal input, since the drain
        // passes that array on.
        if (!(tb->flags & FLIP_BUFFER_NORMAL_ONLY))
            memset(flip_buffer_flags(tb, tb->filled), flag, space);
        tb->filled += space;
        copied += space;
        chars += space;
    } while (copied < size);
    return copied;
}

size_t tty_insert_flip_string_flags(tty_port *port, const u8 *chars, const u8 *flags, size_t size)
{
    size_t copied = 0;
    do {
        size_t goal = min(size - copied, (size_t)FLIP_BUFFER_MAX_REQUEST);
        int space = __tty_buffer_request_room(port, goal, true);
        flip_buffer *tb = port->buf.tail;
        if (space <= 0)
            break;
        memcpy(flip_buffer_chars(tb, tb->filled), chars, space);
        memcpy(flip_buffer_flags(tb, tb->filled), flags, space);
        tb->filled += space;
        copied += space;
        chars += space;
        flags += space;
    } while (copied < size);
    return copied;
}

size_t __tty_insert_flip_char(tty_port *port, u8 ch, u8 flag)
{
    bool flags = flag != TTY_NORMAL;
    if (!__tty_buffer_request_room(port, 1, flags))
        return 0;
    flip_buffer *tb = port->buf.tail;
    if (!(tb->flags & FLIP_BUFFER_NORMAL_ONLY))
        *flip_buffer_flags(tb, tb->filled) = flag;
    *flip_buffer_chars(tb, tb->filled++) = ch;
    return 1;
}

// The characters count as filled before the caller has written them, so it must write all the
// returned number before the next push or insertion, either of which can publish them.
size_t tty_prepare_flip_string(tty_port *port, u8 **chars, size_t size)
{
    int space = __tty_buffer_request_room(port, size, false);
    if (space > 0) {
        flip_buffer *tb = port->buf.tail;
        *chars = flip_buffer_chars(tb, tb->filled);
        if (!(tb->flags & FLIP_BUFFER_NORMAL_ONLY))
            memset(flip_buffer_flags(tb, tb->filled), TTY_NORMAL, space);
        tb->filled += space;
    }
    return space > 0 ? (size_t)space : 0;
}

static void tty_flip_buffer_commit(flip_buffer *tail)
{
    // The release makes the characters and flags visible before the count that covers them; it
    // pairs with the acquire load in the drain.
    smp_store_release(&tail->published, tail->filled);
}

void tty_flip_buffer_push(tty_port *port)
{
    tty_flip_buffer_commit(port->buf.tail);
    queue_work(system_unbound_wq, &port->buf.work);
}

size_t tty_insert_flip_string_and_push_buffer(tty_port *port, const u8 *chars, size_t size)
{
    unsigned long flags;
    // Takes the port lock itself, so the caller must not hold it. The commit stays inside because
    // another producer could replace the tail.
    spin_lock_irqsave(&port->lock, flags);
    size = tty_insert_flip_string(port, chars, size);
    if (size)
        tty_flip_buffer_commit(port->buf.tail);
    spin_unlock_irqrestore(&port->lock, flags);
    queue_work(system_unbound_wq, &port->buf.work);
    return size;
}

// ---- consumer side ----

size_t tty_ldisc_receive_buf(tty_ldisc *ld, const u8 *p, const u8 *f, size_t count)
{
    if (ld->ops->receive_buf2)
        return ld->ops->receive_buf2(ld->tty, p, f, count);
    // With room for 100 and 256 offered, 100 are passed on and reported as taken; the other 156
    // stay queued.
    count = min((size_t)ld->tty->input_room, count);
    if (count && ld->ops->receive_buf)
        ld->ops->receive_buf(ld->tty, p, f, count);
    return count;
}

// Shows input the client could not take yet to its lookahead (flow-control
// characters act even while the discipline is full).
static void lookahead_bufs(tty_port *port, flip_buffer *head)
{
    // Normal delivery advances only the consumed mark. With 40 consumed, 0 looked ahead and 100
    // published, the lookahead starts at 40 and shows 60.
    head->looked_ahead = max(head->looked_ahead, head->consumed);
    while (head) {
        int published = smp_load_acquire(&head->published);
        flip_buffer *next = smp_load_acquire(&head->next);
        if (head->looked_ahead < published) {
            const u8 *p = flip_buffer_chars(head, head->looked_ahead);
            const u8 *f = nullptr;
            if (!(head->flags & FLIP_BUFFER_NORMAL_ONLY))
                f = flip_buffer_flags(head, head->looked_ahead);
            size_t count = published - head->looked_ahead;
            if (port->client_operations->lookahead_buf)
                port->client_operations->lookahead_buf(port, p, f, count);
            // Advancing the mark keeps later passes from showing the same characters again.
            head->looked_ahead += (int)count;
        }
        head = next;
    }
}

static size_t receive_buf(tty_port *port, flip_buffer *head, size_t count)
{
    u8 *p = flip_buffer_chars(head, head->consumed);
    // A null flag pointer tells the client that every character is normal.
    const u8 *f = nullptr;
    if (!(head->flags & FLIP_BUFFER_NORMAL_ONLY))
        f = flip_buffer_flags(head, head->consumed);
    size_t n = port->client_operations->receive_buf(port, p, f, count);
    if (n > 0)
        memset(p, 0, n); // no received data stays in memory
    return n;
}

void flush_to_ldisc(work_struct *work)
{
    tty_port *port = container_of(work, tty_port, buf.work);
    flip_buffer_head *buf = &port->buf;

    mutex_lock(&buf->lock);
    while (true) {
        // An exclusive user waits: let it in.
        if (atomic_read(&buf->exclusive_waiters))
            break;
        flip_buffer *head = buf->head;
        // next before published: a buffer left behind is fully consumed.
        flip_buffer *next = smp_load_acquire(&head->next);
        int published = smp_load_acquire(&head->published);
        size_t count = (size_t)(published - head->consumed);
        if (!count) {
            // The last buffer is kept even when empty, because the producer may still be filling
            // it.
            if (!next)
                break;
            buf->head = next;
            flip_buffer_free(port, head);
            continue;
        }
        size_t rcvd = receive_buf(port, head, count);
        head->consumed += (int)rcvd;
        if (rcvd < count)
            lookahead_bufs(port, head);
        // The client took nothing, so looping would spin. The rest waits until the work is queued
        // again, as tty_buffer_restart_work does.
        if (!rcvd)
            break;
        cond_resched();
    }
    mutex_unlock(&buf->lock);
}

void tty_buffer_flush(tty_struct *tty, tty_ldisc *ld)
{
    tty_port *port = tty->port;
    flip_buffer_head *buf = &port->buf;

    // Raised before taking the mutex, so a running drain stops after its current chunk instead of
    // emptying the whole queue first.
    atomic_inc(&buf->exclusive_waiters);
    mutex_lock(&buf->lock);
    flip_buffer *next;
    while ((next = smp_load_acquire(&buf->head->next)) != nullptr) {
        flip_buffer_free(port, buf->head);
        buf->head = next;
    }
    // The remaining buffer may still be the producer's tail, so it is emptied by moving the marks.
    // Characters filled but not yet published survive the flush.
    buf->head->consumed = buf->head->published;
    buf->head->looked_ahead = buf->head->published;
    if (ld && ld->ops->flush_buffer)
        ld->ops->flush_buffer(tty);
    atomic_dec(&buf->exclusive_waiters);
    mutex_unlock(&buf->lock);
}

// Lock and unlock halves of a pair used across callers.
void tty_buffer_lock_exclusive(tty_port *port) __no_thread_safety_analysis
{
    atomic_inc(&port->buf.exclusive_waiters);
    mutex_lock(&port->buf.lock);
}

void tty_buffer_unlock_exclusive(tty_port *port) __no_thread_safety_analysis
{
    flip_buffer_head *buf = &port->buf;
    // Must be read under the mutex, since the drain may free the head once it is released.
    bool restart = buf->head->published != buf->head->consumed;
    // Dropped before the work is queued, or the drain could see a waiter and quit at once.
    atomic_dec(&buf->exclusive_waiters);
    mutex_unlock(&buf->lock);
    if (restart)
        queue_work(system_unbound_wq, &buf->work);
}

bool tty_buffer_restart_work(tty_port *port)
{
    return queue_work(system_unbound_wq, &port->buf.work);
}

bool tty_buffer_cancel_work(tty_port *port)
{
    // Waits for a running drain to finish, so the caller must not hold the buffer mutex, which the
    // drain needs.
    return cancel_work_sync(&port->buf.work);
}

void tty_buffer_flush_work(tty_port *port)
{
    (void)flush_work(&port->buf.work); // whether it was queued does not matter
}
