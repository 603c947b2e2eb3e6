/* Opening by name: the errors of open, openat and openat2 (creation,
   exclusive creation, trailing slashes, directories, links, long names,
   permission as another user) and the resolve restrictions of openat2. */
#include "uprog.h"

static char longname[4200];

static long open2(long dfd, const char *name, u64 flags, u64 resolve)
{
    struct u_open_how how = {flags, 0, resolve};
    return usys4(NR_openat2, dfd, name, &how, sizeof(how));
}

/* In a child that gave up root: what another user meets. */
static int as_other_user(void)
{
    if (usys3(NR_setresuid, 1000, 1000, 1000))
        return 1;
    if (u_open("/no/priv/s", U_O_RDONLY, 0) != -U_EACCES)
        return 2; /* no search permission on the directory */
    if (u_open("/no/f", U_O_WRONLY, 0) != -U_EACCES)
        return 3; /* 0644, owned by root */
    if (u_open("/no/new", U_O_CREAT | U_O_WRONLY, 0644) != -U_EACCES)
        return 4; /* no write permission on the directory */
    if (u_mkdir("/no/newdir", 0755) != -U_EACCES)
        return 5;
    return 0;
}

int umain(long arg, u64 vdso)
{
    long fd;
    int status;
    (void)arg;
    (void)vdso;

    CHECK(1, u_mkdir("/no", 0755) == 0);
    CHECK(2, u_open("/no/missing", U_O_RDONLY, 0) == -U_ENOENT);
    CHECK(3, u_touch("/no/f") == 0);
    CHECK(4, u_open("/no/f", U_O_CREAT | U_O_EXCL | U_O_WRONLY, 0644) == -U_EEXIST);
    /* O_CREAT of an existing file opens it */
    fd = u_open("/no/f", U_O_CREAT | U_O_RDWR, 0644);
    CHECK(5, fd >= 0);
    u_close(fd);
    CHECK(6, u_open("/no/f/", U_O_RDONLY, 0) == -U_ENOTDIR);
    CHECK(7, u_open("/no/f/x", U_O_RDONLY, 0) == -U_ENOTDIR);
    CHECK(8, u_open("/no/f", U_O_RDONLY | U_O_DIRECTORY, 0) == -U_ENOTDIR);
    CHECK(9, u_open("/no", U_O_WRONLY, 0) == -U_EISDIR);
    CHECK(10, u_open("/no/newdir/", U_O_CREAT | U_O_WRONLY, 0644) == -U_EISDIR);
    CHECK(11, u_open("/no", U_O_CREAT | U_O_RDONLY, 0644) == -U_EISDIR);
    CHECK(12, u_open("/no/.", U_O_CREAT | U_O_RDONLY, 0644) == -U_EISDIR);
    CHECK(13, !u_exists("/no/newdir"));

    /* links: not followed under O_NOFOLLOW; never for an exclusive create;
       a dangling link is created through */
    CHECK(14, u_symlink("f", "/no/l") == 0);
    CHECK(15, u_open("/no/l", U_O_RDONLY | U_O_NOFOLLOW, 0) == -U_ELOOP);
    fd = u_open("/no/l", U_O_RDONLY, 0);
    CHECK(16, fd >= 0);
    u_close(fd);
    CHECK(17, u_symlink("made", "/no/dl") == 0);
    CHECK(18, u_open("/no/dl", U_O_CREAT | U_O_EXCL | U_O_WRONLY, 0644) == -U_EEXIST);
    CHECK(19, !u_exists("/no/made"));
    fd = u_open("/no/dl", U_O_CREAT | U_O_WRONLY, 0644);
    CHECK(20, fd >= 0);
    u_close(fd);
    CHECK(21, u_exists("/no/made"));
    CHECK(22, u_symlink("lb", "/no/la") == 0);
    CHECK(23, u_symlink("la", "/no/lb") == 0);
    CHECK(24, u_open("/no/la", U_O_RDONLY, 0) == -U_ELOOP);
    CHECK(25, u_open("/no/la/x", U_O_RDONLY, 0) == -U_ELOOP);

    /* long names: a whole name of 4096 bytes or more, a component of more
       than 255 */
    for (int i = 0; i < 4150; i++)
        longname[i] = (i % 100 == 0) ? '/' : 'a';
    longname[4150] = 0;
    CHECK(26, u_open(longname, U_O_RDONLY, 0) == -U_ENAMETOOLONG);
    longname[0] = '/';
    for (int i = 1; i < 300; i++)
        longname[i] = 'b';
    longname[300] = 0;
    CHECK(27, u_open(longname, U_O_CREAT | U_O_WRONLY, 0644) == -U_ENAMETOOLONG);

    /* openat2 resolve restrictions, relative to /no */
    long dfd = u_open("/no", U_O_RDONLY | U_O_DIRECTORY, 0);
    CHECK(28, dfd >= 0);
    fd = open2(dfd, "f", U_O_RDONLY, U_RESOLVE_BENEATH);
    CHECK(29, fd >= 0);
    u_close(fd);
    CHECK(30, open2(dfd, "../no/f", U_O_RDONLY, U_RESOLVE_BENEATH) == -U_EXDEV);
    CHECK(31, open2(dfd, "/no/f", U_O_RDONLY, U_RESOLVE_BENEATH) == -U_EXDEV);
    /* in-root: "/" and ".." stay at /no */
    fd = open2(dfd, "/f", U_O_RDONLY, U_RESOLVE_IN_ROOT);
    CHECK(32, fd >= 0);
    u_close(fd);
    fd = open2(dfd, "../../f", U_O_RDONLY, U_RESOLVE_IN_ROOT);
    CHECK(33, fd >= 0);
    u_close(fd);
    CHECK(34, open2(dfd, "l", U_O_RDONLY, U_RESOLVE_NO_SYMLINKS) == -U_ELOOP);
    CHECK(35, open2(dfd, "f", U_O_RDONLY, 0x40) == -U_EINVAL);
    CHECK(36, open2(dfd, "f", U_O_RDONLY, U_RESOLVE_BENEATH | U_RESOLVE_IN_ROOT) == -U_EINVAL);
    CHECK(37, u_mkdir("/no/mnt", 0755) == 0);
    CHECK(38, usys6(NR_mount, (long)"none", (long)"/no/mnt", (long)"ramfs", 0, 0, 0) == 0);
    CHECK(39, open2(dfd, "mnt", U_O_RDONLY, U_RESOLVE_NO_XDEV) == -U_EXDEV);
    fd = open2(dfd, "mnt", U_O_RDONLY, 0);
    CHECK(40, fd >= 0);
    u_close(fd);
    CHECK(41, usys2(NR_umount2, "/no/mnt", 0) == 0);
    u_close(dfd);

    /* as another user */
    CHECK(42, u_mkdir("/no/priv", 0700) == 0);
    CHECK(43, u_touch("/no/priv/s") == 0);
    long pid = ufork();
    if (pid == 0)
        uexit(as_other_user());
    CHECK(44, pid > 0);
    CHECK(45, uwait(pid, &status) == pid);
    CHECK(46 + ((status >> 8) & 0xff), status == 0);
    return 0;
}
