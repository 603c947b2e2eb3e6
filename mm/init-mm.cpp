// The kernel's own address space: the swapper page tables and no areas.
#include <ovrel/mm.h>
#include <asm/pgtable.h>

mm_struct init_mm = {
    .mm_mt = MTREE_INIT(init_mm.mm_mt, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_LOCK_EXTERN),
    .pgd = swapper_pg_dir,
    // the boot thread and the idle tasks hold it; it is never freed
    .mm_users = ATOMIC_INIT(2),
    .mm_count = ATOMIC_INIT(1),
    .page_table_lock = __SPIN_LOCK_UNLOCKED(init_mm.page_table_lock),
    .mmap_lock = __RWSEM_INITIALIZER(init_mm.mmap_lock),
    .mmlist = LIST_HEAD_INIT(init_mm.mmlist),
    .arg_lock = __SPIN_LOCK_UNLOCKED(init_mm.arg_lock),
    .ioctx_lock = __SPIN_LOCK_UNLOCKED(init_mm.ioctx_lock),
    // FIXME: user_ns becomes &init_user_ns once user namespaces exist here
    .lru_gen_list = LIST_HEAD_INIT(init_mm.lru_gen_list),
};
