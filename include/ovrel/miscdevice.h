#pragma once
// Misc devices: single character devices that share major 10, each with a
// node in the class "misc".
#include <ovrel/types.h>
#include <ovrel/list.h>

struct device;
struct file_operations;
struct attribute_group;
struct inode;
struct file;

#define MISC_MAJOR 10
#define MISC_DYNAMIC_MINOR 255 // ask for a minor from 127 downwards

struct miscdevice {
    int minor;
    const char *name;                 // node and listing name
    const file_operations *fops;
    list_head list;
    device *parent;
    device *this_device;              // set by misc_register
    const attribute_group **groups;
    const char *nodename;             // node path under /dev when it differs from name
    umode_t mode;                     // node mode, 0 for the default
};

[[nodiscard]] int misc_register(miscdevice *misc);
void misc_deregister(miscdevice *misc);
