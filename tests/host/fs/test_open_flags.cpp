// Open-request checks: flag, mode and resolve combinations to the errors,
// access masks, intents and walk flags the open path works from.
#include <ovrel/fcntl.h>
#include <ovrel/file.h>
#include <ovrel/namei.h>
#include <ovrel/errno.h>
#include <uapi/ovrel/openat2.h>

namespace {

// Each row of a table pairs one request with either the error build_open_flags must return or the
// access mask, intent, walk flags and open flags it must produce. The loop turns a row into an
// open_how, runs the call and compares the fields only when the request was accepted. A second
// test starts from build_open_how, which tidies the arguments of older calls, and passes one
// result on to the same strict check.
struct open_case {
    const char *what;
    // 64 bits wide so that a row can hold flag bit 40, which an int would lose before the check
    // saw it.
    u64 flags, mode, resolve;
    // Zero means the request is accepted. Refusal rows stop at this field, and aggregate
    // initialisation leaves the four fields below at zero, unused.
    int error;
    int acc_mode, intent, lookup_flags, open_flag;
};

TEST(BuildOpenFlags, Table)
{
    // Bits of the expected access mask: a write with append, for example, expects 2 | 8 = 10.
    const int R = 4, W = 2, A = 8;
    // Expected wherever a final symlink may be followed; the O_NOFOLLOW and O_CREAT | O_EXCL rows
    // expect 0 in its place.
    const int F = LOOKUP_FOLLOW;
    open_case cases[] = {
        {"read", O_RDONLY, 0, 0, 0, R, LOOKUP_OPEN, F, O_RDONLY},
        {"write", O_WRONLY, 0, 0, 0, W, LOOKUP_OPEN, F, O_WRONLY},
        {"rdwr", O_RDWR, 0, 0, 0, R | W, LOOKUP_OPEN, F, O_RDWR},
        {"accmode 3", 3, 0, 0, 0, R | W, LOOKUP_OPEN, F, 3},
        {"trunc needs write", O_RDONLY | O_TRUNC, 0, 0, 0, R | W, LOOKUP_OPEN, F, O_TRUNC},
        {"append", O_WRONLY | O_APPEND, 0, 0, 0, W | A, LOOKUP_OPEN, F, O_WRONLY | O_APPEND},
        {"create", O_CREAT | O_WRONLY, 0644, 0, 0, W, LOOKUP_OPEN | LOOKUP_CREATE, F,
         O_CREAT | O_WRONLY},
        {"excl stops following", O_CREAT | O_EXCL | O_RDWR, 0600, 0, 0, R | W,
         LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_EXCL, 0, O_CREAT | O_EXCL | O_RDWR},
        {"nofollow", O_NOFOLLOW, 0, 0, 0, R, LOOKUP_OPEN, 0, O_NOFOLLOW},
        {"directory", O_DIRECTORY, 0, 0, 0, R, LOOKUP_OPEN, F | LOOKUP_DIRECTORY, O_DIRECTORY},
        {"sync adds dsync", __O_SYNC | O_WRONLY, 0, 0, 0, W, LOOKUP_OPEN, F,
         __O_SYNC | O_DSYNC | O_WRONLY},
        {"cloexec not kept", O_CLOEXEC, 0, 0, 0, R, LOOKUP_OPEN, F, 0},
        {"path", O_PATH | O_CLOEXEC, 0, 0, 0, 0, 0, F, O_PATH},
        {"resolve flags", 0, 0, RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH, 0, R,
         LOOKUP_OPEN, F | LOOKUP_NO_XDEV | LOOKUP_NO_SYMLINKS | LOOKUP_BENEATH, 0},
        {"cached read", 0, 0, RESOLVE_CACHED, 0, R, LOOKUP_OPEN, F | LOOKUP_CACHED, 0},
        // refusals
        {"create directory", O_CREAT | O_DIRECTORY, 0, 0, -EINVAL},
        {"tmpfile read-only", O_TMPFILE | O_RDONLY, 0600, 0, -EINVAL},
        {"tmpfile without directory", __O_TMPFILE | O_RDWR, 0600, 0, -EINVAL},
        {"mode without create", O_RDONLY, 0644, 0, -EINVAL},
        {"mode too large", O_CREAT, 010000, 0, -EINVAL},
        {"unknown flag", 0x800000, 0, 0, -EINVAL},
        {"flag above 32 bits", 1ULL << 40, 0, 0, -EINVAL},
        {"unknown resolve", 0, 0, 0x40, -EINVAL},
        {"beneath and in-root", 0, 0, RESOLVE_BENEATH | RESOLVE_IN_ROOT, -EINVAL},
        {"path with append", O_PATH | O_APPEND, 0, 0, -EINVAL},
        {"cached truncate", O_TRUNC | O_WRONLY, 0, RESOLVE_CACHED, -EAGAIN},
        {"cached create", O_CREAT | O_WRONLY, 0600, RESOLVE_CACHED, -EAGAIN},
    };
    for (auto &c : cases) {
        open_how how = {.flags = c.flags, .mode = c.mode, .resolve = c.resolve};
        // Zeroed for each row, so a value left by the row before cannot satisfy a comparison.
        open_flags op{};
        int err = build_open_flags(&how, &op);
        EXPECT_EQ(err, c.error) << c.what;
        // After an unexpected error the line above has already reported the row, and the output
        // fields hold nothing worth comparing.
        if (err || c.error)
            continue;
        EXPECT_EQ(op.acc_mode, c.acc_mode) << c.what;
        EXPECT_EQ(op.intent, c.intent) << c.what;
        EXPECT_EQ(op.lookup_flags, c.lookup_flags) << c.what;
        EXPECT_EQ(op.open_flag, c.open_flag) << c.what;
        // An accepted non-zero mode gains the regular-file type bit: 0644 becomes 0100644.
        EXPECT_EQ(op.mode, c.mode ? (umode_t)(c.mode | 0100000) : 0) << c.what;
    }
}

TEST(BuildOpenHow, OlderCallsAreForgiving)
{
    // unknown flags are dropped, the mode masked and cleared without create
    open_how how = build_open_how(O_RDONLY | 0x800000, 0100644);
    EXPECT_EQ(how.flags, (u64)O_RDONLY);
    // Left in place, the mode would be refused later, as in the "mode without create" row.
    EXPECT_EQ(how.mode, 0u);
    how = build_open_how(O_CREAT | O_WRONLY, 0100644);
    EXPECT_EQ(how.mode, 0644u);
    // O_PATH keeps only its own flags, so O_PATH | O_APPEND opens
    how = build_open_how(O_PATH | O_APPEND | O_CLOEXEC, 0);
    EXPECT_EQ(how.flags, (u64)(O_PATH | O_CLOEXEC));
    open_flags op{};
    // The table refuses the same pair with -EINVAL when it arrives unfiltered.
    EXPECT_EQ(build_open_flags(&how, &op), 0);
}

} // namespace
