/*
 * Joins clock hardware drivers to a common clock tree. A provider points clk_hw::init at a
 * clk_reg_desc, which names the clock, its clk_ops and its possible parents, before it calls a
 * register function, because registration consumes that pointer. The framework then calls the
 * operations with the same clk_hw, and container_of leads from it back to the provider's own
 * record. The basic types further down follow this pattern, each embedding a clk_hw next to what
 * its operations need. Device-tree providers also publish their clocks through a lookup function
 * that turns a phandle_args specifier into a handle.
 */
#pragma once
// Clock providers: a clock-controller driver describes each of its clocks
// with a clk_reg_desc and a table of hardware operations, embeds a clk_hw in
// its own per-clock record and registers it; the framework then owns the
// tree node (clk_core) and hands consumers their own handles (clk).
#include <ovrel/types.h>
#include <ovrel/err.h>
#include <ovrel/clk.h>
#include <ovrel/spinlock.h>

// These types are used here through pointers alone, so declarations are enough. clk_core stays
// incomplete for a provider that includes just this header: it can hold the pointer but not reach
// into the tree node.
struct clk_core;
struct dentry;
struct device;
struct device_node;
struct phandle_args;
struct of_device_id;

// Clock flags (clk_core::flags); bits 4 and 5 mean nothing.
#define CLK_SET_RATE_GATE 0x1UL          // rate changes only while unprepared
#define CLK_SET_PARENT_GATE 0x2UL        // parent changes only while unprepared
// The flags are single bits and are OR-ed into clk_reg_desc::flags, so CLK_SET_RATE_PARENT |
// CLK_IS_CRITICAL gives 0x4 | 0x800 = 0x804.
#define CLK_SET_RATE_PARENT 0x4UL        // pass unmet rate requests to the parent
#define CLK_IGNORE_UNUSED 0x8UL          // the unused-clock pass leaves it alone
#define CLK_GET_RATE_NOCACHE 0x40UL      // every rate query re-reads the hardware
#define CLK_SET_RATE_NO_REPARENT 0x80UL  // rate requests never switch the parent
#define CLK_GET_ACCURACY_NOCACHE 0x100UL // every accuracy query recalculates
#define CLK_RECALC_NEW_RATES 0x200UL     // recompute the subtree's new rates after a change
// The counterpart of CLK_SET_RATE_GATE: that flag demands a stopped clock for a rate change, this
// one a running clock.
#define CLK_SET_RATE_UNGATE 0x400UL      // running while its own rate changes
#define CLK_IS_CRITICAL 0x800UL          // on from registration, never turned off
#define CLK_OPS_PARENT_ENABLE 0x1000UL   // parents on while gating, re-parenting, re-rating
#define CLK_DUTY_CYCLE_PARENT 0x2000UL   // duty cycle handled by the parent

struct clk_hw;

// The registration description; read once by registration (it may live on
// the provider's stack).
struct clk_parent_desc {
    const clk_hw *hw;     // the parent itself, when at hand
    // Looked up in the provider's own node, so two controllers can use the same input name for
    // different clocks. The name field below is global and has to be unique to find the right
    // parent.
    const char *fw_name;  // name in the provider node's "clock-names"
    const char *name;     // global clock name (fallback)
    // Zero is a real index, the first entry of "clocks". A descriptor that leaves this field out
    // of its initializer gets 0, not "none", so -1 has to be written out where no index is meant.
    int index;            // index into the provider node's "clocks"; -1 = none
};

// Declared ahead because clk_reg_desc points to the table, while the table itself needs clk_hw,
// clk_duty and clk_rate_request first.
struct clk_ops;
struct clk_reg_desc {
    const char *name;
    const clk_ops *ops;
    // one of the three parent arrays is used, in this order
    const char *const *parent_names;
    const clk_parent_desc *parent_data;
    const clk_hw **parent_hws;
    // Length of whichever parent array is used. Parent indexes are u8 in set_parent and get_parent
    // too, and they count positions in that array.
    u8 num_parents;
    // Takes the CLK_ flags above. The flags of the basic clock types reuse the same low bits with
    // other meanings and belong in the records of those types.
    unsigned long flags;
};

// The provider handle, embedded in the provider's per-clock record.
struct clk_hw {
    clk_core *core;            // set while registered
    clk *clk;                  // the provider's own consumer handle
    // Since it is cleared, it can't be used after registration to look up the name or flags;
    // clk_hw_get_name and clk_hw_get_flags serve for that. Registering the same clk_hw again needs
    // the pointer set again.
    const clk_reg_desc *init;  // consumed (and cleared) by registration
};

// Share of the period the signal is high, kept as a fraction so that no rounding is needed: num 1
// and den 4 mean 25 %. den must not be 0.
struct clk_duty {
    unsigned int num;
    unsigned int den;
};

// Passed to determine_rate: in the wanted rate and current parent, out
// what the clock will run at and from which parent at which rate.
struct clk_rate_request {
    // Overwritten with the achievable rate. Example: 30 MHz is wanted from a 100 MHz parent
    // through a divider that settles on 4; the operation leaves 25000000 here and 100000000 in
    // best_parent_rate.
    unsigned long rate;
    // The result has to lie between min_rate and max_rate, so an operation that rounds must check
    // the rounded rate against both and not just the wanted one.
    unsigned long min_rate;
    unsigned long max_rate;
    unsigned long best_parent_rate;
    // Names the parent by handle, not by index. It starts as the current parent, so a clock that
    // can't switch may leave it as it is.
    clk_hw *best_parent_hw;
};

// Hardware operations. Every slot may be empty. All run under the prepare
// lock except enable, disable, is_enabled and disable_unused, which run
// under the enable spinlock with interrupts off and must not sleep.
struct clk_ops {
    // The slow half of turning a clock on. It runs under the prepare lock, outside the enable
    // spinlock, so waiting for a PLL to settle or talking over a slow bus belongs here and not in
    // enable.
    int (*prepare)(clk_hw *hw);
    void (*unprepare)(clk_hw *hw);
    int (*is_prepared)(clk_hw *hw);
    // Separate slot for the unused-clock pass, for hardware that needs other steps there than in
    // an ordinary unprepare. disable_unused is the same for disable, but under the spinlock.
    void (*unprepare_unused)(clk_hw *hw);
    // Called with interrupts off, so it should be short: typically one register write, with no
    // sleeping lock or allocation that may sleep.
    int (*enable)(clk_hw *hw);
    void (*disable)(clk_hw *hw);
    int (*is_enabled)(clk_hw *hw);
    void (*disable_unused)(clk_hw *hw);
    int (*save_context)(clk_hw *hw);
    void (*restore_context)(clk_hw *hw);
    // Computes the rate from the hardware's present setting and the parent_rate passed in, so it
    // needs no query of the parent. A divider set to 4 under a 100000000 parent returns 25000000.
    unsigned long (*recalc_rate)(clk_hw *hw, unsigned long parent_rate);
    // The return value carries either a rate or a negative error, and the caller's limits aren't
    // passed in. determine_rate keeps the status apart from the rate, sees the limits and can also
    // choose a parent.
    long (*round_rate)(clk_hw *hw, unsigned long rate, unsigned long *parent_rate);
    int (*determine_rate)(clk_hw *hw, clk_rate_request *req);
    // index is a position in the parent array, not a register value. Hardware with another
    // encoding has to translate, as clk_mux_index_to_val does for muxes.
    int (*set_parent)(clk_hw *hw, u8 index);
    // The u8 result leaves no room for a negative error code, so a failed register read can't be
    // reported this way.
    u8 (*get_parent)(clk_hw *hw);
    int (*set_rate)(clk_hw *hw, unsigned long rate, unsigned long parent_rate);
    // Changes both settings in one call. With separate set_parent and set_rate calls the clock
    // would run for a moment from the new parent with the old divider, perhaps faster than its
    // users can stand.
    int (*set_rate_and_parent)(clk_hw *hw, unsigned long rate, unsigned long parent_rate, u8 index);
    unsigned long (*recalc_accuracy)(clk_hw *hw, unsigned long parent_accuracy);
    int (*get_phase)(clk_hw *hw);
    int (*set_phase)(clk_hw *hw, int degrees);
    int (*get_duty_cycle)(clk_hw *hw, clk_duty *duty);
    int (*set_duty_cycle)(clk_hw *hw, clk_duty *duty);
    int (*init)(clk_hw *hw);
    void (*terminate)(clk_hw *hw);
    void (*debug_init)(clk_hw *hw, dentry *dentry);
};

// Registration.
clk *clk_register(device *dev, clk_hw *hw);
[[nodiscard]] int clk_hw_register(device *dev, clk_hw *hw);
// For a provider that has a device-tree node but no device, as with clocks set up by the start-up
// scan below.
[[nodiscard]] int of_clk_hw_register(device_node *node, clk_hw *hw);
// The devm_ forms tie the registration to the device's lifetime, so the provider needs no
// unregister call on its error and remove paths.
clk *devm_clk_register(device *dev, clk_hw *hw);
[[nodiscard]] int devm_clk_hw_register(device *dev, clk_hw *hw);
void clk_unregister(clk *clk);
void clk_hw_unregister(clk_hw *hw);

// Consumer handles made for a registered clock.
clk *clk_hw_create_clk(device *dev, clk_hw *hw, const char *dev_id, const char *con_id);
clk *clk_hw_get_clk(clk_hw *hw, const char *con_id);
clk *devm_clk_hw_get_clk(device *dev, clk_hw *hw, const char *con_id);

// Read-only accessors.
const char *__clk_get_name(const clk *clk);
const char *clk_hw_get_name(const clk_hw *hw);
clk_hw *__clk_get_hw(clk *clk);
unsigned int clk_hw_get_num_parents(const clk_hw *hw);
clk_hw *clk_hw_get_parent(const clk_hw *hw);
clk_hw *clk_hw_get_parent_by_index(const clk_hw *hw, unsigned int index);
int clk_hw_get_parent_index(clk_hw *hw);
unsigned long clk_hw_get_rate(const clk_hw *hw);
unsigned long clk_hw_get_flags(const clk_hw *hw);
bool clk_hw_rate_is_protected(const clk_hw *hw);
void clk_hw_get_rate_range(clk_hw *hw, unsigned long *min_rate, unsigned long *max_rate);
void clk_hw_set_rate_range(clk_hw *hw, unsigned long min_rate, unsigned long max_rate);
bool clk_hw_is_prepared(const clk_hw *hw);
bool clk_hw_is_enabled(const clk_hw *hw);
bool __clk_is_enabled(clk *clk);
unsigned int __clk_get_enable_count(clk *clk);
clk *__clk_lookup(const char *name);

// Rate helpers for providers.
void clk_hw_init_rate_request(const clk_hw *hw, clk_rate_request *req, unsigned long rate);
// Derives a request for the parent from the child's old_req. parent_rate is the rate wanted of the
// parent, which differs from the child's own wanted rate as soon as the clock divides or
// multiplies.
void clk_hw_forward_rate_request(const clk_hw *hw, const clk_rate_request *old_req,
                                 const clk_hw *parent, clk_rate_request *req, unsigned long parent_rate);
unsigned long clk_hw_round_rate(clk_hw *hw, unsigned long rate);
int __clk_determine_rate(clk_hw *hw, clk_rate_request *req);
int __clk_mux_determine_rate(clk_hw *hw, clk_rate_request *req);
int __clk_mux_determine_rate_closest(clk_hw *hw, clk_rate_request *req);
int clk_mux_determine_rate_flags(clk_hw *hw, clk_rate_request *req, unsigned long flags);
int clk_hw_set_parent(clk_hw *hw, clk_hw *parent);
void clk_hw_reparent(clk_hw *hw, clk_hw *new_parent);
// Has the signature of clk_ops::restore_context, so it can be placed directly in an operations
// table.
void clk_gate_restore_context(clk_hw *hw);

// Device-tree providers.
typedef clk *(*of_clk_get_fn)(phandle_args *clkspec, void *data);
// Same lookup as of_clk_get_fn, but it yields the provider handle and not a consumer handle. The
// two kinds are registered through different functions below.
typedef clk_hw *(*of_clk_get_hw_fn)(phandle_args *clkspec, void *data);

// Refers to a separate pointer array, which must live as long as the provider is registered.
struct clk_onecell_data {
    clk **clks;
    unsigned int clk_num;
};
struct clk_hw_onecell_data {
    unsigned int num;
    // Flexible array member, not counted by sizeof. The allocation must add num pointers: with
    // 8-byte pointers the array starts at offset 8, so 10 clocks take 8 + 10 * 8 = 88 bytes.
    clk_hw *hws[];
};

[[nodiscard]] int of_clk_add_provider(device_node *np, of_clk_get_fn get, void *data);
// data reaches get as a void pointer, so the compiler can't check that it is the type get expects.
// It must also stay valid until the provider is removed.
[[nodiscard]] int of_clk_add_hw_provider(device_node *np, of_clk_get_hw_fn get, void *data);
[[nodiscard]] int devm_of_clk_add_hw_provider(device *dev, of_clk_get_hw_fn get, void *data);
void of_clk_del_provider(device_node *np);
clk *of_clk_src_simple_get(phandle_args *clkspec, void *data);
clk_hw *of_clk_hw_simple_get(phandle_args *clkspec, void *data);
// Works on a clk_onecell_data, while clk_hw_onecell_get works on a clk_hw_onecell_data. The
// layouts differ, so the lookup function and the data must be paired correctly.
clk *of_clk_src_onecell_get(phandle_args *clkspec, void *data);
clk_hw *of_clk_hw_onecell_get(phandle_args *clkspec, void *data);
clk *of_clk_get_from_provider(phandle_args *clkspec);
clk_hw *of_clk_get_hw_from_clkspec(phandle_args *clkspec);
unsigned int of_clk_get_parent_count(const device_node *np);
const char *of_clk_get_parent_name(const device_node *np, int index);
// size is the capacity of parents, which bounds how many names may be stored.
int of_clk_parent_fill(device_node *np, const char **parents, unsigned int size);
int of_clk_detect_critical(device_node *np, int index, unsigned long *flags);

// Start-up scan of the declared providers: (compatible, set-up(node)).
typedef void (*of_clk_init_cb_t)(device_node *np);
void of_clk_init(const of_device_id *matches);
void of_fixed_clk_setup(device_node *np);
void of_fixed_factor_clk_setup(device_node *np);

// ---- basic clock types ----

// Integer divider.
struct clk_div_entry {
    unsigned int val;
    // The end mark is in div because 0 is a normal register value. In {0,1}, {1,2}, {2,4}, {0,0}
    // the value 2 divides by 4, and the last entry ends the table.
    unsigned int div; // 0 ends the table
};
// These bits go into clk_divider::flags, a u8 that 0x80 fills completely. They overlap the CLK_
// flags: 0x04 is CLK_DIVIDER_ALLOW_ZERO here and CLK_SET_RATE_PARENT there. The register functions
// take both sets as plain integers, so swapped arguments still compile.
#define DIVF_VALUE_IS_DIVISOR 0x01
#define DIVF_LOG2_VALUE 0x02
#define CLK_DIVIDER_ALLOW_ZERO 0x04
#define DIVF_HIWORD_WE 0x08
#define DIVF_NEAREST_RATE 0x10
#define DIVF_NO_WRITE 0x20
#define DIVF_ZERO_MEANS_MAX 0x40
#define DIVF_BE 0x80

struct clk_divider {
    clk_hw hw;
    void __iomem *reg;
    u8 shift;
    // Field width in bits, with shift as its lowest bit: shift 4 and width 3 describe bits 4 to 6,
    // mask 0x70, with raw values 0 to 7.
    u8 width;
    u8 flags;
    const clk_div_entry *table;
    // A pointer, so that clocks with fields in the same register can share one lock. Without it,
    // two read-modify-write sequences could interleave and one field's update would be lost.
    spinlock *lock;
};
// Subtracts the offset of hw with no check of the record's real type. It is valid only for a
// clk_hw that sits inside a clk_divider; the same holds for the other to_clk_ macros.
#define to_clk_divider(_hw) container_of(_hw, clk_divider, hw)
extern const clk_ops clk_divider_ops;
extern const clk_ops clk_divider_ro_ops;

// Takes neither register nor shift: val is the field already extracted by the caller. Drivers that
// reach their registers in another way can thus reuse the arithmetic.
unsigned long divider_recalc_rate(clk_hw *hw, unsigned long parent_rate, unsigned int val,
                                  const clk_div_entry *table, unsigned long flags, unsigned long width);
// Returns the raw field value, still to be shifted into place. The int result leaves room for a
// negative error, so check it before writing to the register.
int divider_get_val(unsigned long rate, unsigned long parent_rate, const clk_div_entry *table,
                    u8 width, unsigned long flags);
int divider_determine_rate(clk_hw *hw, clk_rate_request *req, const clk_div_entry *table, u8 width,
                           unsigned long flags);
// The read-only form gets the present field value in val, since the divisor can't be changed and
// only the parent's rate is left to adjust.
int divider_ro_determine_rate(clk_hw *hw, clk_rate_request *req, const clk_div_entry *table, u8 width,
                              unsigned long flags, unsigned int val);
// parent is passed explicitly so that a candidate other than the current parent can be tried.
// prate is read and may be updated with the rate wanted of that parent.
long divider_round_rate_parent(clk_hw *hw, clk_hw *parent, unsigned long rate, unsigned long *prate,
                               const clk_div_entry *table, u8 width, unsigned long flags);
long divider_ro_round_rate_parent(clk_hw *hw, clk_hw *parent, unsigned long rate, unsigned long *prate,
                                  const clk_div_entry *table, u8 width, unsigned long flags,
                                  unsigned int val);
// Offers three ways to name the single parent: by global name, by handle or by descriptor. The
// register, shift and width describe the field as in clk_divider.
clk_hw *__clk_hw_register_divider(device *dev, device_node *np, const char *name,
                                  const char *parent_name, const clk_hw *parent_hw,
                                  const clk_parent_desc *parent_data, unsigned long flags,
                                  void __iomem *reg, u8 shift, u8 width, u8 clk_divider_flags,
                                  const clk_div_entry *table, spinlock *lock);
clk *clk_register_divider_table(device *dev, const char *name, const char *parent_name,
                                unsigned long flags, void __iomem *reg, u8 shift, u8 width,
                                u8 clk_divider_flags, const clk_div_entry *table, spinlock *lock);
clk_hw *__devm_clk_hw_register_divider(device *dev, device_node *np, const char *name,
                                       const char *parent_name, const clk_hw *parent_hw,
                                       const clk_parent_desc *parent_data, unsigned long flags,
                                       void __iomem *reg, u8 shift, u8 width, u8 clk_divider_flags,
                                       const clk_div_entry *table, spinlock *lock);
void clk_unregister_divider(clk *clk);
void clk_hw_unregister_divider(clk_hw *hw);

// Fractional divider: rate = parent * m / n.
#define FDIVF_FIELDS_MINUS_ONE 0x1
#define FDIVF_BE 0x2
#define FDIVF_POW2_PRESCALE 0x4
// Holds two fields in one register. With a 24 MHz parent, m = 2 and n = 3 give 16 MHz.
struct clk_fractional_divider {
    clk_hw hw;
    void __iomem *reg;
    u8 mshift;
    u8 mwidth;
    // The register functions take only shifts and widths. A provider that fills this record itself
    // has to keep mmask and nmask consistent with them.
    u32 mmask;
    u8 nshift;
    u8 nwidth;
    u32 nmask;
    u8 flags;
    // Hook for choosing m and n for a wanted rate; it may also change the parent rate through the
    // pointer. clk_fractional_divider_general_approximation has this signature, so a provider's
    // hook can call it after its own adjustments.
    void (*approximation)(clk_hw *hw, unsigned long rate, unsigned long *parent_rate,
                          unsigned long *m, unsigned long *n);
    spinlock *lock;
};
#define to_clk_fd(_hw) container_of(_hw, clk_fractional_divider, hw)
extern const clk_ops clk_fractional_divider_ops;
clk_hw *clk_hw_register_fractional_divider(device *dev, const char *name, const char *parent_name,
                                           unsigned long flags, void __iomem *reg, u8 mshift,
                                           u8 mwidth, u8 nshift, u8 nwidth, u8 clk_divider_flags,
                                           spinlock *lock);
clk *clk_register_fractional_divider(device *dev, const char *name, const char *parent_name,
                                     unsigned long flags, void __iomem *reg, u8 mshift, u8 mwidth,
                                     u8 nshift, u8 nwidth, u8 clk_divider_flags, spinlock *lock);
void clk_hw_unregister_fractional_divider(clk_hw *hw);
void clk_fractional_divider_general_approximation(clk_hw *hw, unsigned long rate,
                                                  unsigned long *parent_rate, unsigned long *m,
                                                  unsigned long *n);

// Integer multiplier.
#define MULF_ZERO_PASSES_PARENT 0x1
#define MULF_NEAREST_RATE 0x2
#define MULF_BE 0x4
struct clk_multiplier {
    clk_hw hw;
    void __iomem *reg;
    u8 shift;
    u8 width;
    u8 flags;
    spinlock *lock;
};
#define to_clk_multiplier(_hw) container_of(_hw, clk_multiplier, hw)
extern const clk_ops clk_multiplier_ops;

// Gate: one enable bit.
#define GATEF_SET_BIT_GATES 0x1
#define GATEF_HIWORD_WE 0x2
#define GATEF_BE 0x4
struct clk_gate {
    clk_hw hw;
    void __iomem *reg;
    // A bit number, not a mask: 5 selects the bit with value 0x20.
    u8 bit_idx;
    u8 flags;
    spinlock *lock;
};
#define to_clk_gate(_hw) container_of(_hw, clk_gate, hw)
extern const clk_ops clk_gate_ops;
// Matches the is_enabled slot, so a driver with its own gate operations can still use it, provided
// its clk_hw is embedded in a clk_gate.
int clk_gate_is_enabled(clk_hw *hw);
clk_hw *__clk_hw_register_gate(device *dev, device_node *np, const char *name, const char *parent_name,
                               const clk_hw *parent_hw, const clk_parent_desc *parent_data,
                               unsigned long flags, void __iomem *reg, u8 bit_idx, u8 clk_gate_flags,
                               spinlock *lock);
clk_hw *__devm_clk_hw_register_gate(device *dev, device_node *np, const char *name,
                                    const char *parent_name, const clk_hw *parent_hw,
                                    const clk_parent_desc *parent_data, unsigned long flags,
                                    void __iomem *reg, u8 bit_idx, u8 clk_gate_flags, spinlock *lock);
clk *clk_register_gate(device *dev, const char *name, const char *parent_name, unsigned long flags,
                       void __iomem *reg, u8 bit_idx, u8 clk_gate_flags, spinlock *lock);
void clk_unregister_gate(clk *clk);
void clk_hw_unregister_gate(clk_hw *hw);

// Parent multiplexer.
#define MUXF_INDEX_FROM_ONE 0x01
#define MUXF_ONE_HOT 0x02
#define MUXF_HIWORD_WE 0x04
#define MUXF_NO_WRITE 0x08
#define MUXF_NEAREST_RATE 0x10
#define MUXF_BE 0x20
struct clk_mux {
    clk_hw hw;
    void __iomem *reg;
    // Register value for each parent index, for hardware whose selector values don't simply follow
    // the parent order.
    const u32 *table;
    // A mask where the divider has a width: a two-bit selector is 0x3 here, not 2.
    u32 mask;
    u8 shift;
    u8 flags;
    spinlock *lock;
};
#define to_clk_mux(_hw) container_of(_hw, clk_mux, hw)
extern const clk_ops clk_mux_ops;
extern const clk_ops clk_mux_ro_ops;
// Reverse of clk_mux_index_to_val. With the table {0, 2, 5}, value 5 is parent index 2, and index
// 1 is written as 2. The int result can also report a value that matches no parent.
int clk_mux_val_to_index(clk_hw *hw, const u32 *table, unsigned int flags, unsigned int val);
unsigned int clk_mux_index_to_val(const u32 *table, unsigned int flags, u8 index);
clk_hw *__clk_hw_register_mux(device *dev, device_node *np, const char *name, u8 num_parents,
                              const char *const *parent_names, const clk_hw **parent_hws,
                              const clk_parent_desc *parent_data, unsigned long flags,
                              void __iomem *reg, u8 shift, u32 mask, u8 clk_mux_flags,
                              const u32 *table, spinlock *lock);
clk_hw *__devm_clk_hw_register_mux(device *dev, device_node *np, const char *name, u8 num_parents,
                                   const char *const *parent_names, const clk_hw **parent_hws,
                                   const clk_parent_desc *parent_data, unsigned long flags,
                                   void __iomem *reg, u8 shift, u32 mask, u8 clk_mux_flags,
                                   const u32 *table, spinlock *lock);
clk *clk_register_mux_table(device *dev, const char *name, const char *const *parent_names,
                            u8 num_parents, unsigned long flags, void __iomem *reg, u8 shift,
                            u32 mask, u8 clk_mux_flags, const u32 *table, spinlock *lock);
void clk_unregister_mux(clk *clk);
void clk_hw_unregister_mux(clk_hw *hw);

// Fixed-rate source.
#define FIXF_PARENT_ACCURACY 0x1
// Has no register or lock, because the rate is a constant of the record.
struct clk_fixed_rate {
    clk_hw hw;
    unsigned long fixed_rate;
    unsigned long fixed_accuracy;
    u8 flags;
};
#define to_clk_fixed_rate(_hw) container_of(_hw, clk_fixed_rate, hw)
extern const clk_ops clk_fixed_rate_ops;
// One function covers both lifetimes: devm chooses whether the registration is tied to dev.
// clk_fixed_flags is wide, but the record keeps its flags in a u8, so only the low eight bits are
// usable.
clk_hw *__clk_hw_register_fixed_rate(device *dev, device_node *np, const char *name,
                                     const char *parent_name, const clk_hw *parent_hw,
                                     const clk_parent_desc *parent_data, unsigned long flags,
                                     unsigned long fixed_rate, unsigned long fixed_accuracy,
                                     unsigned long clk_fixed_flags, bool devm);
clk *clk_register_fixed_rate(device *dev, const char *name, const char *parent_name,
                             unsigned long flags, unsigned long fixed_rate);
void clk_unregister_fixed_rate(clk *clk);
void clk_hw_unregister_fixed_rate(clk_hw *hw);

// Fixed multiply/divide.
struct clk_fixed_factor {
    // The output is parent * mult / div: 24 MHz with mult 25 and div 2 gives 300 MHz. div must not
    // be 0.
    clk_hw hw;
    unsigned int mult;
    unsigned int div;
};
#define to_clk_fixed_factor(_hw) container_of(_hw, clk_fixed_factor, hw)
extern const clk_ops clk_fixed_factor_ops;
clk_hw *clk_hw_register_fixed_factor(device *dev, const char *name, const char *parent_name,
                                     unsigned long flags, unsigned int mult, unsigned int div);
clk_hw *clk_hw_register_fixed_factor_parent_hw(device *dev, const char *name, const clk_hw *parent_hw,
                                               unsigned long flags, unsigned int mult, unsigned int div);
clk_hw *devm_clk_hw_register_fixed_factor(device *dev, const char *name, const char *parent_name,
                                          unsigned long flags, unsigned int mult, unsigned int div);
clk_hw *devm_clk_hw_register_fixed_factor_parent_hw(device *dev, const char *name,
                                                    const clk_hw *parent_hw, unsigned long flags,
                                                    unsigned int mult, unsigned int div);
// Identifies the parent by its position in the "clocks" of the device's node, so no parent name
// has to be known.
clk_hw *devm_clk_hw_register_fixed_factor_index(device *dev, const char *name, unsigned int index,
                                                unsigned long flags, unsigned int mult, unsigned int div);
clk *clk_register_fixed_factor(device *dev, const char *name, const char *parent_name,
                               unsigned long flags, unsigned int mult, unsigned int div);
void clk_unregister_fixed_factor(clk *clk);
void clk_hw_unregister_fixed_factor(clk_hw *hw);

// Composite: a mux, a rate clock and a gate sharing one output.
struct clk_composite {
    clk_hw hw;
    // A table of its own, not a pointer to a shared constant one, because the slots to fill depend
    // on which of the mux, rate and gate parts this clock has.
    clk_ops ops;
    // Each part has its own clk_hw inside its own record. The part's operations must be called
    // with that handle, not with the composite's hw, or their container_of would land in the wrong
    // record.
    clk_hw *mux_hw;
    clk_hw *rate_hw;
    clk_hw *gate_hw;
    const clk_ops *mux_ops;
    const clk_ops *rate_ops;
    const clk_ops *gate_ops;
};
#define to_clk_composite(_hw) container_of(_hw, clk_composite, hw)
// Each part comes as a handle and its matching operations table. num_parents is an int here but a
// u8 in clk_reg_desc, so it must not exceed 255.
clk_hw *clk_hw_register_composite(device *dev, const char *name, const char *const *parent_names,
                                  int num_parents, clk_hw *mux_hw, const clk_ops *mux_ops,
                                  clk_hw *rate_hw, const clk_ops *rate_ops, clk_hw *gate_hw,
                                  const clk_ops *gate_ops, unsigned long flags);
clk_hw *clk_hw_register_composite_pdata(device *dev, const char *name,
                                        const clk_parent_desc *parent_data, int num_parents,
                                        clk_hw *mux_hw, const clk_ops *mux_ops, clk_hw *rate_hw,
                                        const clk_ops *rate_ops, clk_hw *gate_hw,
                                        const clk_ops *gate_ops, unsigned long flags);
clk *clk_register_composite(device *dev, const char *name, const char *const *parent_names,
                            int num_parents, clk_hw *mux_hw, const clk_ops *mux_ops, clk_hw *rate_hw,
                            const clk_ops *rate_ops, clk_hw *gate_hw, const clk_ops *gate_ops,
                            unsigned long flags);
clk *clk_register_composite_pdata(device *dev, const char *name, const clk_parent_desc *parent_data,
                                  int num_parents, clk_hw *mux_hw, const clk_ops *mux_ops,
                                  clk_hw *rate_hw, const clk_ops *rate_ops, clk_hw *gate_hw,
                                  const clk_ops *gate_ops, unsigned long flags);
clk_hw *devm_clk_hw_register_composite_pdata(device *dev, const char *name,
                                             const clk_parent_desc *parent_data, int num_parents,
                                             clk_hw *mux_hw, const clk_ops *mux_ops,
                                             clk_hw *rate_hw, const clk_ops *rate_ops,
                                             clk_hw *gate_hw, const clk_ops *gate_ops,
                                             unsigned long flags);
void clk_hw_unregister_composite(clk_hw *hw);
void clk_unregister_composite(clk *clk);
