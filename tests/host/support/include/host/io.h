#pragma once
// Controls of the host I/O remapper and port window (host_io.cpp).
#include <ovrel/types.h>

// ioremap_prot answers HOST_IOREMAP_BASE + physical address.
#define HOST_IOREMAP_BASE 0x7e0000000000UL

struct host_ioremap_state {
    bool fail;                    // make every mapping fail
    int calls, unmaps;
    phys_addr_t last_phys;
    size_t last_size;
    unsigned long last_prot;
    unsigned long last_unmapped;
};
extern host_ioremap_state host_ioremap;
// The port window buffer (PCI_IO_SIZE bytes) logic port accessors use.
extern u8 *host_io_port_window;
