// PLDM firmware-update packages: parsing, checks and the flash sequence.
// Every read of the file goes through pldm_move_fw_offset, which checks the
// space first, so no read ever goes past the end of the file. Diagnostics
// are debug messages; callers get negative error numbers.
#define DDEBUG_MODNAME "pldmfw"
#include <ovrel/pldmfw.h>
#include <ovrel/bug.h>
#include <ovrel/crc32.h>
#include <ovrel/device.h>
#include <ovrel/dynamic_debug.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

// Diagnostics are debug messages about the driver's device, so they name
// the device being updated.
#define pldm_dbg(data, fmt, ...) dynamic_dev_dbg((data)->context->dev, fmt, ##__VA_ARGS__)

// Reads a firmware package held in memory, checks it and hands the parts meant for one device to
// the driver through its ops. pldmfw_flash_image runs the stages in file order: header, device
// records, component list, header CRC; each starts where the one before left the shared offset.
// Once the CRC matches, the ops pick a record, take its package data, learn of the selected
// components, write them and finish. The parsed nodes point into the file for their strings and
// data, so the file must stay in place for the whole call.
static const u8 pldm_firmware_header_id[16] = {
    0xF0, 0x18, 0x87, 0x8C, 0xCB, 0x7D, 0x49, 0x43, 0x98, 0x00, 0xA0, 0x2F, 0x05, 0x9A, 0xCA, 0x02,
};

#define PACKAGE_HEADER_FORMAT_REVISION 1
// The parser moves past a whole fixed part before reading its fields, so a constant offset into a
// part must stay below that part's size; the header, for one, is read up to byte 35.
#define PLDM_HEADER_FIXED_SIZE 36
#define PLDM_RECORD_FIXED_SIZE 11
#define PLDM_DESC_FIXED_SIZE 4
#define PLDM_COMPONENT_FIXED_SIZE 22

// Scratch state of one pldmfw_flash_image call. It owns the two lists and their nodes; the file
// and the context belong to the caller.
struct pldm_parse_state {
    pldm_update_context *context;
    const pldm_firmware_blob *fw;
    // Read position from the start of the file. It moves forward only, and a failed move leaves it
    // unchanged.
    size_t offset;

    u16 total_header_size;
    u16 component_bitmap_len; // bits
    u16 bitmap_size;          // bytes
    u8 record_count;
    u16 component_count;
    const u8 *record_start;
    const u8 *component_start;

    list_head records;
    list_head components;
    pldm_device_record *matching_record;
    u32 header_crc;
};

// Built byte by byte, so p needs no alignment and the host's byte order does not matter: bytes
// 0x34 0x12 give 0x1234.
static inline u16 get_le16(const u8 *p) { return p[0] | (u16)p[1] << 8; }
static inline u32 get_le32(const u8 *p) { return get_le16(p) | (u32)get_le16(p + 2) << 16; }

// 0 when [offset, offset + length) lies inside the file.
static int pldm_check_fw_space(pldm_parse_state *data, size_t offset, size_t length)
{
    // In a file of 100 bytes at offset 90, a length of 10 passes (90 is not above 100 - 10) and 11
    // fails. The length is tested first so that size - length cannot wrap.
    size_t size = data->fw->size;

    // compared without forming offset + length, which could wrap
    if (length > size || offset > size - length) {
        pldm_dbg(data, "Firmware file size smaller than expected. Got %zu bytes, needed %zu bytes\n",
                 size, offset + length);
        return -EFAULT;
    }
    return 0;
}

static int pldm_move_fw_offset(pldm_parse_state *data, size_t bytes_to_move)
{
    int err = pldm_check_fw_space(data, data->offset, bytes_to_move);
    if (err)
        return err;
    data->offset += bytes_to_move;
    return 0;
}

static int pldm_parse_header(pldm_parse_state *data)
{
    const u8 *header;
    int err;

    err = pldm_move_fw_offset(data, PLDM_HEADER_FIXED_SIZE);
    if (err)
        return err;
    header = data->fw->data;

    if (memcmp(header, pldm_firmware_header_id, 16)) {
        pldm_dbg(data, "Invalid package header identifier. Expected UUID %pUB, but got %pUB\n",
                 pldm_firmware_header_id, header);
        return -EINVAL;
    }
    if (header[16] != PACKAGE_HEADER_FORMAT_REVISION) {
        pldm_dbg(data, "Invalid package header revision. Expected revision %u but got %u\n",
                 PACKAGE_HEADER_FORMAT_REVISION, header[16]);
        return -EOPNOTSUPP;
    }

    // The stated size is only compared with the file here; pldm_verify_header_crc later compares
    // it with the bytes really parsed.
    data->total_header_size = get_le16(header + 17);
    // a stated size below the fixed part fails here too (the length wraps)
    err = pldm_check_fw_space(data, data->offset, (size_t)data->total_header_size - PLDM_HEADER_FIXED_SIZE);
    if (err)
        return err;

    data->component_bitmap_len = get_le16(header + 32);
    // Whole bytes only, since each record's bitmap is read as bitmap_size bytes: 16 bits give 2.
    // Zero passes too.
    if (data->component_bitmap_len % 8 != 0) {
        pldm_dbg(data, "Invalid component bitmap length. The length is %u, which is not a multiple of 8\n",
                 data->component_bitmap_len);
        return -EINVAL;
    }
    data->bitmap_size = data->component_bitmap_len / 8;

    err = pldm_move_fw_offset(data, header[35]); // version string
    if (err)
        return err;

    // the record area follows: a count, then the records
    const u8 *record_area = data->fw->data + data->offset;
    err = pldm_move_fw_offset(data, 1);
    if (err)
        return err;
    data->record_count = record_area[0];
    data->record_start = record_area + 1;
    return 0;
}

// Holds known types to a fixed value length. pldm_record_matches_pci_ids relies on this when it
// reads two bytes of a PCI id without looking at the size. Vendor-defined and unrecognised types
// pass with any length.
static int pldm_check_desc_tlv_len(pldm_parse_state *data, u16 type, u16 size)
{
    u16 expected;

    switch (type) {
    case PLDM_DESC_ID_PCI_VENDOR_ID:
    case PLDM_DESC_ID_PCI_DEVICE_ID:
    case PLDM_DESC_ID_PCI_SUBVENDOR_ID:
    case PLDM_DESC_ID_PCI_SUBDEV_ID:
        expected = 2;
        break;
    case PLDM_DESC_ID_PCI_REVISION_ID:
        expected = 1;
        break;
    case PLDM_DESC_ID_PNP_VENDOR_ID:
        expected = 3;
        break;
    case PLDM_DESC_ID_IANA_ENTERPRISE_ID:
    case PLDM_DESC_ID_ACPI_VENDOR_ID:
    case PLDM_DESC_ID_PNP_PRODUCT_ID:
    case PLDM_DESC_ID_ACPI_PRODUCT_ID:
        expected = 4;
        break;
    case PLDM_DESC_ID_UUID:
        expected = 16;
        break;
    case PLDM_DESC_ID_VENDOR_DEFINED:
        return 0;
    default:
        pldm_dbg(data, "Found unrecognized TLV type 0x%04x\n", type);
        return 0;
    }
    if (size != expected) {
        pldm_dbg(data, "Found TLV type 0x%04x with unexpected length. Got %u bytes, but expected %u bytes\n",
                 type, size, expected);
        return -EINVAL;
    }
    return 0;
}

// rec must be the address of the current offset, because the length check at the end measures from
// it. The variable parts follow the fixed one in this order: bitmap, version string, descriptors,
// package data.
static int pldm_parse_one_record(pldm_parse_state *data, const u8 *rec)
{
    pldm_device_record *record;
    size_t measured_length;
    const u8 *bitmap_ptr;
    u16 record_len;
    u8 desc_count;
    int err;

    record = (pldm_device_record *)kzalloc(sizeof(*record), GFP_KERNEL);
    if (!record)
        return -ENOMEM;
    INIT_LIST_HEAD(&record->descs);
    // On the list before any parsing can fail, so that pldmfw_free_priv also frees a half-filled
    // record. Its descriptor list has to be a valid empty one by then.
    list_add_tail(&record->entry, &data->records);

    err = pldm_move_fw_offset(data, PLDM_RECORD_FIXED_SIZE);
    if (err)
        return err;
    record_len = get_le16(rec);
    desc_count = rec[2];
    record->version_type = rec[7];
    record->version_len = rec[8];
    record->package_data_len = get_le16(rec + 9);

    bitmap_ptr = data->fw->data + data->offset;
    err = pldm_move_fw_offset(data, data->bitmap_size);
    if (err)
        return err;
    record->component_bitmap_len = data->component_bitmap_len;
    // At least one word, so that an empty bitmap still gets real storage; zeroed, because the loop
    // below only ORs bits in.
    record->component_bitmap = (unsigned long *)kcalloc(
        DIV_ROUND_UP(record->component_bitmap_len, BITS_PER_LONG) ?: 1, sizeof(unsigned long), GFP_KERNEL);
    if (!record->component_bitmap)
        return -ENOMEM;
    // Placing bytes by shifting gives the same bit numbers on either byte order. With 8-byte
    // longs, byte 9 lands in word 1 shifted by 8, and its lowest bit is component 72.
    for (unsigned int i = 0; i < data->bitmap_size; i++)
        record->component_bitmap[i / sizeof(long)] |= (unsigned long)bitmap_ptr[i] << (8 * (i % sizeof(long)));

    record->version_string = data->fw->data + data->offset;
    err = pldm_move_fw_offset(data, record->version_len);
    if (err)
        return err;

    for (unsigned int i = 0; i < desc_count; i++) {
        const u8 *desc_ptr = data->fw->data + data->offset;
        pldm_descriptor *desc;
        u16 type, size;

        err = pldm_move_fw_offset(data, PLDM_DESC_FIXED_SIZE);
        if (err)
            return err;
        type = get_le16(desc_ptr);
        size = get_le16(desc_ptr + 2); // the value's length only
        err = pldm_check_desc_tlv_len(data, type, size);
        if (err)
            return err;
        err = pldm_move_fw_offset(data, size);
        if (err)
            return err;

        desc = (pldm_descriptor *)kzalloc(sizeof(*desc), GFP_KERNEL);
        if (!desc)
            return -ENOMEM;
        desc->type = type;
        desc->size = size;
        desc->data = desc_ptr + PLDM_DESC_FIXED_SIZE;
        list_add_tail(&desc->entry, &record->descs);
    }

    record->package_data = data->fw->data + data->offset;
    err = pldm_move_fw_offset(data, record->package_data_len);
    if (err)
        return err;

    // For example, 11 fixed bytes, a 1-byte bitmap, a 3-byte version, one descriptor of 4 + 2
    // bytes and no package data measure 21. pldm_parse_records steps by the stated length, so it
    // has to agree.
    measured_length = data->offset - (rec - data->fw->data);
    if (measured_length != record_len) {
        pldm_dbg(data, "Unexpected record length. Measured record length is %zu bytes, expected length is %u bytes\n",
                 measured_length, record_len);
        return -EFAULT;
    }
    return 0;
}

static int pldm_parse_records(pldm_parse_state *data)
{
    const u8 *rec = data->record_start;
    const u8 *component_area;
    int err;

    for (unsigned int i = 0; i < data->record_count; i++) {
        err = pldm_parse_one_record(data, rec);
        if (err)
            return err;
        // Lands on the current offset, because the stated length was just checked against the
        // bytes consumed.
        rec += get_le16(rec);
    }

    component_area = data->fw->data + data->offset;
    err = pldm_move_fw_offset(data, 2);
    if (err)
        return err;
    data->component_count = get_le16(component_area);
    data->component_start = component_area + 2;
    return 0;
}

static int pldm_parse_components(pldm_parse_state *data)
{
    int err;

    for (unsigned int i = 0; i < data->component_count; i++) {
        const u8 *c = data->fw->data + data->offset;
        pldm_component_image *component;
        u32 offset, size;

        err = pldm_move_fw_offset(data, PLDM_COMPONENT_FIXED_SIZE);
        if (err)
            return err;
        err = pldm_move_fw_offset(data, c[21]);
        if (err)
            return err;

        offset = get_le32(c + 12);
        size = get_le32(c + 16);
        // The image lies elsewhere in the file, so its range is only checked; moving the offset
        // would lose the place in the component list.
        err = pldm_check_fw_space(data, offset, size);
        if (err)
            return err;

        // Allocated after the last check, so no error return leaves a component that is not on the
        // list.
        component = (pldm_component_image *)kzalloc(sizeof(*component), GFP_KERNEL);
        if (!component)
            return -ENOMEM;
        component->index = (u8)i;
        component->classification = get_le16(c);
        component->identifier = get_le16(c + 2);
        component->comparison_stamp = get_le32(c + 4);
        component->options = get_le16(c + 8);
        component->activation_method = get_le16(c + 10);
        component->version_type = c[20];
        component->version_len = c[21];
        component->version_string = c + PLDM_COMPONENT_FIXED_SIZE;
        component->component_data = data->fw->data + offset;
        component->component_size = size;
        list_add_tail(&component->entry, &data->components);
    }
    return 0;
}

static int pldm_verify_header_crc(pldm_parse_state *data)
{
    const u8 *crc_ptr = data->fw->data + data->offset;
    u32 calculated_crc;
    int err;

    err = pldm_move_fw_offset(data, 4);
    if (err)
        return err;
    // The CRC closes the header, so the parsed length, CRC included, has to equal the stated size
    // exactly.
    if (data->offset != data->total_header_size) {
        pldm_dbg(data, "Invalid firmware header size. Expected %u but got %zu\n",
                 data->total_header_size, data->offset);
        return -EFAULT;
    }
    data->header_crc = get_le32(crc_ptr);
    // The usual CRC-32, started from all ones and inverted at the end, over the header without its
    // own last 4 bytes.
    calculated_crc = crc32_le(~0U, data->fw->data, data->offset - 4) ^ ~0U;
    if (calculated_crc != data->header_crc) {
        pldm_dbg(data, "Invalid CRC in firmware header. Got 0x%08x but expected 0x%08x\n",
                 calculated_crc, data->header_crc);
        return -EBADMSG;
    }
    return 0;
}

// Accepts a state from any stage of parsing: a list that was never filled is just empty, and kfree
// ignores the null bitmap of a record that failed early.
static void pldmfw_free_priv(pldm_parse_state *data)
{
    pldm_component_image *component, *c_safe;
    pldm_device_record *record, *r_safe;
    pldm_descriptor *desc, *d_safe;

    list_for_each_entry_safe(component, c_safe, &data->components, entry) {
        list_del(&component->entry);
        kfree(component);
    }
    list_for_each_entry_safe(record, r_safe, &data->records, entry) {
        list_for_each_entry_safe(desc, d_safe, &record->descs, entry) {
            list_del(&desc->entry);
            kfree(desc);
        }
        kfree(record->component_bitmap);
        list_del(&record->entry);
        kfree(record);
    }
}

static bool component_selected(const pldm_device_record *record, unsigned int index)
{
    // the index may lie beyond the record's bitmap: then it is not selected
    if (index >= record->component_bitmap_len)
        return false;
    return record->component_bitmap[index / BITS_PER_LONG] & (1UL << (index % BITS_PER_LONG));
}

static int pldm_send_component_tables(pldm_parse_state *data)
{
    const pldm_device_record *record = data->matching_record;
    pldm_component_image *component;
    int first = -1, last = -1;

    // Both ends must be known before anything is sent. With bits 0, 2 and 5 set, component 0 goes
    // out with START, 2 with MIDDLE and 5 with END; a single selected component gets START and END
    // together.
    for (unsigned int i = 0; i < record->component_bitmap_len; i++) {
        if (component_selected(record, i)) {
            if (first < 0)
                first = i;
            last = i;
        }
    }

    list_for_each_entry(component, &data->components, entry) {
        u8 index = component->index, transfer_flag = 0;
        int err;

        if (!component_selected(record, index))
            continue;
        if (index == first)
            transfer_flag |= PLDM_TRANSFER_FLAG_START;
        if (index == last)
            transfer_flag |= PLDM_TRANSFER_FLAG_END;
        if (!transfer_flag)
            transfer_flag = PLDM_TRANSFER_FLAG_MIDDLE;
        err = data->context->ops->put_component_table(data->context, component, transfer_flag);
        if (err)
            return err;
    }
    return 0;
}

static int pldm_flash_components(pldm_parse_state *data)
{
    pldm_component_image *component;

    list_for_each_entry(component, &data->components, entry) {
        int err;
        if (!component_selected(data->matching_record, component->index))
            continue;
        err = data->context->ops->write_component(data->context, component);
        if (err)
            return err;
    }
    return 0;
}

// Returns 0 or the first error met. The driver must supply record_matches, put_package_data,
// put_component_table and write_component, which are called without a null test; finish_update is
// optional.
int pldmfw_flash_image(pldm_update_context *context, const pldm_firmware_blob *fw)
{
    pldm_parse_state *data;
    pldm_device_record *record;
    int err;

    data = (pldm_parse_state *)kzalloc(sizeof(*data), GFP_KERNEL);
    if (!data)
        return -ENOMEM;
    INIT_LIST_HEAD(&data->records);
    INIT_LIST_HEAD(&data->components);
    data->context = context;
    data->fw = fw;

    if (WARN_ON(!context || !context->dev || !fw || !fw->data || !fw->size)) {
        err = -EINVAL;
        goto out_release;
    }

    err = pldm_parse_header(data);
    if (err)
        goto out_release;
    err = pldm_parse_records(data);
    if (err)
        goto out_release;
    err = pldm_parse_components(data);
    if (err)
        goto out_release;
    // The gate to the driver: no op has been called up to here, so a damaged header is turned down
    // before the device sees anything.
    err = pldm_verify_header_crc(data);
    if (err)
        goto out_release;

    // Stands if no record matches. The first match in file order wins and later records are not
    // asked.
    err = -ENOENT;
    list_for_each_entry(record, &data->records, entry) {
        if (context->ops->record_matches(context, record)) {
            data->matching_record = record;
            err = 0;
            break;
        }
    }
    if (err)
        goto out_release;

    err = context->ops->put_package_data(context, data->matching_record->package_data,
                                         data->matching_record->package_data_len);
    if (err)
        goto out_release;
    err = pldm_send_component_tables(data);
    if (err)
        goto out_release;
    err = pldm_flash_components(data);
    if (err)
        goto out_release;
    if (context->ops->finish_update)
        err = context->ops->finish_update(context);

// Success comes through here too, so the records and components passed to the ops are gone once
// the function returns.
out_release:
    pldmfw_free_priv(data);
    kfree(data);
    return err;
}

// Compares only the ids that the record names: a missing descriptor leaves its slot at 0. A record
// with just vendor 0x1234 and device 0x0001 matches that device with whatever subsystem ids, and
// one without PCI ids matches any device.
bool pldm_record_matches_pci_ids(const pldm_device_record *record, u16 vendor, u16 device,
                                 u16 subsystem_vendor, u16 subsystem_device)
{
    // 0 stands for "any"
    u16 want[4] = {0, 0, 0, 0};
    const u16 have[4] = {vendor, device, subsystem_vendor, subsystem_device};
    const pldm_descriptor *desc;

    list_for_each_entry(desc, &record->descs, entry) {
        int slot;
        switch (desc->type) {
        case PLDM_DESC_ID_PCI_VENDOR_ID:
            slot = 0;
            break;
        case PLDM_DESC_ID_PCI_DEVICE_ID:
            slot = 1;
            break;
        case PLDM_DESC_ID_PCI_SUBVENDOR_ID:
            slot = 2;
            break;
        case PLDM_DESC_ID_PCI_SUBDEV_ID:
            slot = 3;
            break;
        default:
            continue;
        }
        // A repeated type overwrites the earlier value. Two bytes are there to read, since the
        // parser let these types through only with size 2.
        want[slot] = get_le16(desc->data);
    }
    for (int i = 0; i < 4; i++)
        if (want[i] && want[i] != have[i])
            return false;
    return true;
}
