// The per-process directories: what their files share between the files
// of this directory (inodes, ownership, access checks, entry tables).
#pragma once

#include "internal.h"

struct mm_struct;
struct dir_context;

// Read and attach access to a task, with the caller's file-system ids.
#define PROC_READ_ACCESS (0x01U | 0x08U)
#define PROC_ATTACH_ACCESS (0x02U | 0x08U)

// Makes the inode of one name below a per-process directory.
typedef dentry *instantiate_t(dentry *dentry, task_struct *task, const void *ptr);

// Emits one name of a per-process listing, instantiating it in the dentry
// cache so the listed inode number is the one a lookup gives.
bool proc_fill_cache(file *file, dir_context *ctx, const char *name, unsigned int len,
                     instantiate_t instantiate, task_struct *task, const void *ptr);

// Emits "." and ".." at positions 0 and 1; false when the buffer is full.
bool proc_dir_emit_dots(file *file, dir_context *ctx);

// Whether the opener of file held cap in the initial user namespace.
bool proc_opener_capable(const file *file, int cap);

// Operations shared by the per-process files.
int proc_nochmod_setattr(user_namespace *mnt_userns, dentry *dentry, iattr *attr);
int pid_getattr(user_namespace *mnt_userns, const path *path, kstat *stat, u32 request_mask,
                unsigned int query_flags);
int pid_delete_dentry(const dentry *dentry);
extern const dentry_operations pid_dentry_operations;
extern const inode_operations proc_pid_link_inode_operations;
extern const file_operations proc_single_file_operations;
// Whether the mount's "hidepid" rule lets the caller see task, below level
// hide_pid_min everything is visible.
bool has_pid_permissions(proc_mount_info *fs_info, task_struct *task, int hide_pid_min);

// The address space of the file's task for an opener with access mode
// (ptrace_may_access); null without one, an error when refused. The
// result pins the record only (mmgrab), not the memory.
mm_struct *proc_mem_open(inode *inode, unsigned int mode);
int mem_release(inode *inode, file *file);

// Per-process files, by the file that builds them.
extern const file_operations proc_environ_operations;
extern const file_operations proc_auxv_operations;
extern const file_operations proc_mem_operations;
extern const file_operations proc_pid_cmdline_ops;
extern const file_operations proc_pid_set_comm_operations;
extern const inode_operations proc_tid_comm_inode_operations;
extern const file_operations proc_oom_adj_operations;
extern const file_operations proc_oom_score_adj_operations;
extern const file_operations proc_coredump_filter_operations;
int proc_pid_personality(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
int proc_pid_limits(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
int proc_pid_wchan(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
int proc_pid_stack(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
int proc_pid_schedstat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
int proc_pid_ksm_merging_pages(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
int proc_pid_ksm_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);

// Links "cwd", "root" and "exe".
int proc_cwd_link(dentry *dentry, path *path, task_struct *task);
int proc_root_link(dentry *dentry, path *path, task_struct *task);
int proc_exe_link(dentry *dentry, path *path, task_struct *task);

// Status files.
int proc_tid_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
int proc_pid_statm(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
extern const file_operations proc_tid_children_operations;

// Memory-map files.
extern const file_operations proc_pid_maps_operations;
extern const file_operations proc_pid_smaps_operations;
extern const file_operations proc_pid_smaps_rollup_operations;
extern const file_operations proc_pagemap_operations;
extern const file_operations proc_clear_refs_operations;
void task_mem(seq_file *m, mm_struct *mm);
unsigned long task_statm(mm_struct *mm, unsigned long *shared, unsigned long *text, unsigned long *data,
                         unsigned long *resident);

// Descriptor directories.
extern const inode_operations proc_fd_inode_operations;
extern const file_operations proc_fd_operations;
extern const inode_operations proc_fdinfo_inode_operations;
extern const file_operations proc_fdinfo_operations;
int proc_fd_permission(user_namespace *mnt_userns, inode *inode, int mask);

// Namespace links.
extern const inode_operations proc_ns_dir_inode_operations;
extern const file_operations proc_ns_dir_operations;
