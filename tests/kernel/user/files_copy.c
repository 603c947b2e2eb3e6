/* Copies between ramfs files: copy_file_range with and without offsets,
   at and past the end of the input, overlapping ranges, and sendfile with
   and without an input offset. Exits with FILES_NO_SPLICE when the first
   copy is refused as a whole, which is what a kernel without a splice
   engine answers. */
#include "uprog.h"

#define FILES_NO_SPLICE 200

int umain(long arg, u64 vdso)
{
    char buf[32];
    CHECK(1, fs_mkdir("/files_copy", 0755) == 0);
    long in = fs_open("/files_copy/in", F_O_CREAT | F_O_RDWR, 0600);
    long out = fs_open("/files_copy/out", F_O_CREAT | F_O_RDWR, 0600);
    CHECK(2, in >= 0 && out >= 0);
    CHECK(3, fs_write(in, "0123456789", 10) == 10);
    long off_in = 2, off_out = 0;
    long r = usys6(NR_copy_file_range, in, (long)&off_in, out, (long)&off_out, 4, 0);
    if (r == -EINVAL) {
        fs_close(in);
        fs_close(out);
        fs_unlink("/files_copy/in", 0);
        fs_unlink("/files_copy/out", 0);
        fs_unlink("/files_copy", F_AT_REMOVEDIR);
        return FILES_NO_SPLICE;
    }
    CHECK(4, r == 4);
    CHECK(5, off_in == 6 && off_out == 4);
    CHECK(6, usys4(NR_pread64, out, buf, 32, 0) == 4 && fs_memeq(buf, "2345", 4));
    /* a range crossing the end is shortened; at the end nothing moves */
    off_in = 8;
    CHECK(7, usys6(NR_copy_file_range, in, (long)&off_in, out, (long)&off_out, 10, 0) == 2);
    off_in = 10;
    CHECK(8, usys6(NR_copy_file_range, in, (long)&off_in, out, (long)&off_out, 10, 0) == 0);
    /* flags are refused, overlapping ranges of one file too */
    CHECK(9, usys6(NR_copy_file_range, in, 0, out, 0, 1, 1) == -EINVAL);
    off_in = 0;
    off_out = 2;
    CHECK(10, usys6(NR_copy_file_range, in, (long)&off_in, in, (long)&off_out, 4, 0) == -EINVAL);
    off_out = 4;
    CHECK(11, usys6(NR_copy_file_range, in, (long)&off_in, in, (long)&off_out, 4, 0) == 4);
    /* sendfile with an offset leaves the input position alone */
    long pos = 0;
    CHECK(12, fs_lseek(in, 1, F_SEEK_SET) == 1);
    CHECK(13, fs_lseek(out, 0, F_SEEK_SET) == 0);
    CHECK(14, usys4(NR_sendfile, out, in, &pos, 3) == 3);
    CHECK(15, pos == 3 && fs_lseek(in, 0, F_SEEK_CUR) == 1);
    CHECK(16, fs_lseek(out, 0, F_SEEK_CUR) == 3);
    /* without one it reads at and advances the input position */
    CHECK(17, usys4(NR_sendfile, out, in, 0, 2) == 2);
    CHECK(18, fs_lseek(in, 0, F_SEEK_CUR) == 3);
    CHECK(19, usys4(NR_pread64, out, buf, 5, 0) == 5 && fs_memeq(buf, "01212", 5));
    CHECK(26, fs_close(in) == 0 && fs_close(out) == 0);
    CHECK(27, fs_unlink("/files_copy/in", 0) == 0);
    CHECK(28, fs_unlink("/files_copy/out", 0) == 0);
    CHECK(29, fs_unlink("/files_copy", F_AT_REMOVEDIR) == 0);
    return 0;
}
