// Firmware images linked into the kernel. None are linked in, but every
// request looks here first so that a built-in image would win over a file.
#include <ovrel/firmware.h>
#include <ovrel/string.h>

// The table of built-in images and its length.
static const builtin_fw *const builtin_fw_table = nullptr;
static constexpr size_t builtin_fw_count = 0;

template <typename F> static bool for_each_builtin(F fn)
{
    for (size_t i = 0; i < builtin_fw_count; ++i)
        if (fn(builtin_fw_table[i]))
            return true;
    return false;
}

bool firmware_request_builtin(firmware *fw, const char *name)
{
    return for_each_builtin([&](const builtin_fw &b) {
        if (strcmp(name, b.name))
            return false;
        fw->size = b.size;
        fw->data = (const u8 *)b.data;
        return true;
    });
}

bool firmware_request_builtin_buf(firmware *fw, const char *name, void *buf, size_t size)
{
    if (!firmware_request_builtin(fw, name))
        return false;
    if (!buf)
        return true;
    if (fw->size > size) // too small a buffer counts as no image
        return false;
    memcpy(buf, fw->data, fw->size);
    return true;
}

bool firmware_is_builtin(const firmware *fw)
{
    return for_each_builtin([&](const builtin_fw &b) {
        const u8 *start = (const u8 *)b.data;
        return fw->data >= start && fw->data < start + b.size;
    });
}
