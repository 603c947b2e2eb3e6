// CPU identification records: each CPU records its ID registers as it comes
// up; the boot CPU's copy is the reference the others are merged against.
// Also the text of /proc/cpuinfo, formatted into a caller's buffer.
#include <asm/cpufeature.h>
#include <asm/hwcap.h>
#include <ovrel/kernel.h>
#include <ovrel/percpu.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/sprintf.h>

struct cpu_id_record cpu_id_records[NR_CPUS];
struct cpu_id_record boot_cpu_record;
unsigned long icache_traits;

static const char *const icache_policy_str[] = {
    "VPIPT", "RESERVED/UNKNOWN", "VIPT", "PIPT",
};

// The effective CTR_EL0 and the L1 I-cache policy of a freshly read record.
void cpuinfo_fill_derived(struct cpu_id_record *info, u64 clidr, int cpu)
{
    unsigned int l1ip;

    info->ctr_el0 = ctr_el0_effective(info->ctr_el0, clidr);
    l1ip = (info->ctr_el0 >> CTR_EL0_L1Ip_SHIFT) & 3;
    switch (l1ip) {
    case 0: // VPIPT
        __atomic_fetch_or(&icache_traits, 1UL << ICACHEF_VPIPT, __ATOMIC_RELAXED);
        break;
    case 1: // reserved: assume the worst
    case 2: // VIPT
        __atomic_fetch_or(&icache_traits, 1UL << ICACHEF_ALIASING, __ATOMIC_RELAXED);
        break;
    default: // PIPT
        break;
    }
    pr_info("Detected %s I-cache on CPU%d\n", icache_policy_str[l1ip], cpu);
}

static void __cpuinfo_store_cpu(struct cpu_id_record *info, int cpu)
{
    cpu_read_id_record(info);
    cpuinfo_fill_derived(info, read_cpu_clidr(), cpu);
}

void cpuinfo_store_boot_cpu(void)
{
    struct cpu_id_record *info = &cpu_id_records[0];

    __cpuinfo_store_cpu(info, 0);
    boot_cpu_record = *info;
    init_cpu_features(&boot_cpu_record);
}

void cpuinfo_store_cpu(void)
{
    int cpu = cpu_this_id();
    struct cpu_id_record *info = &cpu_id_records[cpu];

    __cpuinfo_store_cpu(info, cpu);
    update_cpu_features(cpu, info, &boot_cpu_record);
}

// Append to buf, keeping the running length even past the end (as snprintf).
__printf(4, 5) static void cat(char *buf, size_t size, int *len, const char *fmt, ...)
{
    va_list args;
    size_t off = (size_t)*len < size ? (size_t)*len : size;

    va_start(args, fmt);
    *len += vsnprintf(buf + off, size - off, fmt, args);
    va_end(args);
}

int cpuinfo_format(char *buf, size_t size, const struct cpuinfo_view *view)
{
    int len = 0;

    if (size)
        buf[0] = 0;
    for (int i = 0; i < view->nr_cpus; i++) {
        int cpu = view->cpus[i];
        u32 midr = (u32)cpu_id_records[cpu].midr_el1;
        unsigned long lpj = view->loops_per_jiffy;

        cat(buf, size, &len, "processor\t: %d\n", cpu);
        if (view->compat_reader)
            cat(buf, size, &len, "model name\t: ARMv8 Processor rev %d (%s)\n", MIDR_REVISION(midr), "v8l");
        cat(buf, size, &len, "BogoMIPS\t: %lu.%02lu\n", lpj / (500000 / 250), (lpj / (5000 / 250)) % 100);

        // the system-wide capabilities, the same in every paragraph
        cat(buf, size, &len, "Features\t:");
        if (view->compat_reader) {
            for (unsigned int j = 0; j < ARRAY_SIZE(compat_hwcap_str); j++) {
                if (!(compat_hwcap_word & (1U << j)))
                    continue;
                if (WARN_ON(!compat_hwcap_str[j]))
                    continue;
                cat(buf, size, &len, " %s", compat_hwcap_str[j]);
            }
            for (unsigned int j = 0; j < ARRAY_SIZE(compat_hwcap2_str); j++)
                if (compat_hwcap2_word & (1U << j))
                    cat(buf, size, &len, " %s", compat_hwcap2_str[j]);
        } else {
            for (unsigned int j = 0; j < KERNEL_HWCAP_NR; j++)
                if (cpu_have_feature(j) && hwcap_str[j])
                    cat(buf, size, &len, " %s", hwcap_str[j]);
        }
        cat(buf, size, &len, "\n");

        cat(buf, size, &len, "CPU implementer\t: 0x%02x\n", MIDR_IMPLEMENTOR(midr));
        cat(buf, size, &len, "CPU architecture: 8\n");
        cat(buf, size, &len, "CPU variant\t: 0x%x\n", MIDR_VARIANT(midr));
        cat(buf, size, &len, "CPU part\t: 0x%03x\n", MIDR_PARTNUM(midr));
        cat(buf, size, &len, "CPU revision\t: %d\n\n", MIDR_REVISION(midr));
    }
    return len;
}
