#pragma once
// The user records of the serial-line ioctls: line information and the
// interrupt counters.
#include <ovrel/types.h>

// Serial line information (get/set serial info).
struct serial_struct {
    int type;
    int line;
    unsigned int port;
    int irq;
    int flags;
    int xmit_fifo_size;
    int custom_divisor;
    int baud_base;
    unsigned short close_delay;
    char io_type;
    char reserved_char[1];
    int hub6;
    unsigned short closing_wait;  // hundredths of a second
    unsigned short closing_wait2;
    unsigned char *iomem_base;
    unsigned short iomem_reg_shift;
    unsigned int port_high;
    unsigned long iomap_base;
};
static_assert(sizeof(serial_struct) == 72);
static_assert(__builtin_offsetof(serial_struct, close_delay) == 32);
static_assert(__builtin_offsetof(serial_struct, closing_wait) == 40);
static_assert(__builtin_offsetof(serial_struct, iomem_base) == 48);
static_assert(__builtin_offsetof(serial_struct, port_high) == 60);
static_assert(__builtin_offsetof(serial_struct, iomap_base) == 64);

// Flags that no longer have an effect (setting them is reported).
#define ASYNC_SPD_HI 0x0010
#define ASYNC_SPD_VHI 0x0020
#define ASYNC_SPD_SHI 0x1000
#define ASYNC_SPD_CUST 0x0030
#define ASYNC_SPD_WARP 0x1010
#define ASYNC_SPD_MASK 0x1030
#define ASYNC_SESSION_LOCKOUT 0x0100
#define ASYNC_PGRP_LOCKOUT 0x0200
#define ASYNC_CALLOUT_NOHUP 0x0400
#define ASYNC_AUTOPROBE 0x8000
#define ASYNC_DEPRECATED 0x8708

// Interrupt and error counters of a serial line (get counters).
struct serial_icounter_struct {
    int cts, dsr, rng, dcd;
    int rx, tx;
    int frame, overrun, parity, brk;
    int buf_overrun;
    int reserved[9];
};
static_assert(sizeof(serial_icounter_struct) == 80);
