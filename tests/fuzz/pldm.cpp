// Fuzzes the PLDM package parser and flash sequence; operations check that
// every pointer handed to them lies inside the package.
#include <ovrel/pldmfw.h>
#include <ovrel/device.h>

// Bounds of the package being parsed, which the callbacks compare their pointers with.
static const u8 *fw_data;
static size_t fw_size;

static void check(const u8 *p, size_t n)
{
    // An empty range passes with any pointer, null included, since nothing is read through it.
    if (n && (p < fw_data || p + n > fw_data + fw_size))
        __builtin_trap();
}
// Every descriptor is checked before the record is compared with one fixed PCI identity; the
// result decides whether the record applies.
static bool match(pldm_update_context *, pldm_device_record *r)
{
    const pldm_descriptor *d;
    list_for_each_entry(d, &r->descs, entry)
        check(d->data, d->size);
    check(r->version_string, r->version_len);
    return pldm_record_matches_pci_ids(r, 0x8086, 0x1234, 0, 0);
}
static int put_package_data(pldm_update_context *, const u8 *data, u16 len)
{
    check(data, len);
    return 0;
}
static int put_table(pldm_update_context *, pldm_component_image *c, u8)
{
    check(c->version_string, c->version_len);
    return 0;
}
static int write_component(pldm_update_context *, pldm_component_image *c)
{
    check(c->component_data, c->component_size);
    return 0;
}
// Filled by position, so the order must follow the members of the struct. The last operation is
// left out.
static const pldm_update_ops ops = {match, put_package_data, put_table, write_component, nullptr};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static device dev = {.init_name = "fuzz"};
    if (!size)
        return 0;
    // The callbacks run inside pldmfw_flash_image, so the bounds must be in place before it.
    fw_data = data;
    fw_size = size;
    pldm_update_context ctx = {&ops, &dev};
    pldm_firmware_blob fw = {size, data};
    (void)pldmfw_flash_image(&ctx, &fw);
    return 0;
}
