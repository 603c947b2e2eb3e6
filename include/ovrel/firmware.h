#pragma once
// Firmware images for drivers: a file named relative to the firmware
// directories, read from the root file system (or from the table built
// into the kernel) into memory.
#include <ovrel/types.h>
#include <ovrel/gfp.h>

struct device;
struct module;
struct fw_priv;

// The caller's handle on an image; freed by release_firmware.
struct firmware {
    size_t size;
    const u8 *data;
    fw_priv *priv; // the shared image behind it; null for a built-in one
};

// A built-in image.
struct builtin_fw {
    const char *name;
    const void *data;
    unsigned long size;
};

// 0 and the image in *fw, or a negative error with *fw null. The name is a
// relative path without ".." components.
[[nodiscard]] int request_firmware(const firmware **fw, const char *name, device *dev);
// The same without the warning when the file is missing.
[[nodiscard]] int firmware_request_nowarn(const firmware **fw, const char *name, device *dev);
[[nodiscard]] int request_firmware_direct(const firmware **fw, const char *name, device *dev);
[[nodiscard]] int firmware_request_platform(const firmware **fw, const char *name, device *dev);
// Reads the image into buf (size bytes at most); never shared or cached.
[[nodiscard]] int request_firmware_into_buf(const firmware **fw, const char *name, device *dev,
                                            void *buf, size_t size);
// Reads the window of size bytes at offset into buf.
[[nodiscard]] int request_partial_firmware_into_buf(const firmware **fw, const char *name,
                                                    device *dev, void *buf, size_t size,
                                                    size_t offset);
// Queues the request; cont(image or null, context) runs later on a worker.
[[nodiscard]] int request_firmware_nowait(module *mod, bool uevent, const char *name, device *dev,
                                          gfp_t gfp, void *context,
                                          void (*cont)(const firmware *fw, void *context));
void release_firmware(const firmware *fw);
// Records the name on the device so that the image can be kept across sleep.
[[nodiscard]] int firmware_request_cache(device *dev, const char *name);

bool firmware_request_builtin(firmware *fw, const char *name);
bool firmware_request_builtin_buf(firmware *fw, const char *name, void *buf, size_t size);
bool firmware_is_builtin(const firmware *fw);
