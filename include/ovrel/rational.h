#pragma once
#include <ovrel/types.h>

// The best approximation of given_numerator / given_denominator whose terms
// do not exceed the maxima (continued fractions with semi-convergents).
void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
                                 unsigned long max_numerator, unsigned long max_denominator,
                                 unsigned long *best_numerator, unsigned long *best_denominator);
