#pragma once
// Program execution: the exec request record, the registry of executable-
// format handlers, and the services handlers call to replace the calling
// process's image (the point of no return, the new image's set-up, the final
// placement of the argument stack).
//
// One exec is one `linux_binprm`, private to the exec call. The argument and
// environment strings are copied into the top page(s) of a provisional stack
// area of the new, not yet installed address space; a format handler that
// accepts the file calls begin_new_exec (after which a failure kills the
// process), setup_new_exec, maps its image, setup_arg_pages (moves the
// strings to their final place) and finalize_exec.
#include <ovrel/types.h>
#include <ovrel/list.h>
#include <ovrel/resource.h>
#include <ovrel/mm_types.h>

struct file;
struct cred;
struct mm_struct;
struct vm_area_struct;
struct module;
struct dump_context;
struct filename;
struct path;
struct task_struct;
struct pt_regs;

// Largest number of strings in one argument or environment vector.
#define MAX_ARG_STRINGS 0x7FFFFFFF
// Largest single string including its NUL (32 pages).
#define MAX_ARG_STRLEN (PAGE_SIZE * 32)
// Smallest string area any stack limit allows (128 KiB).
#define ARG_MIN_LIMIT (128UL * 1024)
// Largest string area (6 MiB).
#define ARG_MAX_LIMIT (6UL * 1024 * 1024)
// Size of the header buffer: the first bytes of the file, zero-padded.
#define BINPRM_BUF_SIZE 256
// Most format searches one exec makes (interpreter rewrites included).
#define BINPRM_MAX_SEARCHES 6

// interp_flags bits.
#define BINPRM_FLAGS_ENFORCE_NONDUMP 0x1U // the process becomes non-dumpable
#define BINPRM_FLAGS_PATH_INACCESSIBLE 0x4U // the program's path is gone once the exec ends
#define BINPRM_FLAGS_PRESERVE_ARGV0 0x8U  // the interpreter keeps argv[0] (AT_FLAGS)

// unsafe bits: why a set-id exec must not raise privileges.
#define LSM_UNSAFE_SHARE 1U      // the file-system context is shared with another task
#define LSM_UNSAFE_PTRACE 2U     // the task is traced
#define LSM_UNSAFE_NO_NEW_PRIVS 4U

// The stack-execute choice of setup_arg_pages.
#define EXSTACK_DEFAULT 0   // as the personality says
#define EXSTACK_DISABLE_X 1 // never executable
#define EXSTACK_ENABLE_X 2  // executable

// Highest user stack top (the provisional stack ends here).
#define STACK_TOP_MAX STACK_TOP_64
// Area flags of a stack whose set-up is not complete (both read-ahead hints).
#define VM_STACK_INCOMPLETE_SETUP (VM_RAND_READ | VM_SEQ_READ)

// One exec in progress. Allocated zeroed by the exec core, freed by it.
struct linux_binprm {
    vm_area_struct *stack_area;     // provisional stack area of the new address space
    unsigned long stack_area_pages; // its pages now charged to the caller's old address space
    mm_struct *mm;                  // the new address space; null once installed
    // Lowest byte used so far of the argument area (strings are pushed
    // downward); after the loader built the initial stack, the final user
    // stack pointer. (The exec core's description calls it the top.)
    unsigned long p;
    unsigned long str_floor;        // lowest address p may reach while strings are pushed
    unsigned int pass_execfd : 1;   // the interpreter wants the program as a descriptor
    unsigned int creds_from_executable : 1; // set-id bits come from `executable`
    unsigned int secure_exec : 1;   // AT_SECURE: privileges change
    unsigned int point_of_no_return : 1; // the old image is being torn down
    unsigned int comm_from_file : 1; // the command name comes from the opened file's name
    file *executable;               // program kept for the interpreter (pass_execfd)
    file *interpreter;              // file a handler chose to run next; null when loaded
    file *file;                     // file being loaded now
    cred *cred;                     // new credentials; null once committed
    unsigned int unsafe;            // LSM_UNSAFE_*
    unsigned int personality_clear; // personality bits cleared when the new image starts
    int argc, envc;
    const char *shown_name;         // name seen by process listings
    const char *interp_name;        // name really executed (owned when != shown_name)
    char *fd_path;                  // "/dev/fd/%d[/%s]" of a descriptor-relative exec (owned)
    unsigned int interp_flags;      // BINPRM_FLAGS_*
    int execfd;                     // descriptor of `executable` in the new image
    unsigned long loader_pos;       // stack position kept by a loader (moves with the stack)
    unsigned long exec_pos;         // user address of the copied program name (AT_EXECFN)
    struct rlimit rlim_stack;       // stack limit taken when the record was built
    char buf[BINPRM_BUF_SIZE];      // first bytes of `file`, zero-padded
};

// An executable-format handler. Built-in handlers are static records.
struct linux_binfmt {
    list_head lh;
    module *module;                 // owner; null for built-in handlers
    // 0, or a negative error; -ENOEXEC: not this handler's format.
    int (*load_binary)(linux_binprm *bprm);
    int (*load_shlib)(file *f);     // null in every built-in handler
    bool (*core_dump)(dump_context *cprm);
    unsigned long min_core_size;    // smallest core-size limit worth dumping
};

// Registry. Search order is list order; register_binfmt appends,
// insert_binfmt puts the handler first.
void __register_binfmt(linux_binfmt *fmt, int insert);
static inline void register_binfmt(linux_binfmt *fmt) { __register_binfmt(fmt, 0); }
static inline void insert_binfmt(linux_binfmt *fmt) { __register_binfmt(fmt, 1); }
void unregister_binfmt(linux_binfmt *fmt);

// Runs a program from kernel code (the first process, user-mode helpers)
// in the calling task, which must be a user-mode thread: 0 (the task
// returns to user space as that program) or a negative error.
[[nodiscard]] int kernel_execve(const char *filename, const char *const *argv, const char *const *envp);

// Body of execve and execveat with native vectors.
[[nodiscard]] int do_execveat_common(int fd, filename *name, const char __user *const __user *argv,
                                     const char __user *const __user *envp, int flags);

// ---- services for format handlers ---------------------------------------------------------
// Opens a program file by kernel name for exec (writers denied): the file or
// an error pointer.
[[nodiscard]] file *open_exec(const char *name);
// Drops the first argument string: 0, or -EFAULT when its page is missing.
[[nodiscard]] int remove_arg_zero(linux_binprm *bprm);
// Pushes one kernel string below the others: 0 or -E2BIG.
[[nodiscard]] int copy_string_kernel(const char *arg, linux_binprm *bprm);
// Records the name of the file really executed: 0 or -ENOMEM.
[[nodiscard]] int bprm_change_interp(const char *interp, linux_binprm *bprm);
// Denies writers of f's inode while it runs (-ETXTBSY when one exists)
// and allows them again.
[[nodiscard]] int deny_write_access(file *f);
void allow_write_access(file *f);
// Whether programs on this path may not be executed (mount or file system).
bool path_noexec(const path *p);

// The point of no return: tears down the old image and commits the new
// credentials. After an error the exec fails with a fatal SIGSEGV.
[[nodiscard]] int begin_new_exec(linux_binprm *bprm);
// Chooses the mmap layout, sets the task size and releases the exec locks.
void setup_new_exec(linux_binprm *bprm);
// Moves the argument stack to end at stack_top (EXSTACK_* choice): 0 or an error.
[[nodiscard]] int setup_arg_pages(linux_binprm *bprm, unsigned long stack_top, int executable_stack);
// Stores the exec's stack limit into the process.
void finalize_exec(linux_binprm *bprm);
// Records the handler of the current address space.
void set_binfmt(linux_binfmt *fmt);
// Marks the exec non-dumpable when the current credentials cannot read f.
void would_dump(linux_binprm *bprm, file *f);

// Dumpable modes (two low bits of mm_struct.flags).
#define SUID_DUMP_DISABLE 0
#define SUID_DUMP_USER 1
#define SUID_DUMP_ROOT 2
void set_dumpable(mm_struct *mm, int value);
int get_dumpable(mm_struct *mm);
// fs.suid_dumpable (0..2).
extern int suid_dumpable;

// The command name of a task, copied under its task lock.
char *__get_task_comm(char *buf, size_t buf_size, task_struct *tsk);
