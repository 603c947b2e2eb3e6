/*
 * Declares lookups both ways between selector and value, for one range or an array passed with its
 * length; the value or selector found comes back through a pointer argument.
 */
#pragma once
// Piece-wise linear value tables (regulator voltages and the like):
// value(sel) = min + (sel - min_selector) * step for selectors in
// [min_selector, max_selector].
#include <ovrel/types.h>

// With min 500, min_selector 2, max_selector 5 and step 100, selector 4 gives 500 + (4 - 2) * 100
// = 700. Both selector bounds are inclusive, so this range covers four values and ends at 800.
struct linear_range {
    unsigned int min;
    unsigned int min_selector;
    unsigned int max_selector;
    unsigned int step;
};

unsigned int linear_range_values_in_range(const linear_range *r);
unsigned int linear_range_values_in_range_array(const linear_range *r, int ranges);
unsigned int linear_range_get_max_value(const linear_range *r);
int linear_range_get_value(const linear_range *r, unsigned int selector, unsigned int *val);
int linear_range_get_value_array(const linear_range *r, int ranges, unsigned int selector,
                                 unsigned int *val);
int linear_range_get_selector_low(const linear_range *r, unsigned int val, unsigned int *selector,
                                  bool *found);
int linear_range_get_selector_high(const linear_range *r, unsigned int val, unsigned int *selector,
                                   bool *found);
void linear_range_get_selector_within(const linear_range *r, unsigned int val,
                                      unsigned int *selector);
int linear_range_get_selector_low_array(const linear_range *r, int ranges, unsigned int val,
                                        unsigned int *selector, bool *found);
