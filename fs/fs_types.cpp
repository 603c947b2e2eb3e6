// Conversions between file modes, the file-type codes file systems store in
// directory entries, and the directory-entry type codes directory reading
// reports.
#include <ovrel/fs_struct.h>
#include <ovrel/stat.h>

// File-type code by mode bits 12 to 15 (FIFO 1, character device 2,
// directory 4, block device 6, regular 8, link 10, socket 12).
static const unsigned char fs_ftype_by_mode_type[16] = {
    FT_UNKNOWN, FT_FIFO,    FT_CHRDEV, FT_UNKNOWN, FT_DIR,  FT_UNKNOWN, FT_BLKDEV,  FT_UNKNOWN,
    FT_REG_FILE, FT_UNKNOWN, FT_SYMLINK, FT_UNKNOWN, FT_SOCK, FT_UNKNOWN, FT_UNKNOWN, FT_UNKNOWN,
};
// Directory-entry type code by file-type code.
static const unsigned char fs_dtype_by_ftype[FT_MAX] = {
    DT_UNKNOWN, DT_REG, DT_DIR, DT_CHR, DT_BLK, DT_FIFO, DT_SOCK, DT_LNK,
};

unsigned char fs_ftype_to_dtype(unsigned int filetype)
{
    return filetype >= FT_MAX ? DT_UNKNOWN : fs_dtype_by_ftype[filetype];
}
unsigned char fs_umode_to_ftype(umode_t mode)
{
    return fs_ftype_by_mode_type[(mode & S_IFMT) >> 12];
}
unsigned char fs_umode_to_dtype(umode_t mode) { return fs_ftype_to_dtype(fs_umode_to_ftype(mode)); }

