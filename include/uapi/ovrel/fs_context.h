#pragma once
// The user-visible numbers of fsopen, fspick and fsconfig.

#define FSOPEN_CLOEXEC 0x00000001

#define FSPICK_CLOEXEC 0x00000001
#define FSPICK_SYMLINK_NOFOLLOW 0x00000002
#define FSPICK_NO_AUTOMOUNT 0x00000004
#define FSPICK_EMPTY_PATH 0x00000008

// fsconfig commands.
enum fsconfig_command {
    FSCONFIG_SET_FLAG = 0,        // key, no value
    FSCONFIG_SET_STRING = 1,      // key and a string value
    FSCONFIG_SET_BINARY = 2,      // key and a block of aux bytes
    FSCONFIG_SET_PATH = 3,        // key and a path relative to descriptor aux
    FSCONFIG_SET_PATH_EMPTY = 4,  // the same, an empty path allowed
    FSCONFIG_SET_FD = 5,          // key and descriptor aux
    FSCONFIG_CMD_CREATE = 6,      // create the super block
    FSCONFIG_CMD_RECONFIGURE = 7, // reconfigure the picked super block
};
