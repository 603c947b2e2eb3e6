// Firmware requests against files the boot scenario places in the initial
// RAM file system: /lib/firmware/ktest/{plain.bin,over.bin,packed.bin.xz}
// and /fwpath/ktest/over.bin, with firmware_class.path=/fwpath.
#include <ovrel/ktest.h>
#include <ovrel/firmware.h>
#include <ovrel/namei.h>
#include <ovrel/path.h>
#include <ovrel/completion.h>
#include <ovrel/string.h>
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/device.h>

namespace {

// The bytes of plain.bin (5000) and, decompressed, of packed.bin.xz (10000).
u8 fw_pattern(size_t i) { return (u8)(i * 13 + 7); }

bool fw_matches(const firmware *fw, size_t size, size_t offset = 0)
{
    if (!fw || fw->size != size)
        return false;
    for (size_t i = 0; i < size; i++)
        if (fw->data[i] != fw_pattern(offset + i))
            return false;
    return true;
}

struct fw_async_result {
    completion done;
    const firmware *fw;
};

void fw_async_cont(const firmware *fw, void *context)
{
    fw_async_result *r = (fw_async_result *)context;
    r->fw = fw;
    complete(&r->done);
}

// Whether the boot carries the test archive's firmware files (the
// all-cases run boots without them).
bool fw_test_files_present()
{
    path p;
    if (kern_path("/lib/firmware/ktest/plain.bin", 0, &p))
        return false;
    path_put(&p);
    return true;
}

} // namespace

KTEST(fwload_files)
{
    if (!fw_test_files_present())
        KSKIP("needs the test archive's /lib/firmware/ktest");
    const firmware *a = nullptr, *b = nullptr;
    KASSERT(request_firmware(&a, "ktest/plain.bin", nullptr) == 0);
    KEXPECT(fw_matches(a, 5000));
    // a second request while the first is held shares the image
    KASSERT(request_firmware(&b, "ktest/plain.bin", nullptr) == 0);
    KEXPECT(b->data == a->data);
    release_firmware(a);
    release_firmware(b);

    // the configured directory is searched before /lib/firmware
    KASSERT(request_firmware(&a, "ktest/over.bin", nullptr) == 0);
    KEXPECT(a->size == 6 && memcmp(a->data, "fwpath", 6) == 0);
    release_firmware(a);

    // only the compressed file exists: it is found and unpacked
    KASSERT(request_firmware(&a, "ktest/packed.bin", nullptr) == 0);
    KEXPECT(fw_matches(a, 10000));
    release_firmware(a);

    fw_async_result r;
    init_completion(&r.done);
    r.fw = nullptr;
    KASSERT(request_firmware_nowait(nullptr, true, "ktest/plain.bin", nullptr, GFP_KERNEL, &r,
                                    fw_async_cont) == 0);
    wait_for_completion(&r.done);
    KEXPECT(fw_matches(r.fw, 5000));
    release_firmware(r.fw);
}

KTEST(fwload_buffers)
{
    if (!fw_test_files_present())
        KSKIP("needs the test archive's /lib/firmware/ktest");
    static u8 buf[8192];
    const firmware *fw = nullptr;
    KASSERT(request_firmware_into_buf(&fw, "ktest/plain.bin", nullptr, buf, sizeof(buf)) == 0);
    KEXPECT(fw->data == buf && fw_matches(fw, 5000));
    release_firmware(fw);

    // a compressed image unpacks into the caller's buffer, if it fits
    KEXPECT(request_firmware_into_buf(&fw, "ktest/packed.bin", nullptr, buf, sizeof(buf)) < 0);
    KEXPECT(fw == nullptr);
    static u8 big[16384];
    KASSERT(request_firmware_into_buf(&fw, "ktest/packed.bin", nullptr, big, sizeof(big)) == 0);
    KEXPECT(fw->data == big && fw_matches(fw, 10000));
    release_firmware(fw);

    // a window of the file
    KASSERT(request_partial_firmware_into_buf(&fw, "ktest/plain.bin", nullptr, buf, 100, 4090) == 0);
    KEXPECT(fw_matches(fw, 100, 4090));
    release_firmware(fw);

    // too small a buffer for the whole file
    KEXPECT(request_firmware_into_buf(&fw, "ktest/plain.bin", nullptr, buf, 4096) < 0);
    KEXPECT(fw == nullptr);
    // a window needs a buffer
    KEXPECT(request_partial_firmware_into_buf(&fw, "ktest/plain.bin", nullptr, nullptr, 100, 0) ==
            -ENOMEM);

    // a name a device keeps for caching is not read into a buffer
    device *dev = root_device_register("ktest-fwload");
    KASSERT(!IS_ERR_OR_NULL(dev));
    KASSERT(request_firmware(&fw, "ktest/plain.bin", dev) == 0);
    release_firmware(fw);
    KEXPECT(request_firmware_into_buf(&fw, "ktest/plain.bin", dev, buf, sizeof(buf)) == -EOPNOTSUPP);
    KEXPECT(firmware_request_cache(dev, "ktest/over.bin") == 0);
    KEXPECT(request_partial_firmware_into_buf(&fw, "ktest/over.bin", dev, buf, 2, 0) == -EOPNOTSUPP);
    KEXPECT(request_firmware_into_buf(&fw, "ktest/plain.bin", nullptr, buf, sizeof(buf)) == 0);
    release_firmware(fw);
    root_device_unregister(dev);
}

KTEST(fwload_refused)
{
    const firmware *fw = (const firmware *)1;
    KEXPECT(request_firmware(&fw, "ktest/missing.bin", nullptr) == -ENOENT);
    KEXPECT(fw == nullptr);
    KEXPECT(request_firmware_direct(&fw, "ktest/quiet.bin", nullptr) == -ENOENT);
    KEXPECT(request_firmware(&fw, "", nullptr) == -EINVAL);
    KEXPECT(request_firmware(nullptr, "ktest/plain.bin", nullptr) == -EINVAL);
    // names that climb out of the firmware directories never reach the files
    const char *const climbing[] = {"..", "../lib/firmware/ktest/plain.bin",
                                    "ktest/../ktest/plain.bin", "ktest/.."};
    for (const char *name : climbing) {
        fw = (const firmware *)1;
        KEXPECT(request_firmware(&fw, name, nullptr) == -EINVAL);
        KEXPECT(fw == nullptr);
    }
}
