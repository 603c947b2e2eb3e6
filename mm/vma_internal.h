#pragma once
// Helpers shared by the area code (vma.cpp, mmap.cpp, brk and layout) and
// the address-space lifetime code.
#include <ovrel/mm.h>
#include <ovrel/rmap.h>
#include <ovrel/sched.h>

// Area tree flags: gap tracking, RCU-safe readers, the mmap lock as its lock.
#define MM_MT_FLAGS (MT_FLAGS_ALLOC_RANGE | MT_FLAGS_LOCK_EXTERN | MT_FLAGS_USE_RCU)

// Iterates the areas of a walk state up to max.
#define mas_for_each_vma(mas, vma, max) while (((vma) = (vm_area_struct *)mas_find((mas), (max))) != nullptr)

static inline bool list_is_singular_head(const list_head *head)
{
    return !list_empty(head) && head->next == head->prev;
}

// A fatal signal is pending for the current task.
static inline bool vma_fatal_signal_pending(void)
{
    return task_sigpending(current) && __fatal_signal_pending(current);
}

static inline unsigned long mm_task_size(const mm_struct *mm)
{
    return mm && mm->task_size ? mm->task_size : TASK_SIZE;
}

unsigned long mm_default_flags(void);

// The area directly after / before vma in its tree, or none.
vm_area_struct *vma_next_area(vm_area_struct *vma);
vm_area_struct *vma_prev_area(vm_area_struct *vma);

// Tree stores with nodes reserved beforehand (mas_preallocate); they do not
// fail once the reservation succeeded.
void vma_mas_store(vm_area_struct *vma, ma_state *mas);
void vma_mas_remove(vm_area_struct *vma, ma_state *mas);
void vma_mas_szero(ma_state *mas, unsigned long start, unsigned long end);

[[nodiscard]] int __vma_adjust(vm_area_struct *vma, unsigned long start, unsigned long end,
                               unsigned long pgoff, vm_area_struct *insert, vm_area_struct *expand);
[[nodiscard]] int vma_expand(ma_state *mas, vm_area_struct *vma, unsigned long start, unsigned long end,
                             unsigned long pgoff, vm_area_struct *next);
bool can_vma_merge_before(vm_area_struct *vma, unsigned long vm_flags, anon_vma *anon, file *filp,
                          unsigned long vm_pgoff, userfaultfd_ctx *uffd);
bool can_vma_merge_after(vm_area_struct *vma, unsigned long vm_flags, anon_vma *anon, file *filp,
                         unsigned long vm_pgoff, userfaultfd_ctx *uffd);

// Take an area out of / put it back into its anon_vma interval trees around
// a change of its range or offset (the anon_vma lock held).
void anon_vma_interval_tree_pre_update_vma(vm_area_struct *vma);
void anon_vma_interval_tree_post_update_vma(vm_area_struct *vma);

// Removal of detached areas.
void remove_vma(vm_area_struct *vma);
void unmap_region(mm_struct *mm, maple_tree *mt, vm_area_struct *vma, vm_area_struct *prev,
                  vm_area_struct *next, unsigned long start, unsigned long end);

// Resource limits the area code checks.
#ifndef RLIMIT_DATA
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_MEMLOCK 8
#define RLIMIT_AS 9
#endif
#ifndef RLIM_INFINITY
#define RLIM_INFINITY (~0UL)
#endif
// The current task's soft / hard limit of a resource.
// FIXME: read the process's limits once resource limits exist; until then
// every limit is unlimited.
static inline unsigned long vma_rlimit(unsigned int res) { return RLIM_INFINITY; }
static inline unsigned long vma_rlimit_max(unsigned int res) { return RLIM_INFINITY; }
// The read-implies-exec personality bit of the current task.
// FIXME: the task's personality once processes carry one.
static inline bool vma_read_implies_exec(void) { return false; }

extern bool ignore_rlimit_data;
