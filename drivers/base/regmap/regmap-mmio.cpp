// The memory-mapped register bus: register numbers are byte offsets into a
// mapped window, optionally gated by a clock. The bus is fast, so maps over
// it lock with a spin lock and never sleep.
#include "internal.h"
#include <ovrel/clk.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/io.h>
#include <ovrel/slab.h>

// Serves a register map by turning register reads and writes into loads and stores on a mapped
// window. regmap_mmio_gen_context checks the configuration and stores here one read and one write
// accessor, chosen by value width, byte order and the relaxed flag; the bus callbacks go through
// this context and enable the clock, if there is one, around the access. Preparing the clock may
// sleep, so it is done at creation or attach time and not in an access. On success the map owns
// the context and releases it through free_context; if map creation fails, the init functions
// release it.
struct regmap_mmio_context {
    void __iomem *regs;
    // Bytes per value, val_bits / 8, so 32-bit values give 4. The noinc paths use it to pick the
    // element type of the caller's buffer.
    unsigned int val_bytes;
    // Read by the noinc paths alone; the single-register accessors have their byte order built in.
    bool big_endian;
    // True when the clock came through regmap_mmio_attach_clk. The attaching caller then keeps its
    // reference, and freeing the context must not put it.
    bool attached_clk;
    clk *clk; // an error value when there is none
    // Set once in regmap_mmio_gen_context, so an access needs no switch on width or byte order.
    void (*reg_write)(regmap_mmio_context *ctx, unsigned int reg, unsigned int val);
    unsigned int (*reg_read)(regmap_mmio_context *ctx, unsigned int reg);
};

// Accepts offset widths of 8, 16 and 32 bits. The width is a check on the configuration and does
// not change how an access is made.
static int regmap_mmio_regbits_check(size_t reg_bits)
{
    switch (reg_bits) {
    case 8:
    case 16:
    case 32:
        return 0;
    default:
        return -EINVAL;
    }
}

// Returns the smallest stride in bytes that keeps neighbouring registers from overlapping, or a
// negative error for an unsupported value width. A 32-bit value covers 4 offsets, so registers
// must be at least 4 apart.
static int regmap_mmio_get_min_stride(size_t val_bits)
{
    switch (val_bits) {
    case 8:
        return 0; // the core's default of 1 is fine
    case 16:
        return 2;
    case 32:
        return 4;
    default:
        return -EINVAL;
    }
}

// The cast to u8 makes the offset count in bytes whatever the value width: register 0x10 is regs +
// 0x10 for 32-bit values too.
static void __iomem *mmio_addr(regmap_mmio_context *ctx, unsigned int reg) { return (u8 __iomem *)ctx->regs + reg; }

// Ordered accessors (also used for port-style access on this system).
static void regmap_mmio_write8(regmap_mmio_context *ctx, unsigned int reg, unsigned int val)
{
    writeb((u8)val, mmio_addr(ctx, reg));
}
// The relaxed variants give up the ordering against ordinary memory accesses that writeb and readb
// provide, so a driver that shares memory with the device must order that itself.
static void regmap_mmio_write8_relaxed(regmap_mmio_context *ctx, unsigned int reg, unsigned int val)
{
    writeb_relaxed(val, mmio_addr(ctx, reg));
}
static void regmap_mmio_write16le(regmap_mmio_context *ctx, unsigned int reg, unsigned int val)
{
    writew((u16)val, mmio_addr(ctx, reg));
}
static void regmap_mmio_write16le_relaxed(regmap_mmio_context *ctx, unsigned int reg, unsigned int val)
{
    writew_relaxed(val, mmio_addr(ctx, reg));
}
// writew stores the low byte first, so swapping beforehand puts the high byte first: 0x1234
// becomes 0x3412 and reaches the device as the bytes 12 34.
static void regmap_mmio_write16be(regmap_mmio_context *ctx, unsigned int reg, unsigned int val)
{
    writew(__builtin_bswap16((u16)val), mmio_addr(ctx, reg));
}
static void regmap_mmio_write32le(regmap_mmio_context *ctx, unsigned int reg, unsigned int val)
{
    writel(val, mmio_addr(ctx, reg));
}
static void regmap_mmio_write32le_relaxed(regmap_mmio_context *ctx, unsigned int reg, unsigned int val)
{
    writel_relaxed(val, mmio_addr(ctx, reg));
}
static void regmap_mmio_write32be(regmap_mmio_context *ctx, unsigned int reg, unsigned int val)
{
    writel(__builtin_bswap32(val), mmio_addr(ctx, reg));
}
static unsigned int regmap_mmio_read8(regmap_mmio_context *ctx, unsigned int reg)
{
    return readb(mmio_addr(ctx, reg));
}
static unsigned int regmap_mmio_read8_relaxed(regmap_mmio_context *ctx, unsigned int reg)
{
    return readb_relaxed(mmio_addr(ctx, reg));
}
static unsigned int regmap_mmio_read16le(regmap_mmio_context *ctx, unsigned int reg)
{
    return readw(mmio_addr(ctx, reg));
}
static unsigned int regmap_mmio_read16le_relaxed(regmap_mmio_context *ctx, unsigned int reg)
{
    return readw_relaxed(mmio_addr(ctx, reg));
}
// Undoes the order of regmap_mmio_write16be: device bytes 12 34 load as 0x3412 and are swapped
// back to 0x1234.
static unsigned int regmap_mmio_read16be(regmap_mmio_context *ctx, unsigned int reg)
{
    return __builtin_bswap16(readw(mmio_addr(ctx, reg)));
}
static unsigned int regmap_mmio_read32le(regmap_mmio_context *ctx, unsigned int reg)
{
    return readl(mmio_addr(ctx, reg));
}
static unsigned int regmap_mmio_read32le_relaxed(regmap_mmio_context *ctx, unsigned int reg)
{
    return readl_relaxed(mmio_addr(ctx, reg));
}
static unsigned int regmap_mmio_read32be(regmap_mmio_context *ctx, unsigned int reg)
{
    return __builtin_bswap32(readl(mmio_addr(ctx, reg)));
}

// Runs under the map's lock, usually a spin lock, so it calls clk_enable and relies on the clock
// having been prepared earlier. If enabling fails, the register is not touched.
static int regmap_mmio_write(void *context, unsigned int reg, unsigned int val)
{
    regmap_mmio_context *ctx = (regmap_mmio_context *)context;
    // An error value in clk means no clock gates the window, so the access goes straight through.
    if (!IS_ERR(ctx->clk)) {
        int ret = clk_enable(ctx->clk);
        if (ret < 0)
            return ret;
    }
    ctx->reg_write(ctx, reg, val);
    if (!IS_ERR(ctx->clk))
        clk_disable(ctx->clk);
    return 0;
}

// Mirror of regmap_mmio_write. *val is left unset when the clock cannot be enabled, so callers
// must look at the result first.
static int regmap_mmio_read(void *context, unsigned int reg, unsigned int *val)
{
    regmap_mmio_context *ctx = (regmap_mmio_context *)context;
    if (!IS_ERR(ctx->clk)) {
        int ret = clk_enable(ctx->clk);
        if (ret < 0)
            return ret;
    }
    *val = ctx->reg_read(ctx, reg);
    if (!IS_ERR(ctx->clk))
        clk_disable(ctx->clk);
    return 0;
}

// Writes val_count values, not bytes, to one unchanging address, as a FIFO register expects. The
// buffer holds values in CPU order.
static int regmap_mmio_noinc_write(void *context, unsigned int reg, const void *val, size_t val_count)
{
    regmap_mmio_context *ctx = (regmap_mmio_context *)context;
    int ret = 0;
    if (!IS_ERR(ctx->clk)) {
        ret = clk_enable(ctx->clk);
        if (ret < 0)
            return ret;
    }
    // Computed once and never advanced; the loops below step through the buffer alone.
    void __iomem *addr = mmio_addr(ctx, reg);
    // Single bytes have no byte order, so a big-endian map with 8-bit values takes the plain loop
    // below.
    if (ctx->big_endian && ctx->val_bytes > 1) {
        for (size_t i = 0; i < val_count; i++) {
            switch (ctx->val_bytes) {
            case 2:
                writew(__builtin_bswap16(((const u16 *)val)[i]), addr);
                break;
            case 4:
                writel(__builtin_bswap32(((const u32 *)val)[i]), addr);
                break;
            case 8:
                writeq(__builtin_bswap64(((const u64 *)val)[i]), addr);
                break;
            default:
                ret = -EINVAL;
                goto out;
            }
        }
        goto out;
    }
    // The raw accessors neither swap bytes nor add barriers, so the values go out as they lie in
    // the buffer.
    for (size_t i = 0; i < val_count; i++) {
        switch (ctx->val_bytes) {
        case 1:
            __raw_writeb(((const u8 *)val)[i], addr);
            break;
        case 2:
            __raw_writew(((const u16 *)val)[i], addr);
            break;
        case 4:
            __raw_writel(((const u32 *)val)[i], addr);
            break;
        case 8:
            __raw_writeq(((const u64 *)val)[i], addr);
            break;
        default:
            ret = -EINVAL;
            goto out;
        }
    }
// Success and failure both leave through here once the clock is on, which keeps enable and disable
// balanced.
out:
    if (!IS_ERR(ctx->clk))
        clk_disable(ctx->clk);
    return ret;
}

// Reads val_count values from the same address into consecutive elements of val. Bytes arrive raw
// and are put in CPU order in a second pass.
static int regmap_mmio_noinc_read(void *context, unsigned int reg, void *val, size_t val_count)
{
    regmap_mmio_context *ctx = (regmap_mmio_context *)context;
    int ret = 0;
    if (!IS_ERR(ctx->clk)) {
        ret = clk_enable(ctx->clk);
        if (ret < 0)
            return ret;
    }
    void __iomem *addr = mmio_addr(ctx, reg);
    for (size_t i = 0; i < val_count; i++) {
        switch (ctx->val_bytes) {
        case 1:
            ((u8 *)val)[i] = __raw_readb(addr);
            break;
        case 2:
            ((u16 *)val)[i] = __raw_readw(addr);
            break;
        case 4:
            ((u32 *)val)[i] = __raw_readl(addr);
            break;
        case 8:
            ((u64 *)val)[i] = __raw_readq(addr);
            break;
        default:
            ret = -EINVAL;
            goto out;
        }
    }
    // Swapping waits until the register has been drained. The 16-bit bytes 12 34, loaded as
    // 0x3412, become 0x1234 here; 8-bit values match no case and stay as they are.
    if (ctx->big_endian) {
        for (size_t i = 0; i < val_count; i++) {
            switch (ctx->val_bytes) {
            case 2:
                ((u16 *)val)[i] = __builtin_bswap16(((u16 *)val)[i]);
                break;
            case 4:
                ((u32 *)val)[i] = __builtin_bswap32(((u32 *)val)[i]);
                break;
            case 8:
                ((u64 *)val)[i] = __builtin_bswap64(((u64 *)val)[i]);
                break;
            }
        }
    }
out:
    if (!IS_ERR(ctx->clk))
        clk_disable(ctx->clk);
    return ret;
}

// Called by regmap_exit through the bus and by the init functions when map creation fails. The
// clock must be unprepared before its reference is dropped, and the reference is dropped only if
// clk_get took it here.
static void regmap_mmio_free_context(void *context)
{
    regmap_mmio_context *ctx = (regmap_mmio_context *)context;
    if (!IS_ERR(ctx->clk)) {
        clk_unprepare(ctx->clk);
        if (!ctx->attached_clk)
            clk_put(ctx->clk);
    }
    kfree(context);
}

// No bulk read or write callback is given, so __regmap_init passes register numbers and values
// straight to these functions without a work buffer. Little endian applies when neither the
// configuration nor the firmware node names an order.
static const regmap_bus regmap_mmio = {
    .fast_io = true,
    .reg_write = regmap_mmio_write,
    .reg_noinc_write = regmap_mmio_noinc_write,
    .reg_read = regmap_mmio_read,
    .reg_noinc_read = regmap_mmio_noinc_read,
    .free_context = regmap_mmio_free_context,
    .val_format_endian_default = REGMAP_ENDIAN_LITTLE,
};

// Builds the context or returns an error pointer, never null. The configuration checks come before
// the allocation, so their early returns have nothing to release.
static regmap_mmio_context *regmap_mmio_gen_context(device *dev, const char *clk_id, void __iomem *regs,
                                                    const regmap_config *config)
{
    int ret;
    ret = regmap_mmio_regbits_check(config->reg_bits);
    if (ret)
        return (regmap_mmio_context *)ERR_PTR(ret);
    // Padding describes bits between address and value in a serial message; a memory access has no
    // such message.
    if (config->pad_bits)
        return (regmap_mmio_context *)ERR_PTR(-EINVAL);
    int min_stride = regmap_mmio_get_min_stride(config->val_bits);
    if (min_stride < 0)
        return (regmap_mmio_context *)ERR_PTR(min_stride);
    // With 16-bit values a stride of 1 is refused because registers 0 and 1 would share a byte. An
    // unset stride of 0 passes for 8-bit values, where the minimum is 0.
    if (config->reg_stride < min_stride)
        return (regmap_mmio_context *)ERR_PTR(-EINVAL);
    if (config->use_relaxed_mmio && config->io_port)
        return (regmap_mmio_context *)ERR_PTR(-EINVAL);

    regmap_mmio_context *ctx = (regmap_mmio_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
    if (!ctx)
        return (regmap_mmio_context *)ERR_PTR(-ENOMEM);
    ctx->regs = regs;
    ctx->val_bytes = config->val_bits / 8;
    // Marks the context as having no clock before anything else can fail or return; a null pointer
    // would not pass the IS_ERR tests.
    ctx->clk = (clk *)ERR_PTR(-ENODEV);

    // Port-style accessors behave as the ordered ones here; there are no
    // relaxed big-endian accessors.
    switch (regmap_get_val_endian(dev, &regmap_mmio, config)) {
    case REGMAP_ENDIAN_DEFAULT:
    case REGMAP_ENDIAN_LITTLE:
    case REGMAP_ENDIAN_NATIVE: {
        bool relaxed = config->use_relaxed_mmio && !config->io_port;
        switch (config->val_bits) {
        case 8:
            ctx->reg_read = relaxed ? regmap_mmio_read8_relaxed : regmap_mmio_read8;
            ctx->reg_write = relaxed ? regmap_mmio_write8_relaxed : regmap_mmio_write8;
            break;
        case 16:
            ctx->reg_read = relaxed ? regmap_mmio_read16le_relaxed : regmap_mmio_read16le;
            ctx->reg_write = relaxed ? regmap_mmio_write16le_relaxed : regmap_mmio_write16le;
            break;
        case 32:
            ctx->reg_read = relaxed ? regmap_mmio_read32le_relaxed : regmap_mmio_read32le;
            ctx->reg_write = relaxed ? regmap_mmio_write32le_relaxed : regmap_mmio_write32le;
            break;
        default:
            ret = -EINVAL;
            goto err_free;
        }
        break;
    }
    case REGMAP_ENDIAN_BIG:
        // Needed by the noinc paths, which do not go through the accessors picked below.
        ctx->big_endian = true;
        switch (config->val_bits) {
        case 8:
            ctx->reg_read = regmap_mmio_read8;
            ctx->reg_write = regmap_mmio_write8;
            break;
        case 16:
            ctx->reg_read = regmap_mmio_read16be;
            ctx->reg_write = regmap_mmio_write16be;
            break;
        case 32:
            ctx->reg_read = regmap_mmio_read32be;
            ctx->reg_write = regmap_mmio_write32be;
            break;
        default:
            ret = -EINVAL;
            goto err_free;
        }
        break;
    default:
        ret = -EINVAL;
        goto err_free;
    }

    // Without a clock name the error value set above stays, and accesses skip the clock calls.
    if (!clk_id)
        return ctx;
    ctx->clk = clk_get(dev, clk_id);
    if (IS_ERR(ctx->clk)) {
        ret = (int)PTR_ERR(ctx->clk);
        goto err_free;
    }
    // Prepared here, where sleeping is allowed, so that each access can do with clk_enable.
    ret = clk_prepare(ctx->clk);
    if (ret < 0) {
        // err_free frees memory alone, so the reference from clk_get has to be dropped first.
        clk_put(ctx->clk);
        goto err_free;
    }
    return ctx;

err_free:
    kfree(ctx);
    return (regmap_mmio_context *)ERR_PTR(ret);
}

// Creates a map whose lifetime the caller ends with regmap_exit, which also frees the context.
// Errors come back as error pointers.
regmap *__regmap_init_mmio_clk(device *dev, const char *clk_id, void __iomem *regs,
                               const regmap_config *config, lock_class_key *lock_key, const char *lock_name)
{
    regmap_mmio_context *ctx = regmap_mmio_gen_context(dev, clk_id, regs, config);
    if (IS_ERR(ctx))
        return (regmap *)(void *)ctx;
    // On failure the map creation does not free the context: do it here.
    regmap *map = __regmap_init(dev, &regmap_mmio, ctx, config, lock_key, lock_name);
    // The returned map is an error pointer at this point, so the context can be reached through
    // the local variable alone.
    if (IS_ERR(map))
        regmap_mmio_free_context(ctx);
    return map;
}

// Same as __regmap_init_mmio_clk, but the map is released together with the device's managed
// resources.
regmap *__devm_regmap_init_mmio_clk(device *dev, const char *clk_id, void __iomem *regs,
                                    const regmap_config *config, lock_class_key *lock_key,
                                    const char *lock_name)
{
    regmap_mmio_context *ctx = regmap_mmio_gen_context(dev, clk_id, regs, config);
    if (IS_ERR(ctx))
        return (regmap *)(void *)ctx;
    regmap *map = __devm_regmap_init(dev, &regmap_mmio, ctx, config, lock_key, lock_name);
    if (IS_ERR(map))
        regmap_mmio_free_context(ctx);
    return map;
}

// Gives the map a clock that the caller goes on owning. The map must have been created over this
// bus, since bus_context is cast without a check, and must not hold a clock yet. No map lock is
// taken, so the caller keeps accesses away meanwhile: a clock changed between enable and disable
// would unbalance the counts.
int regmap_mmio_attach_clk(regmap *map, clk *clk)
{
    regmap_mmio_context *ctx = (regmap_mmio_context *)map->bus_context;
    int ret = clk_prepare(clk);
    if (ret)
        return ret; // the map keeps working without the clock
    ctx->clk = clk;
    ctx->attached_clk = true;
    return 0;
}

// Reverses regmap_mmio_attach_clk and may be called only while a clock is attached. The reference
// stays with the caller, so there is no clk_put.
void regmap_mmio_detach_clk(regmap *map)
{
    regmap_mmio_context *ctx = (regmap_mmio_context *)map->bus_context;
    clk_unprepare(ctx->clk);
    ctx->attached_clk = false;
    // Back to the no-clock marker, so later accesses and the final free leave the clock alone.
    ctx->clk = (clk *)ERR_PTR(-ENODEV);
}
