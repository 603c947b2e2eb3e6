/*
 * Lays out UEFI's binary interface and the data that crosses from firmware to stub to kernel.
 * Control starts at efi_system_table_t, which leads to the boot services, the runtime services and
 * the array of configuration tables. The stub calls firmware through the function pointers in
 * those structures and leaves its own records as further configuration tables, identified by GUID.
 * After boot the shared efi object holds table addresses, the mapped memory map and the feature
 * bits that efi_enabled tests. Member order and width in the firmware structures are a fixed ABI,
 * which the static_asserts pin at chosen offsets.
 */
#pragma once
// UEFI: the firmware's types, tables and protocols as the EFI stub calls them
// (AArch64 calling convention, 64-bit pointers), the configuration tables the
// stub hands to the kernel, and the kernel's own view of UEFI after boot.
#include <ovrel/types.h>

// Errors are marked in bit 63, so a status kept in a 32-bit int loses the mark and can look like a
// harmless small number.
typedef u64 efi_status_t;
typedef void *efi_handle_t;
typedef void *efi_event_t;
// Firmware strings are sequences of 16-bit units, so a plain char literal cannot be passed where
// one is expected.
typedef u16 efi_char16_t;
typedef u64 efi_physical_addr_t;
typedef u8 efi_bool_t;

// Sets the top bit over a small code: EFI_ERR(14) is 0x800000000000000e. UEFI warnings are nonzero
// with that bit clear, so comparing with EFI_SUCCESS treats a warning as a failure, while testing
// bit 63 does not.
#define EFI_ERR(n) ((efi_status_t)(n) | (1ULL << 63))
#define EFI_SUCCESS 0ULL
#define EFI_LOAD_ERROR EFI_ERR(1)
#define EFI_INVALID_PARAMETER EFI_ERR(2)
#define EFI_UNSUPPORTED EFI_ERR(3)
#define EFI_BAD_BUFFER_SIZE EFI_ERR(4)
// Often an answer rather than a failure: calls with an in/out size, such as get_memory_map or
// locate_handle, return it after storing the size they need, and the caller allocates and calls
// again.
#define EFI_BUFFER_TOO_SMALL EFI_ERR(5)
#define EFI_NOT_READY EFI_ERR(6)
#define EFI_DEVICE_ERROR EFI_ERR(7)
#define EFI_OUT_OF_RESOURCES EFI_ERR(9)
#define EFI_NOT_FOUND EFI_ERR(14)
#define EFI_ACCESS_DENIED EFI_ERR(15)
#define EFI_TIMEOUT EFI_ERR(18)
#define EFI_ABORTED EFI_ERR(21)
#define EFI_SECURITY_VIOLATION EFI_ERR(26)

// A GUID in the firmware's byte order: three little-endian fields, then eight bytes.
struct efi_guid_t {
    u32 a;
    u16 b, c;
    u8 d[8];
};
// The fields are 4 + 2 + 2 + 8 bytes with no padding, which is what makes a bytewise comparison of
// two GUIDs valid.
static_assert(sizeof(efi_guid_t) == 16);
// The first three groups of a GUID's text form are written as numbers and the rest as single bytes
// in reading order: 5568e427-68fc-4f3d-ac74-ca555231cc68 becomes 0x5568e427, 0x68fc, 0x4f3d, 0xac,
// 0x74 and so on. The result is a temporary, so a call that takes a const efi_guid_t * needs a
// named copy.
#define EFI_GUID(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7)                                       \
    efi_guid_t { (a), (b), (c), { (d0), (d1), (d2), (d3), (d4), (d5), (d6), (d7) } }

// Answers true for equal GUIDs, the opposite sense of memcmp, whose result is 0 on a match.
static inline bool efi_guidcmp_eq(const efi_guid_t &x, const efi_guid_t &y)
{
    const u8 *p = (const u8 *)&x, *q = (const u8 *)&y;
    for (int i = 0; i < 16; i++)
        if (p[i] != q[i])
            return false;
    return true;
}

// Tables the EFI stub installs for the kernel.
#define OVREL_EFI_INITRD_MEDIA_GUID                                                             \
    EFI_GUID(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68)
#define OVREL_EFI_MEMRESERVE_TABLE_GUID                                                         \
    EFI_GUID(0x888eb0c6, 0x8ede, 0x4ff5, 0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2)
#define OVREL_EFI_RANDOM_SEED_TABLE_GUID                                                        \
    EFI_GUID(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b)
#define OVREL_EFI_TPM_EVENT_LOG_GUID                                                            \
    EFI_GUID(0xb7799cb0, 0xeca2, 0x4943, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa)
#define OVREL_EFI_BOOT_MEMMAP_GUID                                                              \
    EFI_GUID(0x800f683f, 0xd08b, 0x423a, 0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4)
#define OVREL_EFI_LOADED_IMAGE_FIXED_GUID                                                       \
    EFI_GUID(0xf5a37b6d, 0x3344, 0x42a5, 0xb6, 0xbb, 0x97, 0x86, 0x48, 0xc1, 0x89, 0x0a)

// Firmware protocols, variables and tables.
#define EFI_LOADED_IMAGE_PROTOCOL_GUID                                                          \
    EFI_GUID(0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
#define EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID                                                       \
    EFI_GUID(0x9042a9de, 0x23dc, 0x4a38, 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a)
#define EFI_CONSOLE_OUT_DEVICE_GUID                                                             \
    EFI_GUID(0xd3b36f2c, 0xd551, 0x11d4, 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)
#define EFI_RNG_PROTOCOL_GUID                                                                   \
    EFI_GUID(0x3152bca5, 0xeade, 0x433d, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44)
#define EFI_RNG_ALGORITHM_RAW                                                                   \
    EFI_GUID(0xe43176d7, 0xb6e8, 0x4827, 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61)
#define EFI_SMBIOS_PROTOCOL_GUID                                                                \
    EFI_GUID(0x03583ff6, 0xcb36, 0x4940, 0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7)
#define EFI_PROPERTIES_TABLE_GUID                                                               \
    EFI_GUID(0x880aaca3, 0x4adc, 0x4a04, 0x90, 0x79, 0xb7, 0x47, 0x34, 0x08, 0x25, 0xe5)
#define EFI_RT_PROPERTIES_TABLE_GUID                                                            \
    EFI_GUID(0xeb66918a, 0x7eef, 0x402a, 0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9)
#define EFI_GLOBAL_VARIABLE_GUID                                                                \
    EFI_GUID(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c)
#define EFI_SHIM_LOCK_GUID                                                                      \
    EFI_GUID(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23)
#define EFI_DEVICE_TREE_GUID                                                                    \
    EFI_GUID(0xb1b621d5, 0xf19c, 0x41a5, 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0)
#define EFI_PCI_IO_PROTOCOL_GUID                                                                \
    EFI_GUID(0x4cf5b200, 0x68b8, 0x4ca5, 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a)
#define EFI_LOAD_FILE2_PROTOCOL_GUID                                                            \
    EFI_GUID(0x4006c0c1, 0xfcb3, 0x403e, 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d)
#define EFI_FILE_SYSTEM_GUID                                                                    \
    EFI_GUID(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
#define EFI_FILE_INFO_ID                                                                        \
    EFI_GUID(0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
#define EFI_TCG2_PROTOCOL_GUID                                                                  \
    EFI_GUID(0x607f766c, 0x7455, 0x42be, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f)
#define EFI_TCG2_FINAL_EVENTS_TABLE_GUID                                                        \
    EFI_GUID(0x1e2ed096, 0x30e2, 0x4254, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25)
#define EFI_MEMORY_OVERWRITE_REQUEST_GUID                                                       \
    EFI_GUID(0xe20939be, 0x32d4, 0x41be, 0xa1, 0x50, 0x89, 0x7f, 0x85, 0xd4, 0x98, 0x29)

// Configuration tables the kernel recognises.
#define ACPI_20_TABLE_GUID                                                                      \
    EFI_GUID(0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81)
#define ACPI_TABLE_GUID                                                                         \
    EFI_GUID(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)
// Differs from ACPI_TABLE_GUID in the first byte in memory alone (0x31 against 0x30), so a match
// has to cover all 16 bytes.
#define SMBIOS_TABLE_GUID                                                                       \
    EFI_GUID(0xeb9d2d31, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)
#define SMBIOS3_TABLE_GUID                                                                      \
    EFI_GUID(0xf2fd1544, 0x9794, 0x4a2c, 0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94)
#define EFI_SYSTEM_RESOURCE_TABLE_GUID                                                          \
    EFI_GUID(0xb122a263, 0x3661, 0x4f68, 0x99, 0x29, 0x78, 0xf8, 0xb0, 0xd6, 0x21, 0x80)
#define EFI_MEMORY_ATTRIBUTES_TABLE_GUID                                                        \
    EFI_GUID(0xdcfa911d, 0x26eb, 0x469f, 0xa2, 0x20, 0x38, 0xb7, 0xdc, 0x46, 0x12, 0x20)
#define MOKVAR_TABLE_GUID                                                                       \
    EFI_GUID(0xc451ed2b, 0x9694, 0x45d3, 0xba, 0xba, 0xed, 0x9f, 0x89, 0x88, 0xa3, 0x89)

#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ULL

// Memory types and attributes of the memory map.
enum efi_memory_type {
    // The numbering is the firmware's and starts at 0, so the order is fixed:
    // EFI_CONVENTIONAL_MEMORY must come out as 7. A new type can go only where the firmware
    // interface puts it.
    EFI_RESERVED_TYPE,
    EFI_LOADER_CODE,
    EFI_LOADER_DATA,
    // Boot services code and data belong to the firmware until exit_boot_services succeeds; after
    // that the memory is ordinary RAM, unlike the two runtime types below.
    EFI_BOOT_SERVICES_CODE,
    EFI_BOOT_SERVICES_DATA,
    EFI_RUNTIME_SERVICES_CODE,
    EFI_RUNTIME_SERVICES_DATA,
    EFI_CONVENTIONAL_MEMORY,
    EFI_UNUSABLE_MEMORY,
    EFI_ACPI_RECLAIM_MEMORY,
    EFI_ACPI_MEMORY_NVS,
    EFI_MEMORY_MAPPED_IO,
    EFI_MEMORY_MAPPED_IO_PORT_SPACE,
    EFI_PAL_CODE,
    EFI_PERSISTENT_MEMORY,
    // One past the last type named here, 15. The type in a descriptor is a plain u32 from the
    // firmware and can be this large or larger, so it needs a range check before it indexes a
    // table.
    EFI_MAX_MEMORY_TYPE,
};
// The cacheability bits in a memory map say what a region supports, not how it is mapped now, so
// several can be set at once.
#define EFI_MEMORY_UC (1ULL << 0)
#define EFI_MEMORY_WC (1ULL << 1)
#define EFI_MEMORY_WT (1ULL << 2)
#define EFI_MEMORY_WB (1ULL << 3)
#define EFI_MEMORY_UCE (1ULL << 4)
#define EFI_MEMORY_WP (1ULL << 12)
#define EFI_MEMORY_RP (1ULL << 13)
#define EFI_MEMORY_XP (1ULL << 14)
#define EFI_MEMORY_NV (1ULL << 15)
#define EFI_MEMORY_MORE_RELIABLE (1ULL << 16)
#define EFI_MEMORY_RO (1ULL << 17)
// Marks memory set aside for a specific purpose. It is an attribute and not a type: such a region
// can still be reported as EFI_CONVENTIONAL_MEMORY, so the type alone does not tell it apart from
// general RAM.
#define EFI_MEMORY_SP (1ULL << 18)
#define EFI_MEMORY_CPU_CRYPTO (1ULL << 19)
#define EFI_MEMORY_HOT_PLUGGABLE (1ULL << 20)
// The region must stay mapped for runtime services after boot, whatever its type; device registers
// can carry this bit too.
#define EFI_MEMORY_RUNTIME (1ULL << 63)
// Firmware counts in 4 KiB pages even when the kernel uses larger ones, so page counts from UEFI
// are shifted by this and not by the kernel's page shift.
#define EFI_PAGE_SHIFT 12
#define EFI_PAGE_SIZE 4096ULL

// The firmware may use longer descriptors than these 40 bytes. Arrays must therefore be stepped by
// the reported descriptor size, not by indexing this type.
struct efi_memory_desc_t {
    u32 type;
    u32 pad;
    u64 phys_addr;
    // Meaningful once the kernel has chosen a runtime mapping; it is what set_virtual_address_map
    // tells the firmware to use for the region.
    u64 virt_addr;
    // Counted in EFI pages: 16 pages at 0x80000000 end just before 0x80010000. Shifting a count of
    // 2^52 or more left by EFI_PAGE_SHIFT wraps in 64 bits, so a count needs a bound before it is
    // turned into bytes.
    u64 num_pages;
    u64 attribute;
};
static_assert(sizeof(efi_memory_desc_t) == 40);

// Takes 24 bytes, the constant 24 in the offset checks of the service tables below.
struct efi_table_hdr_t {
    u64 signature;
    // The major version is in the upper 16 bits and the minor in the lower: 2.70 is (2 << 16) |
    // 70, or 0x20046.
    u32 revision;
    u32 headersize;
    // Covers headersize bytes and is computed with this field taken as zero.
    u32 crc32;
    u32 reserved;
};

struct efi_config_table_t {
    efi_guid_t guid;
    // An address with no length or version beside it. A reader learns a table's size from the
    // table's own header, so it maps the header first and the whole table after.
    u64 table;
};
static_assert(sizeof(efi_config_table_t) == 24);

// Decides how allocate_pages reads *addr on entry: ignored for any pages, the highest acceptable
// address for a maximum, the exact start for a fixed address. On success *addr holds the start in
// all three cases.
enum { EFI_ALLOCATE_ANY_PAGES, EFI_ALLOCATE_MAX_ADDRESS, EFI_ALLOCATE_ADDRESS };
enum { EFI_LOCATE_ALL_HANDLES, EFI_LOCATE_BY_REGISTER_NOTIFY, EFI_LOCATE_BY_PROTOCOL };

struct efi_device_path_t {
    u8 type;
    u8 sub_type;
    // Includes this 4-byte header, and the next node starts that many bytes on. A length below 4
    // would stop a walk from advancing properly, so it must be refused. Nodes may be unaligned,
    // hence the packed layout.
    u16 length;
} __attribute__((packed));

struct efi_input_key_t {
    u16 scan_code;
    efi_char16_t unicode_char;
};

struct efi_simple_text_input_t {
    void *reset;
    // Does not block: it returns EFI_NOT_READY when no key is waiting. To wait, pass wait_for_key
    // to wait_for_event first.
    efi_status_t (*read_keystroke)(efi_simple_text_input_t *, efi_input_key_t *);
    efi_event_t wait_for_key;
};

// Declares the leading members of the protocol, as several structures below do. Such a type is for
// use through the firmware's pointer; copying or allocating one would give a truncated object.
struct efi_simple_text_output_t {
    void *reset;
    efi_status_t (*output_string)(efi_simple_text_output_t *, const efi_char16_t *);
    void *test_string;
};

// Entries not called here are plain void * but keep their slot, because position alone selects the
// function. Removing or reordering one would make later calls land in another service. The whole
// table is unusable once exit_boot_services has succeeded.
struct efi_boot_services_t {
    efi_table_hdr_t hdr;
    void *raise_tpl;
    void *restore_tpl;
    efi_status_t (*allocate_pages)(int type, int mem_type, unsigned long pages, efi_physical_addr_t *addr);
    efi_status_t (*free_pages)(efi_physical_addr_t addr, unsigned long pages);
    // On entry *size is the buffer's size, on return the map's. Allocating the buffer can itself
    // add descriptors, so it needs some slack over the size first reported. The key names this
    // state of the map and goes stale with later allocations.
    efi_status_t (*get_memory_map)(unsigned long *size, efi_memory_desc_t *map, unsigned long *key,
                                   unsigned long *desc_size, u32 *desc_ver);
    efi_status_t (*allocate_pool)(int mem_type, unsigned long size, void **out);
    efi_status_t (*free_pool)(void *p);
    efi_status_t (*create_event)(u32 type, unsigned long tpl, void *notify, void *ctx, efi_event_t *ev);
    // The trigger time is in units of 100 ns, so one second is 10,000,000.
    efi_status_t (*set_timer)(efi_event_t ev, int type, u64 trigger);
    efi_status_t (*wait_for_event)(unsigned long n, efi_event_t *evs, unsigned long *index);
    void *signal_event;
    efi_status_t (*close_event)(efi_event_t ev);
    void *check_event;
    void *install_protocol_interface;
    void *reinstall_protocol_interface;
    void *uninstall_protocol_interface;
    efi_status_t (*handle_protocol)(efi_handle_t h, const efi_guid_t *guid, void **out);
    void *reserved;
    void *register_protocol_notify;
    // *size is in bytes, not handles: a returned 64 means eight 8-byte handles.
    efi_status_t (*locate_handle)(int search, const efi_guid_t *guid, void *key, unsigned long *size,
                                  efi_handle_t *buffer);
    efi_status_t (*locate_device_path)(const efi_guid_t *guid, efi_device_path_t **path, efi_handle_t *h);
    // Records the pointer and does not copy the table, so the memory behind it must outlast boot
    // services. A null table removes the entry for that GUID.
    efi_status_t (*install_configuration_table)(const efi_guid_t *guid, void *table);
    void *load_image;
    void *start_image;
    void *exit;
    void *unload_image;
    // Needs the key of the current map. If the map changed in between, the call fails with
    // EFI_INVALID_PARAMETER, and the caller must fetch the map again and retry, using nothing but
    // memory services meanwhile because the firmware may have partly shut down.
    efi_status_t (*exit_boot_services)(efi_handle_t image, unsigned long map_key);
    void *get_next_monotonic_count;
    efi_status_t (*stall)(unsigned long usecs);
    void *set_watchdog_timer;
    void *connect_controller;
    efi_status_t (*disconnect_controller)(efi_handle_t h, efi_handle_t driver, efi_handle_t child);
    void *open_protocol;
    void *close_protocol;
    void *open_protocol_information;
    void *protocols_per_handle;
    void *locate_handle_buffer;
    efi_status_t (*locate_protocol)(const efi_guid_t *guid, void *registration, void **out);
    void *install_multiple_protocol_interfaces;
    void *uninstall_multiple_protocol_interfaces;
    void *calculate_crc32;
    void (*copy_mem)(void *dst, const void *src, unsigned long n);
    // The length comes before the value, the reverse of memset; swapped arguments still compile.
    void (*set_mem)(void *dst, unsigned long n, u8 value);
    void *create_event_ex;
};
// Slot 26 after the header, counting raise_tpl as 0: 24 + 26 * 8 = 232. A lost or added member
// before it breaks the build instead of calling the wrong service.
static_assert(__builtin_offsetof(efi_boot_services_t, exit_boot_services) == 24 + 26 * 8);
static_assert(__builtin_offsetof(efi_boot_services_t, locate_protocol) == 24 + 37 * 8);
static_assert(__builtin_offsetof(efi_boot_services_t, set_mem) == 24 + 42 * 8);

struct efi_runtime_services_t {
    efi_table_hdr_t hdr;
    void *get_time;
    void *set_time;
    void *get_wakeup_time;
    void *set_wakeup_time;
    // Accepted once per boot, after exit_boot_services. From then on the firmware uses the virtual
    // addresses given in the map, so every runtime region needs its mapping ready beforehand.
    efi_status_t (*set_virtual_address_map)(unsigned long map_size, unsigned long desc_size, u32 desc_ver,
                                            efi_memory_desc_t *map);
    void *convert_pointer;
    // *size is in bytes, the buffer's on entry and the data's on return.
    efi_status_t (*get_variable)(const efi_char16_t *name, const efi_guid_t *vendor, u32 *attr,
                                 unsigned long *size, void *data);
    void *get_next_variable;
    efi_status_t (*set_variable)(const efi_char16_t *name, const efi_guid_t *vendor, u32 attr,
                                 unsigned long size, const void *data);
    void *get_next_high_mono_count;
    void (*reset_system)(int type, efi_status_t status, unsigned long size, void *data);
    void *update_capsule;
    void *query_capsule_caps;
    void *query_variable_info;
};
static_assert(__builtin_offsetof(efi_runtime_services_t, get_variable) == 24 + 6 * 8);

struct efi_system_table_t {
    efi_table_hdr_t hdr;
    // Address of a 16-bit string, held as a number, so it has to be mapped before the kernel can
    // read it.
    u64 fw_vendor;
    u32 fw_revision;
    u32 pad;
    efi_handle_t con_in_handle;
    efi_simple_text_input_t *con_in;
    efi_handle_t con_out_handle;
    efi_simple_text_output_t *con_out;
    efi_handle_t stderr_handle;
    void *stderr;
    efi_runtime_services_t *runtime;
    efi_boot_services_t *boottime;
    unsigned long nr_tables;
    // Address of nr_tables consecutive efi_config_table_t entries, 24 bytes each.
    u64 tables;
};
static_assert(sizeof(efi_system_table_t) == 120);

struct efi_loaded_image_t {
    u32 revision;
    efi_handle_t parent_handle;
    efi_system_table_t *system_table;
    efi_handle_t device_handle;
    void *file_path;
    void *reserved;
    // In bytes, while the options are by convention 16-bit characters: 20 bytes hold 10 of them. A
    // terminating NUL is not guaranteed, so this size bounds the read.
    u32 load_options_size;
    void *load_options;
    void *image_base;
    u64 image_size;
    u32 image_code_type;
    u32 image_data_type;
    void *unload;
};
static_assert(__builtin_offsetof(efi_loaded_image_t, load_options_size) == 48);
static_assert(__builtin_offsetof(efi_loaded_image_t, image_base) == 64);

// Graphics output.
struct efi_pixel_bitmask_t {
    u32 red_mask, green_mask, blue_mask, reserved_mask;
};
struct efi_graphics_output_mode_info_t {
    u32 version;
    u32 horizontal_resolution;
    u32 vertical_resolution;
    u32 pixel_format;
    efi_pixel_bitmask_t pixel_information;
    // Can exceed horizontal_resolution. With 4-byte pixels, 1366 visible and 1376 per scan line,
    // rows start 1376 * 4 = 5504 bytes apart; using the visible width would skew the picture.
    u32 pixels_per_scan_line;
};
struct efi_graphics_output_protocol_mode_t {
    u32 max_mode;
    u32 mode;
    efi_graphics_output_mode_info_t *info;
    unsigned long size_of_info;
    efi_physical_addr_t frame_buffer_base;
    unsigned long frame_buffer_size;
};
struct efi_graphics_output_protocol_t {
    // Valid mode numbers run from 0 to max_mode - 1. The firmware allocates *info, and the caller
    // releases it with free_pool.
    efi_status_t (*query_mode)(efi_graphics_output_protocol_t *, u32 mode, unsigned long *size,
                               efi_graphics_output_mode_info_t **info);
    // Changes what the mode member describes, so resolution and frame-buffer address must be read
    // after this call.
    efi_status_t (*set_mode)(efi_graphics_output_protocol_t *, u32 mode);
    void *blt;
    efi_graphics_output_protocol_mode_t *mode;
};
// The first two name colours in byte order from the lowest address. pixel_information counts only
// with PIXEL_BIT_MASK, and PIXEL_BLT_ONLY means there is no linear frame buffer to hand on.
enum { PIXEL_RGB_RESERVED_8BIT_PER_COLOR, PIXEL_BGR_RESERVED_8BIT_PER_COLOR, PIXEL_BIT_MASK, PIXEL_BLT_ONLY };

struct efi_rng_protocol_t {
    efi_status_t (*get_info)(efi_rng_protocol_t *, unsigned long *, efi_guid_t *);
    efi_status_t (*get_rng)(efi_rng_protocol_t *, const efi_guid_t *alg, unsigned long size, u8 *out);
};

struct efi_load_file2_protocol_t {
    // A null buffer makes this a size query: it returns EFI_BUFFER_TOO_SMALL and sets *size for
    // the second call. boot_policy must be false for this protocol.
    efi_status_t (*load_file)(efi_load_file2_protocol_t *, efi_device_path_t *path, efi_bool_t boot_policy,
                              unsigned long *size, void *buffer);
};

struct efi_file_protocol_t {
    u64 revision;
    efi_status_t (*open)(efi_file_protocol_t *, efi_file_protocol_t **out, const efi_char16_t *name,
                         u64 mode, u64 attrs);
    efi_status_t (*close)(efi_file_protocol_t *);
    void *del;
    // *size is the buffer's size on entry and the bytes read on return; success with 0 means end
    // of file.
    efi_status_t (*read)(efi_file_protocol_t *, unsigned long *size, void *buffer);
    void *write;
    void *get_position;
    void *set_position;
    efi_status_t (*get_info)(efi_file_protocol_t *, const efi_guid_t *type, unsigned long *size, void *buf);
};
#define EFI_FILE_MODE_READ 1ULL

struct efi_simple_file_system_protocol_t {
    u64 revision;
    efi_status_t (*open_volume)(efi_simple_file_system_protocol_t *, efi_file_protocol_t **root);
};

struct efi_smbios_record_t {
    u8 type;
    // Covers the formatted part alone. The record's strings follow it and end with two NUL bytes.
    u8 length;
    u16 handle;
};
struct efi_smbios_protocol_t {
    void *add;
    void *update_string;
    void *remove;
    efi_status_t (*get_next)(efi_smbios_protocol_t *, u16 *handle, u8 *type, efi_smbios_record_t **record,
                             efi_handle_t *producer);
    u8 major_version;
    u8 minor_version;
};

struct efi_pci_io_protocol_t {
    void *poll_mem, *poll_io;
    void *mem_read, *mem_write;
    void *io_read, *io_write;
    // count is in units of the width, not bytes: with EFI_PCI_IO_WIDTH_UINT16 a count of 2 reads 4
    // bytes.
    efi_status_t (*pci_read)(efi_pci_io_protocol_t *, int width, u32 offset, unsigned long count, void *buf);
    efi_status_t (*pci_write)(efi_pci_io_protocol_t *, int width, u32 offset, unsigned long count, void *buf);
    void *copy_mem, *map, *unmap, *allocate_buffer, *free_buffer, *flush;
    efi_status_t (*get_location)(efi_pci_io_protocol_t *, unsigned long *seg, unsigned long *bus,
                                 unsigned long *dev, unsigned long *func);
};
#define EFI_PCI_IO_WIDTH_UINT16 1

struct efi_tcg2_protocol_t {
    void *get_capability;
    // last_entry is where the last event starts, not where the log ends, so the log's size is
    // known only after that event's own length has been worked out. An empty log has 0 here.
    efi_status_t (*get_event_log)(efi_tcg2_protocol_t *, u32 format, efi_physical_addr_t *location,
                                  efi_physical_addr_t *last_entry, efi_bool_t *truncated);
    efi_status_t (*hash_log_extend_event)(efi_tcg2_protocol_t *, u64 flags, efi_physical_addr_t data,
                                          u64 len, void *event);
};
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 1
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 2

// Hand-over records that the stub publishes as configuration tables.
struct ovrel_efi_initrd {
    u64 base;
    u64 size;
};
struct ovrel_efi_memreserve {
    s32 size;
    u32 count;
    u64 next;
    struct {
        u64 base;
        u64 size;
    } entry[];
};
struct ovrel_efi_random_seed {
    u32 size;
    u8 bits[];
};
// Packing keeps sizeof at 9, so sizeof plus size is the whole record. With normal alignment sizeof
// would be 12 although log still starts at 9.
struct ovrel_efi_tpm_eventlog {
    u32 size;
    u32 final_events_preboot_size;
    u8 version;
    u8 log[];
} __attribute__((packed));
static_assert(__builtin_offsetof(ovrel_efi_tpm_eventlog, log) == 9);

// ---------------------------------------------------------------------------
// The kernel's view of UEFI after boot.

// Feature bits of efi.flags.
#define EFI_BOOT 0
// These are bit numbers, not masks: EFI_MEMMAP is 4 and stands for 0x10 in efi.flags.
// EFI_MEMMAP_LATE below is a mask, so the two kinds must not be mixed.
#define EFI_CONFIG_TABLES 2
#define EFI_RUNTIME_SERVICES 3
#define EFI_MEMMAP 4
#define EFI_64BIT 5
#define EFI_PARAVIRT 6
#define EFI_DBG 8
#define EFI_MEM_ATTR 10
#define EFI_MEM_NO_SOFT_RESERVE 11
#define EFI_SECURE_BOOT 13

#define EFI_INVALID_TABLE_ADDR (~0UL)
#define EFI_MEMMAP_LATE (1UL << 0)

// Unset is 0 and disabled is 2, so a mode that was never filled in does not read as Secure Boot
// being off.
enum efi_secureboot_mode {
    efi_secureboot_mode_unset,
    efi_secureboot_mode_unknown,
    efi_secureboot_mode_disabled,
    efi_secureboot_mode_enabled,
};

struct efi_memory_map_data {
    phys_addr_t phys_map;
    unsigned long size;
    unsigned long desc_version;
    unsigned long desc_size;
    unsigned long flags;
};

// The mapped form of efi_memory_map_data. map_end is exclusive, and a null map makes the iterators
// below do nothing.
struct efi_memory_map {
    phys_addr_t phys_map;
    void *map;
    void *map_end;
    int nr_map;
    unsigned long desc_version;
    unsigned long desc_size;
    unsigned long flags;
};

struct efi_t {
    unsigned long acpi;
    unsigned long acpi20;
    unsigned long smbios;
    unsigned long smbios3;
    unsigned long esrt;
    unsigned long tpm_log;
    unsigned long tpm_final_log;
    unsigned long mokvar_table;
    unsigned long runtime;
    u32 runtime_version;
    u32 runtime_supported_mask;
    efi_memory_map memmap;
    unsigned long flags;
};
extern efi_t efi;

// feature must be 0 to 63, the width of flags; a larger shift is undefined.
static inline bool efi_enabled(int feature) { return (efi.flags >> feature) & 1; }
// Whether the kernel was started through its UEFI stub.
bool efi_booted(void);

// Table-matching rows of efi_config_parse_tables.
struct efi_config_table_type_t {
    efi_guid_t guid;
    // Points to the variable that receives the address of the table with this GUID.
    unsigned long *ptr;
    char name[16];
};

// A descriptor size of 0 (or one smaller than the record) walks nothing:
// stepping by it would never reach the end of the map.
#define for_each_efi_memory_desc_in_map(m, md)                                                  \
    for ((md) = (efi_memory_desc_t *)(m)->map;                                                  \
         (md) && (m)->desc_size >= sizeof(efi_memory_desc_t) &&                                 \
         (char *)(md) + (m)->desc_size <= (char *)(m)->map_end;                                 \
         (md) = (efi_memory_desc_t *)((char *)(md) + (m)->desc_size))
// With 48-byte descriptors and a 144-byte map it visits offsets 0, 48 and 96, then stops because
// 144 + 48 passes the end; a trailing partial descriptor is skipped. After a full walk md is past
// the last entry and not null, so a search needs its own found flag.
#define for_each_efi_memory_desc(md) for_each_efi_memory_desc_in_map(&efi.memmap, md)

void efi_init(void);
void efi_set_secure_boot_mode(u32 mode);
unsigned long efi_get_fdt_params(const void *fdt, efi_memory_map_data *mm, u32 *secure_boot);
[[nodiscard]] int efi_config_parse_tables(const efi_config_table_t *tables, int count,
                                          const efi_config_table_type_t *arch_tables);
int efi_systab_check_header(const efi_table_hdr_t *hdr, int min_major);
u64 efi_mem_desc_end(const efi_memory_desc_t *md);
int efi_mem_desc_lookup(u64 phys, efi_memory_desc_t *out);
u64 efi_mem_attributes(unsigned long phys);
int efi_mem_type(unsigned long phys);
unsigned long efi_to_phys(unsigned long addr);
char *efi_md_typeattr_format(char *buf, size_t size, const efi_memory_desc_t *md);

// Addresses of the tables that only the kernel's UEFI code reads.
extern unsigned long efi_rng_seed_table, efi_mem_attr_table, efi_memreserve_table, efi_initrd_table,
    efi_rt_prop_table;

// --- memory map, start-up and runtime mapping ------------------------------------

// Memory Attributes table header; its entries are memory descriptors.
struct efi_memory_attributes_table_t {
    u32 version;
    u32 num_entries;
    // The step between entries. Indexing entry[] directly is right only when this equals 40.
    u32 desc_size;
    u32 flags;
    efi_memory_desc_t entry[];
};
static_assert(sizeof(efi_memory_attributes_table_t) == 16);

// UEFI RT_PROPERTIES table: which runtime services stay usable.
struct efi_rt_properties_table_t {
    u16 version;
    u16 length;
    u32 runtime_services_supported;
};

// Persistent reservation list: the root (shared with a kexec'd kernel).
struct ovrel_efi_memreserve_root {
    u64 reserved;
    u64 next; // physical address of the first list page, 0 = empty
};
// A 16-byte head plus 255 entries of 16 bytes is exactly 4096, so one more entry would run past
// the page.
#define EFI_MEMRESERVE_PAGE_CAPACITY 255
static_assert(sizeof(ovrel_efi_memreserve) == 16);
static_assert(16 + 16 * EFI_MEMRESERVE_PAGE_CAPACITY <= 4096);

// TPM final-events table (firmware layout).
struct efi_tcg2_final_events_table {
    u64 version;
    // Counts events, not bytes. Events vary in length, so the end is found by parsing them one
    // after another.
    u64 nr_events;
    u8 events[];
};

// Largest seed taken from the boot loader at boot, and the size kept for a
// kexec'd kernel when the seed is refreshed.
#define EFI_RANDOM_SEED_SIZE 32U
#define EFI_RANDOM_SEED_BOOT_MAX 1024U

[[nodiscard]] int efi_memmap_init_early(efi_memory_map_data *data);
int efi_memmap_init_late(phys_addr_t addr, unsigned long size);
void efi_memmap_unmap(void);
void efi_reserve_regions(void);
void efi_find_mirror(void);
void efi_mem_reserve(phys_addr_t addr, u64 size);
bool __efi_soft_reserve_enabled(void);
bool efi_md_is_usable_ram(const efi_memory_desc_t *md);
void efi_systab_report_header(const efi_table_hdr_t *hdr, unsigned long fw_vendor);

// Memory Attributes table: read at table parsing, applied to the runtime
// mapping with an architecture setter.
struct efi_mm;
typedef int (*efi_memattr_perm_setter)(struct efi_mm *, efi_memory_desc_t *);
int efi_memattr_init(void);
int efi_memattr_apply_permissions(struct efi_mm *mm, efi_memattr_perm_setter fn);
extern unsigned long efi_memattr_table_size;

// TPM event logs handed over by the stub.
int efi_tpm_eventlog_init(void);
extern int efi_tpm_final_log_size;

// Digest sizes by algorithm, from the Spec ID event that opens a
// crypto-agile TPM event log.
#define EFI_TPM2_MAX_ALGS 16
struct efi_tpm2_spec_algs {
    // Number of used pairs, at most EFI_TPM2_MAX_ALGS: alg_id[i] goes with digest_size[i].
    u32 count;
    u16 alg_id[EFI_TPM2_MAX_ALGS];
    u16 digest_size[EFI_TPM2_MAX_ALGS];
};
// The first event of a log (TPM 1.2 layout) at `p`, `avail` bytes readable:
// true and the digest table when it is a valid Spec ID event.
bool efi_tpm2_parse_spec_id(const u8 *p, size_t avail, efi_tpm2_spec_algs *out);
// Bytes of a crypto-agile event needed to read its event-data size: the
// header up to and including that field; 0 when the event is invalid or
// does not fit in `avail`.
size_t efi_tpm2_event_header_size(const u8 *p, size_t avail, const efi_tpm2_spec_algs *algs);
// Upper bound of efi_tpm2_event_header_size for a valid event.
size_t efi_tpm2_event_header_max(const efi_tpm2_spec_algs *algs);

// Fresh seed bytes for a kernel started by kexec.
void efi_random_seed_refresh(void);

// Persistent reservations that survive a kexec.
[[nodiscard]] int efi_mem_reserve_persistent(phys_addr_t addr, u64 size);

// Early set-up of the ESRT and machine-owner-key tables (their own
// subsystems), run once the memory map is in place.
void efi_esrt_init(void);
void efi_mokvar_table_init(void);

// Enables runtime services (early initialisation): 0 or -ENOMEM.
int arm_enable_runtime_services(void);
// Runtime services switched off on the command line.
bool efi_runtime_disabled(void);

// Temporary mappings of firmware data during boot, and ordinary write-back
// mappings afterwards. The kernel maps through its fixed window; host tests
// give host memory.
[[nodiscard]] void *efi_early_memremap(phys_addr_t addr, unsigned long size);
[[nodiscard]] void *efi_early_memremap_ro(phys_addr_t addr, unsigned long size);
// Takes the size the mapping was made with. The fixed window has seven slots of at most 65 pages,
// so mappings should be short-lived and larger tables taken in pieces.
void efi_early_memunmap(void *p, unsigned long size);
[[nodiscard]] void *efi_memremap_wb(phys_addr_t addr, unsigned long size);
// Undoes efi_memremap_wb and needs no size; an early mapping goes to efi_early_memunmap instead.
void efi_memunmap(void *p);
