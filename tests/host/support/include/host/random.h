#pragma once
// Control of the host random numbers (get_random_*): restart the sequence.
#include <ovrel/types.h>
void host_seed_random(u64 seed);
