/*
 * Declares the set-up, teardown and free-page count for slab tests.
 */
#pragma once
#include "slab_names.h"
#include "../pagealloc/pagealloc_fixture.h"
#include "../../../mm/slab.h"
void slab_setup(unsigned long mb);
void slab_teardown();
unsigned long slab_free_pages();
