#pragma once
// The poll call's user record and event bits (16-bit events, the same values
// as the kernel's 32-bit __poll_t bits).
#include <ovrel/types.h>

struct pollfd {
    int fd;
    short events;
    short revents;
};
static_assert(sizeof(pollfd) == 8);
static_assert(__builtin_offsetof(pollfd, events) == 4);
static_assert(__builtin_offsetof(pollfd, revents) == 6);

#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020
#define POLLRDNORM 0x0040
#define POLLRDBAND 0x0080
#define POLLWRNORM 0x0100
#define POLLWRBAND 0x0200
#define POLLMSG 0x0400
#define POLLREMOVE 0x1000
#define POLLRDHUP 0x2000

// select's descriptor bitmaps: bit i % 64 of 64-bit word i / 64.
#define __FD_SETSIZE 1024
