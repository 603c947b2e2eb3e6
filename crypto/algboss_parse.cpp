// Splitting a template call such as "authenc(hmac(sha256),cbc(aes))" into
// the template name and its parameters, each of which may itself be a call.
#include <ovrel/crypto/algapi.h>
#include <ovrel/errno.h>
#include <ovrel/string.h>

// Cuts a call at its outermost commas and copies out the pieces, leaving nested calls whole for a
// later parse. The example above gives authenc, then hmac(sha256) and cbc(aes), with a count of 2.
// Malformed input gives -EINVAL, possibly after some outputs were written.
static bool name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

static const char *skip_name(const char *p)
{
    while (name_char(*p))
        p++;
    return p;
}

int cryptomgr_parse_name(const char *name, char tmpl[CRYPTO_MAX_ALG_NAME], char params[][CRYPTO_MAX_ALG_NAME],
                         int max_params)
{
    const char *p = skip_name(name);
    size_t len = (size_t)(p - name);
    if (!len || *p != '(' || len >= CRYPTO_MAX_ALG_NAME)
        return -EINVAL;
    memcpy(tmpl, name, len);
    tmpl[len] = 0;

    int count = 0;
    for (;;) {
        const char *start = ++p; // past '(' or ','
        p = skip_name(p);
        if (*p == '(') {
            // Commas inside nested parentheses belong to the parameter. The scan stops at the
            // matching bracket, and reaching the end of the string first is an error.
            int depth = 0;
            for (; *p; p++) {
                if (*p == '(')
                    depth++;
                else if (*p == ')' && !--depth)
                    break;
            }
            if (!*p)
                return -EINVAL;
            p++;
        }
        len = (size_t)(p - start);
        // Refuses empty parameters, as in cbc(), and keeps room for the terminator.
        if (!len || len >= CRYPTO_MAX_ALG_NAME)
            return -EINVAL;
        if (count + 1 >= CRYPTOMGR_MAX_PARAMS || count >= max_params)
            return -EINVAL;
        memcpy(params[count], start, len);
        params[count][len] = 0;
        count++;
        if (*p == ')')
            return count;
        if (*p != ',')
            return -EINVAL;
    }
}
