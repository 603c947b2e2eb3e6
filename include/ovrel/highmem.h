#pragma once
// Temporary kernel mappings of pages. All memory is in the linear map on
// this architecture, but callers still bracket their accesses so that the
// rules hold (no sleeping inside an atomic mapping).
#include <ovrel/mm.h>

void *kmap_local_page(page *page);
void kunmap_local(const void *addr);
void *kmap_atomic(page *page);
void kunmap_atomic(const void *addr);
