#pragma once
// The "crashkernel=" option and the memory areas kept for a crash kernel.
#include <ovrel/compiler.h>
#include <ovrel/ioport.h>
#include <ovrel/types.h>

// Kind of the crash-kernel areas in the I/O memory tree (resource.desc).
#define IORES_DESC_CRASH_KERNEL 1

// The area reserved for the crash kernel, and the one kept below the DMA
// limit when the main area lies above it; both "Crash kernel", busy system
// RAM, empty (end 0) until reserved at boot.
extern resource crash_region;
extern resource crash_region_low;

// The size (and base, 0 when none is given) of the last "crashkernel="
// value of cmdline that ends in neither ",high" nor ",low", with the range
// list form chosen against system_ram. 0, -ENOENT when no such value is
// given, -EINVAL when it is malformed (with a warning saying why). The
// outputs are zeroed first.
[[nodiscard]] int parse_crashkernel(const char *cmdline, unsigned long long system_ram,
                                    unsigned long long *crash_size,
                                    unsigned long long *crash_base);
// The same for the last value ending in ",high" or ",low": a plain size
// directly followed by the suffix; the base is always 0.
[[nodiscard]] int parse_crashkernel_high(const char *cmdline, unsigned long long system_ram,
                                         unsigned long long *crash_size,
                                         unsigned long long *crash_base);
[[nodiscard]] int parse_crashkernel_low(const char *cmdline, unsigned long long system_ram,
                                        unsigned long long *crash_size,
                                        unsigned long long *crash_base);
// Early-option handler of "crashkernel": accepts any value; the memory
// set-up parses the option itself.
int parse_crashkernel_dummy(char *arg);
