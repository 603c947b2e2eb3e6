#pragma once
// Events of the die notifier chain.
enum die_val {
    DIE_UNUSED,
    DIE_OOPS = 1,
};
