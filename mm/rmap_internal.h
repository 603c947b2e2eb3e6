#pragma once
// Shared by the reverse map's files: where a page sits in an area.
#include <ovrel/rmap.h>
#include <ovrel/mm.h>

// The area's page offset of an address, and the page's address in an area
// (-EFAULT when outside it; no mapping-identity check).
unsigned long vma_address(page *p, vm_area_struct *vma);

// FIXME: file-backed mappings need the page cache; until files can be
// mapped no area has a file mapping to compare with.
static inline address_space *vma_file_mapping(const vm_area_struct *vma) { return nullptr; }


// Marks a folio mlocked (counted in the zone's locked pages once).
void rmap_folio_mlock(folio *f);
