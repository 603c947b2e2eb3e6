#pragma once
// The futex call's user-visible values and records: operation codes and
// flags, the word bits of priority-inheritance and robust locks, the
// robust-list head and the vector-wait record.
#include <ovrel/types.h>

// Commands (the operation word with the flag bits cleared).
#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_FD 2 // retired
#define FUTEX_REQUEUE 3
#define FUTEX_CMP_REQUEUE 4
#define FUTEX_WAKE_OP 5
#define FUTEX_LOCK_PI 6
#define FUTEX_UNLOCK_PI 7
#define FUTEX_TRYLOCK_PI 8
#define FUTEX_WAIT_BITSET 9
#define FUTEX_WAKE_BITSET 10
#define FUTEX_WAIT_REQUEUE_PI 11
#define FUTEX_CMP_REQUEUE_PI 12
#define FUTEX_LOCK_PI2 13

// Flags of the operation word.
#define FUTEX_PRIVATE_FLAG 128
#define FUTEX_CLOCK_REALTIME 256
#define FUTEX_CMD_MASK (~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME))

// The match-any bit set of the bit-set operations.
#define FUTEX_BITSET_MATCH_ANY 0xffffffffU

// Bits of a priority-inheritance or robust lock word.
#define FUTEX_WAITERS 0x80000000U
#define FUTEX_OWNER_DIED 0x40000000U
#define FUTEX_TID_MASK 0x3fffffffU

// The longest robust list the exit clean-up walks.
#define ROBUST_LIST_LIMIT 2048

// Wake-op encoding of val3: shift flag (bit 31), operation (30-28),
// comparison (27-24), operand (23-12), comparison argument (11-0).
#define FUTEX_OP_SET 0
#define FUTEX_OP_ADD 1
#define FUTEX_OP_OR 2
#define FUTEX_OP_ANDN 3
#define FUTEX_OP_XOR 4
#define FUTEX_OP_OPARG_SHIFT 8 // in the 4-bit operation field: the shift flag
#define FUTEX_OP_CMP_EQ 0
#define FUTEX_OP_CMP_NE 1
#define FUTEX_OP_CMP_LT 2
#define FUTEX_OP_CMP_LE 3
#define FUTEX_OP_CMP_GT 4
#define FUTEX_OP_CMP_GE 5
#define FUTEX_OP(op, oparg, cmp, cmparg) \
    ((((op) & 0xf) << 28) | (((cmp) & 0xf) << 24) | (((oparg) & 0xfff) << 12) | ((cmparg) & 0xfff))

// Vector wait: flags of a record and the largest number of records.
#define FUTEX2_SIZE_U32 0x02
#define FUTEX2_PRIVATE FUTEX_PRIVATE_FLAG
#define FUTEX_WAITV_MAX 128

// One record of the vector wait (the same layout for 32-bit callers).
struct futex_waitv {
    u64 val;         // expected value; its low 32 bits are compared
    u64 uaddr;       // the futex word
    u32 flags;       // FUTEX2_SIZE_U32, optionally FUTEX2_PRIVATE
    u32 __reserved;  // 0
};
static_assert(sizeof(futex_waitv) == 24);
static_assert(__builtin_offsetof(futex_waitv, uaddr) == 8);
static_assert(__builtin_offsetof(futex_waitv, flags) == 16);
static_assert(__builtin_offsetof(futex_waitv, __reserved) == 20);

// Every robust-list entry begins with the pointer to the next one; bit 0 of
// the pointers marks a priority-inheritance futex.
struct robust_list {
    robust_list __user *next;
};
static_assert(sizeof(robust_list) == 8);

// The per-thread head registered with set_robust_list.
struct robust_list_head {
    robust_list list;              // first entry; the list ends back at the head
    long futex_offset;             // from an entry to its futex word
    robust_list __user *list_op_pending; // being taken or released, or null
};
static_assert(sizeof(robust_list_head) == 24);
static_assert(__builtin_offsetof(robust_list_head, futex_offset) == 8);
static_assert(__builtin_offsetof(robust_list_head, list_op_pending) == 16);

// The 32-bit callers' head: pointers and the offset are 32-bit numbers.
struct compat_robust_list_head {
    u32 list;
    s32 futex_offset;
    u32 list_op_pending;
};
static_assert(sizeof(compat_robust_list_head) == 12);
static_assert(__builtin_offsetof(compat_robust_list_head, futex_offset) == 4);
static_assert(__builtin_offsetof(compat_robust_list_head, list_op_pending) == 8);
