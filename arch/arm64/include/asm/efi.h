#pragma once
// UEFI runtime services on arm64: the private address space that maps the
// firmware's runtime regions at the virtual addresses the stub installed.
#include <ovrel/types.h>
#include <ovrel/efi.h>

// The EFI address space: its own top-level table, address-space id 0, used
// only while a runtime service runs.
// FIXME: becomes an mm_struct of its own once address spaces exist.
struct efi_mm {
    u64 *pgd;
    u16 asid;
};
extern struct efi_mm efi_mm;

// Maps one runtime descriptor into `mm` at its virtual address: 0 or an error.
[[nodiscard]] int efi_create_mapping(struct efi_mm *mm, efi_memory_desc_t *md);
// Applies the read-only and no-execute bits of a Memory Attributes entry to
// the range `efi_create_mapping` mapped.
[[nodiscard]] int efi_set_mapping_permissions(struct efi_mm *mm, efi_memory_desc_t *md);
