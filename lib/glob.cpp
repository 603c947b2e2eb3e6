// Shell-style glob matching with one level of backtracking: only the most
// recent asterisk is remembered, which is enough because an asterisk matches
// any run of characters (slashes included).
#include <ovrel/glob.h>
#include <ovrel/compiler.h>

bool glob_match_str(const char *pat, const char *str, const char *end)
{
    const char *back_pat = nullptr, *back_str = nullptr;
    // A position at or past `end` reads as the terminating NUL.
    auto at = [end](const char *p) -> unsigned char {
        return (end && p >= end) ? 0 : (unsigned char)*p;
    };

    for (;;) {
        unsigned char c = at(str);
        str++;
        unsigned char d = (unsigned char)*pat++;

        switch (d) {
        case '?':
            if (c == '\0')
                return false;
            continue;
        case '*':
            if (*pat == '\0') // trailing asterisk matches the rest at once
                return true;
            back_pat = pat;
            back_str = --str; // allow a zero-length match
            continue;
        case '[': {
            bool match = false, inverted = (*pat == '!');
            const char *cls = pat + inverted;
            unsigned char a = (unsigned char)*cls++;

            // The first member may be ']' itself; the class ends at the
            // next ']'. Reaching the end of the pattern first makes the
            // bracket a literal.
            do {
                unsigned char b = a;
                if (a == '\0')
                    goto literal;
                if (cls[0] == '-' && cls[1] != ']') {
                    b = (unsigned char)cls[1];
                    if (b == '\0')
                        goto literal;
                    cls += 2;
                }
                match |= (a <= c && c <= b);
            } while ((a = (unsigned char)*cls++) != ']');

            // A class, even an inverted one, never matches the end of the
            // string: that would read on past it.
            if (c == '\0' || match == inverted)
                goto backtrack;
            pat = cls;
            continue;
        }
        case '\\':
            d = (unsigned char)*pat;
            if (d != '\0')
                pat++;
            fallthrough;
        default:
        literal:
            if (c == d) {
                if (d == '\0')
                    return true;
                continue;
            }
        backtrack:
            if (c == '\0' || !back_pat)
                return false;
            // Retry after the asterisk with the string advanced by one.
            pat = back_pat;
            str = ++back_str;
            continue;
        }
    }
}

bool glob_match(const char *pat, const char *str) { return glob_match_str(pat, str, nullptr); }

bool glob_match_len(const char *pat, const char *str, size_t len)
{
    return glob_match_str(pat, str, str + len);
}
