// Uevents: numbered KEY=VALUE messages telling user space that a kobject
// was added, removed, changed, moved, brought on- or offline, or bound.
#include <ovrel/kobject.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/mutex.h>
#include "libmisc_ctype.h"
#include <ovrel/uuid.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>

// Builds the environment of a kobject event and numbers it, for kernel callers as well as for text
// written by user space. Text enters through kobject_synth_uevent, which splits it into an action
// word and optional arguments and then joins the other requests in kobject_uevent_env. Variables
// are collected in a heap-allocated kobj_uevent_env by add_uevent_var, which packs the strings end
// to end in one buffer and keeps a pointer to each. The shared counter uevent_seqnum advances
// under uevent_sock_mutex, and the broadcast step runs under the same lock.
u64 uevent_seqnum;
// Serialises numbering and sending.
static DEFINE_MUTEX(uevent_sock_mutex);

// Indexed by enum kobject_action: the text parser searches it for a word, and kobject_uevent_env
// takes the ACTION= text from it.
static const char *const kobject_actions[] = {
    [KOBJ_ADD] = "add",         [KOBJ_REMOVE] = "remove", [KOBJ_CHANGE] = "change",
    [KOBJ_MOVE] = "move",       [KOBJ_ONLINE] = "online", [KOBJ_OFFLINE] = "offline",
    [KOBJ_BIND] = "bind",       [KOBJ_UNBIND] = "unbind",
};

// Letters and digits of the kernel's character table (Latin-1 letters too).
static bool uevent_isalnum(char c)
{
    unsigned char u = (unsigned char)c;
    return lm_isalpha(c) || lm_isdigit(c) || (u >= 0xc0 && u != 0xd7 && u != 0xf7);
}

// Looks at no more than count characters and stops early at a NUL; nullptr tells
// kobject_action_type that no arguments follow the word.
static const char *uevent_strnchr(const char *s, size_t count, char c)
{
    for (; count-- && *s; s++)
        if (*s == c)
            return s;
    return nullptr;
}

// The action whose word is buf[0..count), or -EINVAL.
static int kobject_action_type(const char *buf, size_t count, enum kobject_action *type,
                               const char **args)
{
    if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
        count--;
    if (!count)
        return -EINVAL;

    const char *args_start = uevent_strnchr(buf, count, ' ');
    size_t count_first;
    if (args_start) {
        count_first = args_start - buf;
        args_start = args_start + 1;
    } else {
        count_first = count;
    }

    for (unsigned int action = 0; action < ARRAY_SIZE(kobject_actions); action++) {
        if (strncmp(kobject_actions[action], buf, count_first) != 0)
            continue;
        // strncmp alone would accept a prefix: "un" agrees with "unbind" for two characters, but
        // the next table character is 'b' and not the terminator, so it is refused.
        if (kobject_actions[action][count_first] != '\0')
            continue;
        if (args)
            *args = args_start;
        *type = (enum kobject_action)action;
        return 0;
    }
    return -EINVAL;
}

// Returns the position of the delimiter, or buf_end + 1 when the text ends first, so callers must
// compare with buf_end before reading there. An empty word, or a character that is neither letter
// nor digit, gives nullptr.
static const char *action_arg_word_end(const char *buf, const char *buf_end, char delim)
{
    const char *next = buf;
    while (next <= buf_end && *next != delim)
        if (!uevent_isalnum(*next++))
            return nullptr;
    if (next == buf)
        return nullptr;
    return next;
}

// Parses "UUID [KEY=VALUE]..." into env; -EINVAL for malformed text.
static int kobject_action_args(const char *buf, size_t count, kobj_uevent_env **ret_env)
{
    if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
        count--;
    if (!count)
        return -EINVAL;

    // The zeroing matters: an unused envp slot is null, and that ends the list when
    // kobject_uevent_env walks it as envp_ext.
    kobj_uevent_env *env = (kobj_uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
    if (!env)
        return -ENOMEM;

    const char *next, *buf_end, *key;
    int key_len;
    // Preset for the goto exits, so a variable that does not fit is reported as -EINVAL too.
    int r = -EINVAL;

    // first argument is a UUID
    if (count < UUID_STRING_LEN || !uuid_is_valid(buf) ||
        add_uevent_var(env, "SYNTH_UUID=%.*s", (int)UUID_STRING_LEN, buf))
        goto out;

    // the rest are custom environment variables in KEY=VALUE format with
    // ' ' delimiter between each KEY=VALUE pair
    next = buf + UUID_STRING_LEN;
    buf_end = buf + count - 1;

    // With " A=1 B=2" left after the UUID, the loop adds SYNTH_ARG_A=1 and SYNTH_ARG_B=2. Each
    // round starts on the space before a pair; buf_end is the last character itself, hence the <=
    // tests.
    while (next <= buf_end) {
        if (*next != ' ')
            goto out;

        // skip the ' ', key must follow
        key = ++next;
        if (key > buf_end)
            goto out;

        buf = next;
        next = action_arg_word_end(buf, buf_end, '=');
        if (!next || next > buf_end || *next != '=')
            goto out;
        key_len = (int)(next - buf);

        // skip the '=', value must follow
        if (++next > buf_end)
            goto out;

        buf = next;
        next = action_arg_word_end(buf, buf_end, ' ');
        if (!next)
            goto out;

        if (add_uevent_var(env, "SYNTH_ARG_%.*s=%.*s", key_len, key, (int)(next - buf), buf))
            goto out;
    }

    r = 0;
// env passes to the caller only on success; otherwise it is freed here and ret_env stays
// unwritten.
out:
    if (r)
        kfree(env);
    else
        *ret_env = env;
    return r;
}

// An event that is suppressed or filtered out also returns 0, so success does not prove that a
// message was sent.
int kobject_synth_uevent(kobject *kobj, const char *buf, size_t count)
{
    const char *msg = nullptr, *devpath;
    const char *action_args;
    enum kobject_action action;
    kobj_uevent_env *env = nullptr;
    char *no_uuid_envp[] = {(char *)"SYNTH_UUID=0", nullptr};
    int r;

    r = kobject_action_type(buf, count, &action, &action_args);
    if (r) {
        msg = "unknown uevent action string";
        goto out;
    }

    if (!action_args) {
        r = kobject_uevent_env(kobj, action, no_uuid_envp);
        goto out;
    }

    // The length is what remains of the untrimmed count: "add ", a 36-character UUID and a newline
    // make 41 bytes, of which 37 are passed on. kobject_action_args strips the newline itself.
    r = kobject_action_args(action_args, count - (action_args - buf), &env);
    if (r == -EINVAL) {
        msg = "incorrect uevent action arguments";
        goto out;
    }
    if (r)
        goto out;

    r = kobject_uevent_env(kobj, action, env->envp);
    // Can go at once, since kobject_uevent_env has formatted the strings into an env of its own.
    kfree(env);

out:
    if (r) {
        devpath = kobject_get_path(kobj, GFP_KERNEL);
        pr_warn("synth uevent: %s: %s\n", devpath ?: "unknown device", msg ?: "failed to send uevent");
        kfree(devpath);
    }
    return r;
}

// Cuts every MODALIAS variable out of env; the later ones move down.
static void zap_modalias_env(kobj_uevent_env *env)
{
    static const char modalias_prefix[] = "MODALIAS=";
    for (int i = 0; i < env->envp_idx;) {
        if (strncmp(env->envp[i], modalias_prefix, sizeof(modalias_prefix) - 1)) {
            i++;
            continue;
        }
        size_t len = strlen(env->envp[i]) + 1;
        if (i != env->envp_idx - 1) {
            // Closes the gap with everything from the next string to the end of the used buffer.
            // For "A=1", "MODALIAS=x", "B=2" at offsets 0, 4 and 15 with buflen 19, the last 4
            // bytes move to offset 4, and the pointer to them drops by len, 11.
            memmove(env->envp[i], env->envp[i + 1], env->buflen - (env->envp[i + 1] - env->envp[0]));
            for (int j = i; j < env->envp_idx - 1; j++)
                env->envp[j] = env->envp[j + 1] - len;
        }
        // i stays where it is, since the variable that moved into this slot may be another
        // MODALIAS.
        env->envp_idx--;
        env->buflen -= (int)len;
    }
}

// Hands the event to user space.
// FIXME: the uevent netlink sockets come with the network stack; until
// then the event is numbered and dropped, as when nobody listens.
static int kobject_uevent_net_broadcast(kobject *kobj, kobj_uevent_env *env, const char *action_string,
                                        const char *devpath)
{
    (void)kobj;
    (void)env;
    (void)action_string;
    (void)devpath;
    return 0;
}

int kobject_uevent_env(kobject *kobj, enum kobject_action action, char *envp_ext[])
{
    const char *action_string = kobject_actions[action];
    const char *devpath = nullptr;
    const char *subsystem;
    kobject *top_kobj;
    kset *kset;
    const kset_uevent_ops *uevent_ops;
    kobj_uevent_env *env;
    int i = 0;
    int retval = 0;

    // mark "remove" so that the removal does not send it again
    if (action == KOBJ_REMOVE)
        kobj->state_remove_uevent_sent = 1;

    pr_debug("kobject: '%s' (%p): %s\n", kobject_name(kobj), kobj, __func__);

    // search the kset we belong to
    top_kobj = kobj;
    // The nearest kset, starting with the kobject's own, supplies the callbacks, but they are
    // still given the original kobj.
    while (!top_kobj->kset && top_kobj->parent)
        top_kobj = top_kobj->parent;

    if (!top_kobj->kset) {
        pr_debug("kobject: '%s' (%p): %s: attempted to send uevent without kset!\n",
                 kobject_name(kobj), kobj, __func__);
        return -EINVAL;
    }

    kset = top_kobj->kset;
    uevent_ops = kset->uevent_ops;

    if (kobj->uevent_suppress) {
        pr_debug("kobject: '%s' (%p): %s: uevent_suppress caused the event to drop!\n",
                 kobject_name(kobj), kobj, __func__);
        return 0;
    }
    if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kobj)) {
        pr_debug("kobject: '%s' (%p): %s: filter function caused the event to drop!\n",
                 kobject_name(kobj), kobj, __func__);
        return 0;
    }

    if (uevent_ops && uevent_ops->name)
        subsystem = uevent_ops->name(kobj);
    else
        subsystem = kobject_name(&kset->kobj);
    if (!subsystem) {
        pr_debug("kobject: '%s' (%p): %s: unset subsystem caused the event to drop!\n",
                 kobject_name(kobj), kobj, __func__);
        return 0;
    }

    env = (kobj_uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
    if (!env)
        return -ENOMEM;

    devpath = kobject_get_path(kobj, GFP_KERNEL);
    if (!devpath) {
        retval = -ENOENT;
        goto exit;
    }

    retval = add_uevent_var(env, "ACTION=%s", action_string);
    if (retval)
        goto exit;
    retval = add_uevent_var(env, "DEVPATH=%s", devpath);
    if (retval)
        goto exit;
    retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
    if (retval)
        goto exit;

    if (envp_ext) {
        for (i = 0; envp_ext[i]; i++) {
            retval = add_uevent_var(env, "%s", envp_ext[i]);
            if (retval)
                goto exit;
        }
    }

    if (uevent_ops && uevent_ops->uevent) {
        retval = uevent_ops->uevent(kobj, env);
        if (retval) {
            pr_debug("kobject: '%s' (%p): %s: uevent() returned %d\n", kobject_name(kobj), kobj,
                     __func__, retval);
            goto exit;
        }
    }

    switch (action) {
    case KOBJ_ADD:
        // the removal sends "remove" if the owner does not
        kobj->state_add_uevent_sent = 1;
        break;
    case KOBJ_UNBIND:
        // Has to follow envp_ext and the callback, so that a MODALIAS from either is cut, and
        // precede SEQNUM, which is then appended to the shortened buffer.
        zap_modalias_env(env);
        break;
    default:
        break;
    }

    // Held from the increment through the broadcast; otherwise a higher number could overtake a
    // lower one.
    mutex_lock(&uevent_sock_mutex);
    // the number is used even when the variable does not fit
    retval = add_uevent_var(env, "SEQNUM=%llu", (unsigned long long)++uevent_seqnum);
    if (retval) {
        mutex_unlock(&uevent_sock_mutex);
        goto exit;
    }
    retval = kobject_uevent_net_broadcast(kobj, env, action_string, devpath);
    mutex_unlock(&uevent_sock_mutex);

exit:
    kfree(devpath);
    kfree(env);
    return retval;
}

int kobject_uevent(kobject *kobj, enum kobject_action action)
{
    return kobject_uevent_env(kobj, action, nullptr);
}

int add_uevent_var(kobj_uevent_env *env, const char *format, ...)
{
    if (env->envp_idx >= (int)ARRAY_SIZE(env->envp)) {
        WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
        return -ENOMEM;
    }

    va_list args;
    va_start(args, format);
    int len = vsnprintf(&env->buf[env->buflen], sizeof(env->buf) - env->buflen, format, args);
    va_end(args);

    // vsnprintf returns the full length without the terminator, so with 10 bytes free 9 characters
    // fit and 10 do not. On failure envp_idx and buflen are unchanged, and the next call writes
    // over the cut text.
    if (len >= (int)(sizeof(env->buf) - env->buflen)) {
        WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
        return -ENOMEM;
    }

    env->envp[env->envp_idx++] = &env->buf[env->buflen];
    env->buflen += len + 1;
    return 0;
}
