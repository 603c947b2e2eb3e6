// The format handler of interpreter scripts: files starting with "#!". The
// first line names the interpreter and at most one argument; the request's
// arguments are rewritten to run the interpreter on the script, and the
// exec core searches again with the interpreter's file.
#include <ovrel/binfmts.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include "exec_rules.h"

static int load_script(linux_binprm *bprm)
{
    script_line line;
    int retval = script_parse_line(bprm->buf, BINPRM_BUF_SIZE, &line);
    if (retval)
        return retval;

    // The script would be read through a path that vanishes with the exec
    // (a close-on-exec descriptor): the interpreter could never open it.
    if (bprm->interp_flags & BINPRM_FLAGS_PATH_INACCESSIBLE)
        return -ENOENT;

    // Arguments are pushed last first: the area grows downward.
    retval = remove_arg_zero(bprm);
    if (retval)
        return retval;
    retval = copy_string_kernel(bprm->interp_name, bprm);
    if (retval < 0)
        return retval;
    bprm->argc++;
    bprm->buf[line.line_end] = '\0';
    if (line.arg) {
        bprm->buf[line.name_end] = '\0';
        retval = copy_string_kernel(bprm->buf + line.arg, bprm);
        if (retval < 0)
            return retval;
        bprm->argc++;
    }
    bprm->buf[line.name_end] = '\0';
    const char *i_name = bprm->buf + line.name;
    retval = copy_string_kernel(i_name, bprm);
    if (retval)
        return retval;
    bprm->argc++;
    retval = bprm_change_interp(i_name, bprm);
    if (retval < 0)
        return retval;

    file *f = open_exec(i_name);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    bprm->interpreter = f;
    return 0;
}

static linux_binfmt script_format = {
    .lh = LIST_HEAD_INIT(script_format.lh),
    .module = nullptr,
    .load_binary = load_script,
    .load_shlib = nullptr,
    .core_dump = nullptr,
    .min_core_size = 0,
};

static int __init init_script_binfmt(void)
{
    register_binfmt(&script_format);
    return 0;
}
core_initcall(init_script_binfmt);
