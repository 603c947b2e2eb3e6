// The area code (tree rules, mmap/munmap, brk, placement) built into its own
// program with the services it calls from other subsystems reduced to what
// an address space without pages needs.
#include "../../../mm/vma.cpp"
#include "../../../mm/mmap.cpp"
#include "../../../mm/mmap_brk.cpp"
#include "../../../mm/mmap_layout.cpp"
#include "vma_fixture.h"
#include <cstdlib>

// ---- area records -------------------------------------------------------------------
const vm_operations_struct vma_dummy_vm_ops = {};
int vma_host_live_areas;
vm_area_struct *vm_area_alloc(mm_struct *mm)
{
    auto *v = (vm_area_struct *)calloc(1, sizeof(vm_area_struct));
    v->vm_mm = mm;
    v->vm_ops = &vma_dummy_vm_ops;
    INIT_LIST_HEAD(&v->anon_vma_chain);
    vma_host_live_areas++;
    return v;
}
vm_area_struct *vm_area_dup(vm_area_struct *orig)
{
    auto *v = (vm_area_struct *)malloc(sizeof(vm_area_struct));
    *v = *orig;
    INIT_LIST_HEAD(&v->anon_vma_chain);
    vma_host_live_areas++;
    return v;
}
void vm_area_free(vm_area_struct *vma)
{
    vma_host_live_areas--;
    free(vma);
}

// ---- neighbours: reverse map, population, accounting, limits ----------------------------
// no notifier ever subscribes to a host address space
void __mmu_notifier_release(mm_struct *mm) {}
// one shared root stands for every anon_vma
static anon_vma host_anon_vma;
int __anon_vma_prepare(vm_area_struct *vma)
{
    host_anon_vma.root = &host_anon_vma;
    vma->anon_vma = &host_anon_vma;
    return 0;
}
int anon_vma_clone(vm_area_struct *, vm_area_struct *) { return 0; }
void unlink_anon_vmas(vm_area_struct *vma) { vma->anon_vma = nullptr; }
void anon_vma_interval_tree_insert(anon_vma_chain *, rb_root_cached *) {}
void anon_vma_interval_tree_remove(anon_vma_chain *, rb_root_cached *) {}
int __mm_populate(unsigned long, unsigned long, int) { return 0; }
long populate_vma_page_range(vm_area_struct *, unsigned long, unsigned long, int *) { return 0; }
long vma_host_committed;
int security_vm_enough_memory_mm(mm_struct *, long pages)
{
    vma_host_committed += pages;
    return 0;
}
void vm_unacct_memory(long pages) { vma_host_committed -= pages; }
int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
bool capable(int) { return true; }
bool can_do_mlock(void) { return true; }
bool system_has_cap(unsigned int) { return false; }
bool __fatal_signal_pending(task_struct *) { return false; }
u64 get_random_u64(void) { return 0x123456789abcdefULL; }
// no file is ever mapped here: no descriptor resolves, and areas hold none
file *fget(unsigned int) { return nullptr; }
void fput(file *) {}
// shared anonymous memory needs tmpfs, which the host programs do not carry
int shmem_zero_setup(vm_area_struct *) { return -ENOMEM; }

// ---- the read-write semaphore: the tests run on one thread, so holding it
// is only recorded (for the lock assertions) ------------------------------------------
#include "../../../mm/mmap_lock.cpp"
void __init_rwsem(rw_semaphore *sem, const char *, void *)
{
    atomic_long_set(&sem->count, 0);
    INIT_LIST_HEAD(&sem->wait_list);
}
void down_read(rw_semaphore *sem) { atomic_long_add((long)RWSEM_READER_BIAS, &sem->count); }
int down_read_killable(rw_semaphore *sem)
{
    down_read(sem);
    return 0;
}
int down_read_trylock(rw_semaphore *sem)
{
    down_read(sem);
    return 1;
}
void up_read(rw_semaphore *sem) { atomic_long_sub((long)RWSEM_READER_BIAS, &sem->count); }
void down_write(rw_semaphore *sem)
{
    EXPECT_EQ(atomic_long_read(&sem->count), 0) << "write lock taken while held";
    atomic_long_set(&sem->count, (long)RWSEM_WRITER_LOCKED);
}
int down_write_killable(rw_semaphore *sem)
{
    down_write(sem);
    return 0;
}
int down_write_trylock(rw_semaphore *sem)
{
    down_write(sem);
    return 1;
}
void up_write(rw_semaphore *sem) { atomic_long_set(&sem->count, 0); }
void downgrade_write(rw_semaphore *sem) { atomic_long_set(&sem->count, (long)RWSEM_READER_BIAS); }

// ---- page tables: no page is ever mapped on the host, so a gather has
// nothing to flush and unmapping only drops the reverse-map links -------------
void tlb_gather_mmu(mmu_gather *, mm_struct *) {}
void tlb_gather_mmu_fullmm(mmu_gather *, mm_struct *) {}
void tlb_finish_mmu(mmu_gather *) {}
void unmap_vmas(mmu_gather *, ma_state *, vm_area_struct *, unsigned long, unsigned long) {}
void free_pgtables(mmu_gather *, ma_state *mas, vm_area_struct *vma, unsigned long, unsigned long ceiling)
{
    for (; vma; vma = (vm_area_struct *)mas_find(mas, ~0UL)) {
        if (ceiling && vma->vm_start >= ceiling)
            break;
        unlink_anon_vmas(vma);
    }
}
