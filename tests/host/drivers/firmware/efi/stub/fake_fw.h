#pragma once
// A small UEFI firmware for the stub's host tests: boot and runtime services
// over one arena of real memory (its addresses are the "physical" ones), or
// over a memory map given by a test (then nothing is written there), with
// failure injection, a console that collects its text, a volume of files,
// an initial RAM disk on the load-file-2 device path, an RNG and a TPM.
#include <gtest/gtest.h>
#include "../../../../../../drivers/firmware/efi/stub/efistub.h"
#include <map>
#include <string>
#include <vector>

namespace fakefw {

// Thrown by the stand-in of the jump to the kernel.
struct entered_kernel {
    unsigned long image_addr, fdt_addr, fdt_size;
};

struct file {
    std::vector<u8> data;
    u64 claimed_size = 0; // when set, the size the file's information gives
    efi_status_t read_status = EFI_SUCCESS;
};

struct firmware {
    // arena: page i lies at arena_base + i * 4096; 0 is free, else type + 1
    u64 arena_base = 0;
    std::vector<u8> page_state;
    // a map given by a test replaces the arena's in GetMemoryMap; page
    // allocations at an address are then only checked against it and kept
    std::vector<efi_memory_desc_t> custom_map;
    std::vector<std::pair<u64, u64>> custom_allocs; // address, pages
    size_t desc_size = 48;
    u64 map_key = 1;

    // failure injection: a countdown (n > 0 fails the n-th call), or always
    int fail_pool_at = 0;
    bool fail_pages = false;
    bool fail_install = false;

    std::map<void *, size_t> pools;
    std::vector<efi_config_table_t> tables;

    bool have_rng = false;
    efi_status_t rng_status = EFI_SUCCESS;
    u32 rng_value = 0; // bytes handed out repeat this little-endian word
    bool have_tcg2 = false;
    std::vector<std::pair<u64, u32>> measured; // size, tagged event id
    std::vector<u8> tpm_log;                   // the event log, in the format below
    u32 tpm_format = 0;                        // 1 (TPM 1.2) or 2 (crypto-agile)
    long tpm_last = -1;                        // offset of the last entry, or none
    bool placement_fixed = false;

    bool have_fs = true;
    std::map<std::u16string, file> files;
    int open_handles = 0;

    bool have_lf2 = false;
    u64 lf2_size = 0;
    std::vector<u8> lf2_data; // the bytes loaded (up to lf2_size)

    std::map<std::u16string, std::vector<u8>> vars;
    bool exited = false;
    bool stale_key_once = false; // the first ExitBootServices finds the map changed
    int vamap_calls = 0;

    std::string console; // UTF-8, line ends as "\n"

    efi_loaded_image_t image{};
    std::vector<efi_char16_t> options;
};

extern firmware *fw;

// Sets up a fresh firmware with an arena of the given size (2 MB aligned),
// installs it as the stub's system table and resets the stub's settings.
void start(size_t arena_bytes = 64 << 20);
void stop();

// Load options as the loader passes them: the units given, plus a NUL unless
// told otherwise; the buffer is exactly that large.
void set_options(const std::u16string &text, bool terminate = true);
void set_options_bytes(const std::vector<u8> &raw);

// Page-state helpers of the arena.
u64 arena_end();
size_t pages_in_use();
// marks pages as used (type) without going through AllocatePages
void reserve(u64 addr, u64 pages, u32 type);
u8 *ptr(u64 addr);
efi_handle_t image_handle();

const void *config_table(const efi_guid_t &guid);
std::string take_console();

// The stub's view of the running image: its start and sizes.
extern unsigned long image_start, image_size, image_memsize;

struct Test : ::testing::Test {
    void SetUp() override { start(); }
    void TearDown() override { stop(); }
};

} // namespace fakefw
