#pragma once
// Host coherent DMA memory: page-aligned host memory whose bus address is a
// separate, made-up address space (so code that mixes up kernel and bus
// addresses fails).
#include <ovrel/types.h>

// Coherent allocations not yet freed.
long host_dma_live();
// The next n coherent allocations succeed, later ones fail (-1: never fail).
void host_dma_fail_after(long n);
// The attributes of the last dma_alloc_attrs call.
unsigned long host_dma_last_attrs();
