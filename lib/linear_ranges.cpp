// Piece-wise linear value tables.
#include <ovrel/linear_range.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>

// Converts between selectors and the values they stand for, where a range maps min_selector to min
// and adds step for each selector after it. Selector to value is exact or fails, while value to
// selector rounds down, rounds up or clamps, depending on the function. The array variants apply
// the single-range functions to one range after another.
unsigned int linear_range_values_in_range(const linear_range *r)
{
    if (!r)
        return 0;
    return r->max_selector - r->min_selector + 1;
}

unsigned int linear_range_values_in_range_array(const linear_range *r, int ranges)
{
    unsigned int values = 0;

    for (int i = 0; i < ranges; i++)
        values += linear_range_values_in_range(&r[i]);
    return values;
}

unsigned int linear_range_get_max_value(const linear_range *r)
{
    return r->min + (r->max_selector - r->min_selector) * r->step;
}

// With min 100, step 10 and selectors 2 to 5, selector 4 gives 100 + (4 - 2) * 10 = 120.
int linear_range_get_value(const linear_range *r, unsigned int selector, unsigned int *val)
{
    if (r->min_selector > selector || r->max_selector < selector)
        return -EINVAL;
    *val = r->min + (selector - r->min_selector) * r->step;
    return 0;
}

int linear_range_get_value_array(const linear_range *r, int ranges, unsigned int selector,
                                 unsigned int *val)
{
    for (int i = 0; i < ranges; i++)
        if (r[i].min_selector <= selector && r[i].max_selector >= selector)
            return linear_range_get_value(&r[i], selector, val);
    return -EINVAL;
}

// Rounds down: in that range 125 gives 25 / 10 + 2 = 4, the selector of 120. A value above the
// range yields max_selector with found false but still returns 0.
int linear_range_get_selector_low(const linear_range *r, unsigned int val, unsigned int *selector,
                                  bool *found)
{
    *found = false;
    if (r->min > val)
        return -EINVAL;
    if (linear_range_get_max_value(r) < val) {
        *selector = r->max_selector;
        return 0;
    }
    *found = true;
    // A flat range has one value for all its selectors, and dividing by its step would fault.
    if (r->step == 0)
        *selector = r->min_selector;
    else
        *selector = (val - r->min) / r->step + r->min_selector;
    return 0;
}

int linear_range_get_selector_low_array(const linear_range *r, int ranges, unsigned int val,
                                        unsigned int *selector, bool *found)
{
    int ret = -EINVAL;

    *found = false;
    for (int i = 0; i < ranges; i++) {
        // A range wholly below val leaves its top selector as a fallback, which a later range may
        // overwrite, so ranges should ascend by value.
        if (!linear_range_get_selector_low(&r[i], val, selector, found))
            ret = 0;
        if (*found)
            break;
    }
    return ret;
}

// Rounds up: 125 gives 3 + 2 = 5, the selector of 130. A value below the range yields min_selector
// with found false.
int linear_range_get_selector_high(const linear_range *r, unsigned int val, unsigned int *selector,
                                   bool *found)
{
    *found = false;
    if (linear_range_get_max_value(r) < val)
        return -EINVAL;
    if (r->min > val) {
        *selector = r->min_selector;
        return 0;
    }
    *found = true;
    if (r->step == 0)
        *selector = r->max_selector;
    else
        *selector = DIV_ROUND_UP(val - r->min, r->step) + r->min_selector;
    return 0;
}

// Cannot fail: values outside the range are clamped to its end selectors, those inside round down.
void linear_range_get_selector_within(const linear_range *r, unsigned int val,
                                      unsigned int *selector)
{
    if (r->min > val) {
        *selector = r->min_selector;
        return;
    }
    if (linear_range_get_max_value(r) < val) {
        *selector = r->max_selector;
        return;
    }
    if (r->step == 0)
        *selector = r->min_selector;
    else
        *selector = (val - r->min) / r->step + r->min_selector;
}
