#pragma once
// The ioctl commands of namespace files: type 0xb7, no argument size.
#include <ovrel/types.h>

#define NSIO 0xb7

// A descriptor of the user namespace that owns the namespace.
#define NS_GET_USERNS 0xb701
// A descriptor of the parent namespace (hierarchical kinds only).
#define NS_GET_PARENT 0xb702
// The kind of the namespace: its clone flag.
#define NS_GET_NSTYPE 0xb703
// The owner uid of a user namespace, stored as 32 bits at the argument.
#define NS_GET_OWNER_UID 0xb704

static_assert(NS_GET_USERNS == ((NSIO << 8) | 0x1), "command = type << 8 | number, no size");
static_assert(NS_GET_OWNER_UID == ((NSIO << 8) | 0x4), "command = type << 8 | number, no size");
