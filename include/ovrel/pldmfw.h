#pragma once
// Firmware updates from packages in the PLDM for Firmware Update format
// (package header revision 1): the library parses and checks the whole
// package, picks the first device record the driver says is its own and
// drives the driver's operations in order: package data, component table,
// component images, finish.
#include <ovrel/list.h>
#include <ovrel/types.h>

struct device;

// One descriptor of a device record (type, value bytes).
struct pldm_descriptor {
    list_head entry;
    const u8 *data;
    u16 type;
    u16 size;
};

struct pldm_device_record {
    list_head entry;
    list_head descs; // pldm_descriptor, in file order
    u8 version_type;
    u8 version_len;
    const u8 *version_string;
    u16 package_data_len;
    const u8 *package_data;
    // bit i: component i applies to this device
    unsigned long *component_bitmap;
    u16 component_bitmap_len;
};

struct pldm_component_image {
    list_head entry;
    u16 classification;
    u16 identifier;
    u16 options;
    u16 activation_method;
    u32 comparison_stamp;
    u32 component_size;
    const u8 *component_data;
    u8 version_type;
    u8 version_len;
    const u8 *version_string;
    u8 index; // position in the component area (8 bits)
};

// Transfer flags of put_component_table.
#define PLDM_TRANSFER_FLAG_START (1 << 0)
#define PLDM_TRANSFER_FLAG_MIDDLE (1 << 1)
#define PLDM_TRANSFER_FLAG_END (1 << 2)

// Descriptor types whose value length is fixed.
#define PLDM_DESC_ID_PCI_VENDOR_ID 0x0000
#define PLDM_DESC_ID_IANA_ENTERPRISE_ID 0x0001
#define PLDM_DESC_ID_UUID 0x0002
#define PLDM_DESC_ID_PNP_VENDOR_ID 0x0003
#define PLDM_DESC_ID_ACPI_VENDOR_ID 0x0004
#define PLDM_DESC_ID_PCI_DEVICE_ID 0x0100
#define PLDM_DESC_ID_PCI_SUBVENDOR_ID 0x0101
#define PLDM_DESC_ID_PCI_SUBDEV_ID 0x0102
#define PLDM_DESC_ID_PCI_REVISION_ID 0x0103
#define PLDM_DESC_ID_PNP_PRODUCT_ID 0x0104
#define PLDM_DESC_ID_ACPI_PRODUCT_ID 0x0105
#define PLDM_DESC_ID_VENDOR_DEFINED 0xFFFF

struct pldm_update_context;

// The device-specific steps, called in this order, never concurrently.
struct pldm_update_ops {
    bool (*record_matches)(pldm_update_context *context, pldm_device_record *record);
    int (*put_package_data)(pldm_update_context *context, const u8 *data, u16 length);
    int (*put_component_table)(pldm_update_context *context, pldm_component_image *component,
                               u8 transfer_flag);
    int (*write_component)(pldm_update_context *context, pldm_component_image *component);
    int (*finish_update)(pldm_update_context *context); // optional
};

struct pldm_update_context {
    const pldm_update_ops *ops;
    device *dev;
};

// The loaded firmware file (the firmware loader's record).
struct pldm_firmware_blob {
    size_t size;
    const u8 *data;
};

// 0, finish_update's result, or a negative error (see pldmfw.cpp).
[[nodiscard]] int pldmfw_flash_image(pldm_update_context *context, const pldm_firmware_blob *fw);

// The PCI identity rule of pldmfw_op_pci_match_record: each of vendor,
// device, subsystem vendor and subsystem device named by the record's
// descriptors (a later one of a type replacing an earlier; 0 meaning any)
// must equal the function's.
bool pldm_record_matches_pci_ids(const pldm_device_record *record, u16 vendor, u16 device,
                                 u16 subsystem_vendor, u16 subsystem_device);
