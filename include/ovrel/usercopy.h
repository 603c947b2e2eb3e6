// Checks of kernel buffers handed to the user-copy routines (mm/usercopy.cpp).
#pragma once
#include <ovrel/types.h>

// Where an object lies relative to the current task's kernel stack.
enum : int {
    BAD_STACK = -1,  // partly outside the stack, or below the stack pointer
    NOT_STACK = 0,   // does not touch the stack
    GOOD_STACK = 2,  // within the live part of the stack
};

// The stack test on plain numbers: [obj, obj + len) against the stack
// [lo, hi) whose live part starts at sp (the stack grows down).
constexpr int check_stack_object_bounds(unsigned long obj, unsigned long len, unsigned long lo,
                                        unsigned long hi, unsigned long sp)
{
    if (obj + len <= lo || hi <= obj)
        return NOT_STACK;
    if (obj < lo || hi < obj + len)
        return BAD_STACK;
    if (obj < sp)
        return BAD_STACK;
    return GOOD_STACK;
}

// The same for the current task and its stack pointer.
int check_stack_object(const void *obj, unsigned long len);
// Reports a refused copy at emergency level and stops the task.
[[noreturn]] void usercopy_abort(const char *name, const char *detail, bool to_user, unsigned long offset,
                                 unsigned long len);
