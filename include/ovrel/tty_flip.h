#pragma once
// Flip buffers: received characters travel from a driver (often in
// interrupt context) to the port's client (the line discipline) through a
// queue of buffers filled at the tail and drained by a work item.
#include <ovrel/types.h>
#include <ovrel/atomic.h>
#include <ovrel/llist.h>
#include <ovrel/mutex.h>
#include <ovrel/workqueue.h>

struct tty_port;
struct tty_struct;
struct tty_ldisc;

// One buffer, allocated together with its data area: characters at
// 0..size-1, flag bytes at size..2*size-1 (a normal-only buffer uses the
// whole area for characters).
struct flip_buffer {
    union {
        flip_buffer *next;    // next buffer in the queue
        llist_node free_link; // link in the free list when recycled
    };
    int filled;       // written by the producer
    int size;         // capacity in characters (0 for the sentinel)
    int published;    // published to the consumer (release store)
    int looked_ahead; // already shown to the client's lookahead
    int consumed;
    int flags;        // FLIP_BUFFER_NORMAL_ONLY
    // the data area follows the record
};
#define FLIP_BUFFER_NORMAL_ONLY 0x1

static inline u8 *flip_buffer_chars(flip_buffer *b, unsigned int ofs) { return (u8 *)(b + 1) + ofs; }
static inline u8 *flip_buffer_flags(flip_buffer *b, unsigned int ofs)
{
    return (u8 *)(b + 1) + ofs + b->size;
}

// The queue of one port.
struct flip_buffer_head {
    flip_buffer *head;          // being consumed
    work_struct work;           // the drain
    mutex lock;                 // held by the drain and exclusive users
    atomic_t exclusive_waiters; // the drain yields while nonzero
    flip_buffer empty_buffer;   // the sentinel that starts every queue
    llist_head free_list;       // recycled 256-character buffers
    atomic_t bytes_allocated;   // characters allocated
    int byte_limit;
    flip_buffer *tail;          // being filled
};

#define FLIP_BUFFER_MIN_SIZE 256
#define FLIP_BUFFER_DEFAULT_LIMIT 655360
// Largest single insert request: half a page less the header, in 256s.
#define FLIP_BUFFER_MAX_REQUEST ((((4096 - 32) / 2) / 256) * 256)
static_assert(FLIP_BUFFER_MAX_REQUEST == 1792);

// Producer side (the driver, under its port lock).
unsigned int tty_buffer_request_room(tty_port *port, size_t size);
size_t __tty_insert_flip_char(tty_port *port, u8 ch, u8 flag);
size_t tty_insert_flip_string_fixed_flag(tty_port *port, const u8 *chars, u8 flag, size_t size);
size_t tty_insert_flip_string_flags(tty_port *port, const u8 *chars, const u8 *flags, size_t size);
// Reserves up to `size` normal characters and hands back where to write.
size_t tty_prepare_flip_string(tty_port *port, u8 **chars, size_t size);
void tty_flip_buffer_push(tty_port *port);
// Inserts and publishes under the port's own lock (producers that are not
// interrupts, like pseudo terminals).
size_t tty_insert_flip_string_and_push_buffer(tty_port *port, const u8 *chars, size_t size);
unsigned int tty_buffer_space_avail(tty_port *port);
[[nodiscard]] int tty_buffer_set_limit(tty_port *port, int limit);

static inline size_t tty_insert_flip_char(tty_port *port, u8 ch, u8 flag)
{
    return __tty_insert_flip_char(port, ch, flag);
}
static inline size_t tty_insert_flip_string(tty_port *port, const u8 *chars, size_t size)
{
    return tty_insert_flip_string_fixed_flag(port, chars, 0, size);
}

// Consumer side and life cycle.
void tty_buffer_flush(tty_struct *tty, tty_ldisc *ld);
void tty_buffer_lock_exclusive(tty_port *port);
void tty_buffer_unlock_exclusive(tty_port *port);
bool tty_buffer_restart_work(tty_port *port);
bool tty_buffer_cancel_work(tty_port *port);
void tty_buffer_flush_work(tty_port *port);
void tty_buffer_init(tty_port *port);
void tty_buffer_free_all(tty_port *port);
