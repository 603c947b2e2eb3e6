#pragma once
// The user ABI of the random-number devices and of getrandom: the ioctl
// commands of "random"/"urandom", the add-entropy record and the flags.
#include <ovrel/types.h>

#define RNDGETENTCNT 0x80045200U  // int out: the credited entropy bits
#define RNDADDTOENTCNT 0x40045201U // int in: credit bits (administrator)
#define RNDGETPOOL 0x80085202U     // withdrawn; refused like any unknown command
#define RNDADDENTROPY 0x40085203U  // rand_pool_info in: mix data, credit bits
#define RNDZAPENTCNT 0x5204U       // no effect (administrator)
#define RNDCLEARPOOL 0x5206U       // no effect (administrator)
#define RNDRESEEDCRNG 0x5207U      // reseed the generator now (administrator)

// The RNDADDENTROPY argument: a bit count, the byte count, then the bytes.
struct rand_pool_info {
    int entropy_count;
    int buf_size;
    u32 buf[];
};
static_assert(sizeof(rand_pool_info) == 8);

// getrandom flags
#define GRND_NONBLOCK 0x0001U
#define GRND_RANDOM 0x0002U
#define GRND_INSECURE 0x0004U
