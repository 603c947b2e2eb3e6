// SVE vector lengths: the maps of lengths the CPUs support, the choice of a
// supported length for a request, and the system's limits and default.
// Pure logic over the maps; the hardware probe and the per-task state are
// in fpsimd_sve.cpp.
#define pr_fmt(fmt) fmt

#include <asm/fpsimd.h>
#include <ovrel/bitops.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>

struct vec_type_info vec_info[ARM64_VEC_MAX] = {
    {.type = ARM64_VEC_SVE, .name = "SVE", .min_len = SVE_VL_MIN, .max_len = SVE_VL_MIN,
     .max_virt_len = SVE_VL_MIN},
    {.type = ARM64_VEC_SME, .name = nullptr, .min_len = SVE_VL_MIN, .max_len = SVE_VL_MIN,
     .max_virt_len = SVE_VL_MIN},
};

static constexpr unsigned int vq_bit(unsigned int vq) { return SVE_VQ_MAX - vq; }
static constexpr unsigned int bit_vq(unsigned int bit) { return SVE_VQ_MAX - bit; }
static constexpr unsigned int words = SVE_VQ_MAX / BITS_PER_LONG;

void vq_map_clear(struct vq_map *m) { memset(m, 0, sizeof(*m)); }
void vq_map_set(struct vq_map *m, unsigned int vq) { __set_bit(vq_bit(vq), m->bits); }
bool vq_map_test(const struct vq_map *m, unsigned int vq)
{
    return vq >= SVE_VQ_MIN && vq <= SVE_VQ_MAX && test_bit(vq_bit(vq), m->bits);
}

// The lowest set bit of m at or above bit `from` (SVE_VQ_MAX: none).
static unsigned int vq_map_next(const struct vq_map *m, unsigned int from)
{
    for (unsigned int b = from; b < SVE_VQ_MAX; b++)
        if (test_bit(b, m->bits))
            return b;
    return SVE_VQ_MAX;
}

void vq_map_merge(struct vq_map *all, struct vq_map *some, const struct vq_map *cpu, bool first)
{
    for (unsigned int i = 0; i < words; i++) {
        all->bits[i] = first ? cpu->bits[i] : all->bits[i] & cpu->bits[i];
        some->bits[i] = first ? cpu->bits[i] : some->bits[i] | cpu->bits[i];
    }
}

int find_supported_vector_length(enum vec_type type, unsigned int vl)
{
    struct vec_type_info *info = &vec_info[type];
    int max_vl = info->max_len;

    if (WARN_ON(!sve_vl_valid(vl)))
        vl = info->min_len;
    if (WARN_ON(!sve_vl_valid((unsigned int)max_vl)))
        max_vl = info->min_len;
    if ((int)vl > max_vl)
        vl = (unsigned int)max_vl;
    if ((int)vl < info->min_len)
        vl = (unsigned int)info->min_len;

    // the first supported length at or below the request
    unsigned int bit = vq_map_next(&info->all_cpu_lengths, vq_bit(vl / SVE_VQ_BYTES_K));
    if (bit >= SVE_VQ_MAX)
        return info->min_len;
    return (int)(bit_vq(bit) * SVE_VQ_BYTES_K);
}

int vec_check_cpu_map(enum vec_type type, const struct vq_map *cpu, int cpu_nr, bool entered_at_el2)
{
    struct vec_type_info *info = &vec_info[type];

    for (unsigned int i = 0; i < words; i++) {
        if (info->all_cpu_lengths.bits[i] & ~cpu->bits[i]) {
            pr_warn("%s: cpu%d: Required vector length(s) missing\n", info->name, cpu_nr);
            return -EINVAL;
        }
    }
    if (!entered_at_el2)
        return 0;
    // lengths this CPU has but the system lacks cannot be hidden from a
    // guest below them
    struct vq_map extra;
    for (unsigned int i = 0; i < words; i++)
        extra.bits[i] = cpu->bits[i] & ~info->all_cpu_lengths.bits[i];
    unsigned int last = SVE_VQ_MAX;
    for (unsigned int b = vq_map_next(&extra, 0); b < SVE_VQ_MAX; b = vq_map_next(&extra, b + 1))
        last = b;
    if (last == SVE_VQ_MAX)
        return 0;
    // the smallest extra length
    unsigned int smallest = bit_vq(last) * SVE_VQ_BYTES_K;
    if ((int)smallest <= info->max_virt_len) {
        pr_warn("%s: cpu%d: Unsupported vector length(s) present\n", info->name, cpu_nr);
        return -EINVAL;
    }
    return 0;
}

int vec_finalise_lengths(enum vec_type type, unsigned int zcr_len)
{
    struct vec_type_info *info = &vec_info[type];

    if (WARN_ON(!vq_map_test(&info->all_cpu_lengths, SVE_VQ_MIN)))
        vq_map_set(&info->all_cpu_lengths, SVE_VQ_MIN);

    info->max_len = (int)((zcr_len + 1) * SVE_VQ_BYTES_K);
    if (WARN_ON(!vq_map_test(&info->all_cpu_lengths, (unsigned int)info->max_len / SVE_VQ_BYTES_K)))
        info->max_len = find_supported_vector_length(type, (unsigned int)info->max_len);

    int dflt = find_supported_vector_length(type, 64);

    // the smallest length some but not all CPUs have: the highest set bit
    // of the difference
    struct vq_map diff;
    for (unsigned int i = 0; i < words; i++)
        diff.bits[i] = info->some_cpu_lengths.bits[i] & ~info->all_cpu_lengths.bits[i];
    unsigned int last = SVE_VQ_MAX;
    for (unsigned int b = vq_map_next(&diff, 0); b < SVE_VQ_MAX; b = vq_map_next(&diff, b + 1))
        last = b;
    if (last == SVE_VQ_MAX) {
        info->max_virt_len = info->max_len;
    } else {
        int s = (int)(bit_vq(last) * SVE_VQ_BYTES_K);
        int below = s - (int)SVE_VQ_BYTES_K;
        info->max_virt_len = below < info->max_len ? below : info->max_len;
    }
    return dflt;
}

int vec_check_request(unsigned long vl, unsigned long flags)
{
    if (flags & ~(PR_SVE_VL_INHERIT | PR_SVE_SET_VL_ONEXEC))
        return -EINVAL;
    if (!sve_vl_valid(vl))
        return -EINVAL;
    return 0;
}

int vec_status_word(unsigned int vl, unsigned int vl_onexec, bool inherit, unsigned long flags)
{
    int ret = (int)((flags & PR_SVE_SET_VL_ONEXEC) ? vl_onexec : vl);
    if (inherit)
        ret |= (int)PR_SVE_VL_INHERIT;
    return ret;
}
