#pragma once
// The EFI stub: the image started as a UEFI application. It runs where the
// firmware loaded it, before the kernel relocates itself, so everything here
// is reached PC-relative: no pointers stored in static data, no calls outside
// the stub except libfdt and the plain string routines. UEFI maps memory 1:1
// with caches on, so unaligned accesses are harmless.
#include <ovrel/efi.h>

#pragma GCC visibility push(hidden)

#define STUB_ALLOC_ALIGN 0x10000UL // 64 KB
#define STUB_ALLOC_LIMIT 0xffffffffffffUL
#define STUB_CMDLINE_MAX 2048
#define STUB_SZ_2M 0x200000UL

#define STUB_ROUND_UP(x, a) (((x) + (a) - 1) & ~((u64)(a) - 1))
#define STUB_ROUND_DOWN(x, a) ((x) & ~((u64)(a) - 1))

// The memory-map record: a header and the descriptors, one pool block.
struct stub_memory_map {
    unsigned long map_size;
    unsigned long desc_size;
    u32 desc_ver;
    u32 pad;
    unsigned long map_key;
    unsigned long buff_size;
    efi_memory_desc_t map[];
};
static_assert(__builtin_offsetof(stub_memory_map, map_key) == 24);
static_assert(__builtin_offsetof(stub_memory_map, map) == 40);

// A graphics request of "video=efifb:...".
struct stub_gop_request {
    int kind; // 0 none, 1 mode number, 2 resolution, 3 auto, 4 list
    u32 mode;
    u32 width, height;
    int format; // -1 any, 0 RGB, 1 BGR
    u32 depth;  // 0 any
};
enum { STUB_GOP_NONE, STUB_GOP_MODE, STUB_GOP_RES, STUB_GOP_AUTO, STUB_GOP_LIST };

// The exported record of the firmware frame buffer, read by the kernel's
// frame-buffer console.
struct screen_info {
    u8 orig_x, orig_y;
    u16 ext_mem_k;
    u16 orig_video_page;
    u8 orig_video_mode, orig_video_cols;
    u8 flags, unused2;
    u16 orig_video_ega_bx;
    u16 unused3;
    u8 orig_video_lines;
    u8 orig_video_is_vga;
    u16 orig_video_points;
    u16 lfb_width, lfb_height, lfb_depth;
    u32 lfb_base, lfb_size;
    u16 cl_magic, cl_offset;
    u16 lfb_linelength;
    u8 red_size, red_pos, green_size, green_pos, blue_size, blue_pos, rsvd_size, rsvd_pos;
    u16 vesapm_seg, vesapm_off;
    u16 pages;
    u16 vesa_attributes;
    u32 capabilities;
    u32 ext_lfb_base;
    u8 reserved[2];
} __attribute__((packed));
static_assert(sizeof(screen_info) == 0x40);
static_assert(__builtin_offsetof(screen_info, lfb_base) == 0x18);
static_assert(__builtin_offsetof(screen_info, lfb_linelength) == 0x24);
static_assert(__builtin_offsetof(screen_info, pages) == 0x32);
static_assert(__builtin_offsetof(screen_info, capabilities) == 0x36);
static_assert(__builtin_offsetof(screen_info, ext_lfb_base) == 0x3a);
#define VIDEO_TYPE_EFI 0x70
#define VIDEO_CAPABILITY_SKIP_QUIRKS (1U << 0)
#define VIDEO_CAPABILITY_64BIT_BASE (1U << 1)
extern "C" struct screen_info screen_info;

extern "C" {
// settings
extern bool stub_nokaslr, stub_noinitrd, stub_novamap, stub_nosoftreserve, stub_disable_pci_dma,
    stub_nochunk, stub_flat_vamap;
extern int stub_loglevel;
extern efi_system_table_t *stub_systab;
extern stub_gop_request stub_gop_req;

efi_status_t stub_pe_entry(efi_handle_t image, efi_system_table_t *systab);
// the stub proper, entered from stub_pe_entry once the image's data is relocated
efi_status_t stub_efi_main(efi_handle_t image, efi_system_table_t *systab);

// console and formatting
int stub_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
// no printf format checking: "%ls" takes UTF-16 here, not wchar_t
int stub_snprintf(char *buf, size_t size, const char *fmt, ...);
int stub_printk(const char *fmt, ...);
void stub_puts(const char *text);
void stub_char16_puts(const efi_char16_t *text);

// string and number helpers
size_t stub_strlen(const char *s);
size_t stub_strnlen(const char *s, size_t n);
int stub_strncmp(const char *a, const char *b, size_t n);
int stub_strcmp(const char *a, const char *b);
char *stub_strstr(const char *hay, const char *needle);
unsigned long long stub_strtoull(const char *s, char **end, unsigned base);
long stub_strtol(const char *s, char **end, unsigned base);
char *stub_skip_spaces(const char *s);
char *stub_next_arg(char *args, char **param, char **val);
bool stub_parse_option_str(const char *str, const char *option);
int stub_get_option(char **str, int *pint);
void *stub_memcpy(void *dst, const void *src, size_t n);
void *stub_memset(void *dst, int c, size_t n);
bool stub_isspace(int c);

// command line and options
char *stub_convert_cmdline(efi_loaded_image_t *image, int *out_size);
efi_status_t stub_parse_options(const char *cmdline);
void stub_parse_option_graphics(char *option);
size_t stub_utf16_to_utf8_len(const efi_char16_t *src, size_t units, size_t *cut);

// memory
efi_status_t stub_get_memory_map(stub_memory_map **out, bool publish);
efi_status_t stub_allocate_pages(unsigned long size, unsigned long *addr, unsigned long max);
efi_status_t stub_allocate_pages_aligned(unsigned long size, unsigned long *addr, unsigned long max,
                                         unsigned long align, int memory_type);
void stub_free(unsigned long size, unsigned long addr);
efi_status_t stub_random_alloc(unsigned long size, unsigned long align, unsigned long *addr,
                               unsigned long random_seed, int memory_type, unsigned long alloc_min,
                               unsigned long alloc_max);
efi_status_t stub_get_random_bytes(unsigned long size, u8 *out);
void *stub_get_config_table(const efi_guid_t &guid);
efi_status_t stub_handle_kernel_image(unsigned long *image_addr, unsigned long *image_size,
                                      unsigned long *reserve_addr, unsigned long *reserve_size,
                                      efi_loaded_image_t *image, efi_handle_t image_handle);
unsigned long stub_kernel_size(void);
unsigned long stub_kernel_memsize(void);
unsigned long stub_image_start(void);

// device tree and hand-over
efi_status_t stub_boot_kernel(efi_handle_t handle, efi_loaded_image_t *image, unsigned long image_addr,
                              char *cmdline);
int stub_get_secureboot(void);
void stub_pci_disable_bridge_busmaster(void);
[[noreturn]] void stub_enter_kernel(unsigned long image_addr, unsigned long fdt_addr, unsigned long fdt_size);

// files, initial RAM disk, TPM, seed
efi_status_t stub_load_initrd(efi_loaded_image_t *image, unsigned long soft_limit, unsigned long hard_limit,
                              const ovrel_efi_initrd **out);
efi_status_t stub_load_cmdline_files(efi_loaded_image_t *image, const efi_char16_t *option, int optlen,
                                     unsigned long soft_limit, unsigned long hard_limit,
                                     unsigned long *load_addr, unsigned long *load_size);
efi_status_t stub_measure_tagged_event(unsigned long addr, unsigned long size, int event);
void stub_retrieve_tpm2_eventlog(void);
void stub_random_get_seed(void);
void stub_enable_reset_attack_mitigation(void);

// graphics
efi_status_t stub_setup_gop(struct screen_info *si, const efi_guid_t *proto, unsigned long size);
efi_status_t stub_wait_for_key(unsigned long usec, efi_input_key_t *key);
}

static inline efi_boot_services_t *stub_bs(void) { return stub_systab->boottime; }
static inline efi_runtime_services_t *stub_rt(void) { return stub_systab->runtime; }

#define STUB_ERR "\0013ERROR: "
#define STUB_WARN "\0014WARNING: "
#define STUB_INFO "\0016"
#define STUB_DEBUG "\0017"
#define stub_err(fmt, ...) stub_printk(STUB_ERR fmt, ##__VA_ARGS__)
#define stub_warn(fmt, ...) stub_printk(STUB_WARN fmt, ##__VA_ARGS__)
#define stub_info(fmt, ...) stub_printk(STUB_INFO fmt, ##__VA_ARGS__)
#define stub_debug(fmt, ...) stub_printk(STUB_DEBUG fmt, ##__VA_ARGS__)
