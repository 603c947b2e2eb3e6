// Graphics output: the choice of device and mode, and the description of the
// linear frame buffer in screen_info for the kernel's frame-buffer console.
#include "efistub.h"

// Kept in initialised data: the kernel's zero-initialised data is cleared
// after the hand-over, and the image copy only takes initialised data.
struct screen_info screen_info __attribute__((section(".data.screen_info")));

// "video=efifb:" items, left to right, later ones overriding earlier ones.
void stub_parse_option_graphics(char *option)
{
    // Each pass handles one item. An item that does not parse to its end leaves both option and
    // stub_gop_req unchanged, and the skip at the bottom moves on to the next comma. So
    // "mode=3,list" ends as a list request, and "mode=3x,auto" as auto.
    while (*option) {
        if (!stub_strncmp(option, "mode=", 5)) {
            char *end;
            unsigned long long m = stub_strtoull(option + 5, &end, 0);
            // Refuses "mode=" without digits and trailing characters as in "mode=3x". Base 0 also
            // takes hexadecimal, so "mode=0x10" is mode 16.
            if (end != option + 5 && (*end == '\0' || *end == ',')) {
                stub_gop_req.kind = STUB_GOP_MODE;
                stub_gop_req.mode = (u32)m;
                option = end;
            }
        } else if (!stub_strncmp(option, "auto", 4) && (option[4] == '\0' || option[4] == ',')) {
            stub_gop_req.kind = STUB_GOP_AUTO;
            option += 4;
        } else if (!stub_strncmp(option, "list", 4) && (option[4] == '\0' || option[4] == ',')) {
            stub_gop_req.kind = STUB_GOP_LIST;
            option += 4;
        } else if (*option >= '0' && *option <= '9') {
            char *end;
            u32 w = (u32)stub_strtoull(option, &end, 10);
            if (*end == 'x' && end[1] >= '0' && end[1] <= '9') {
                u32 h = (u32)stub_strtoull(end + 1, &end, 10);
                // -1 and 0 mean that format and depth do not matter, as for a plain "1024x768". A
                // "-bgr" suffix fixes the format, and "-32" the depth.
                int format = -1;
                u32 depth = 0;
                bool ok = true;
                if (*end == '-') {
                    end++;
                    if (!stub_strncmp(end, "rgb", 3)) {
                        format = PIXEL_RGB_RESERVED_8BIT_PER_COLOR;
                        end += 3;
                    } else if (!stub_strncmp(end, "bgr", 3)) {
                        format = PIXEL_BGR_RESERVED_8BIT_PER_COLOR;
                        end += 3;
                    } else if (*end >= '0' && *end <= '9') {
                        depth = (u32)stub_strtoull(end, &end, 10);
                    } else {
                        ok = false;
                    }
                }
                if (ok && (*end == '\0' || *end == ',')) {
                    stub_gop_req.kind = STUB_GOP_RES;
                    stub_gop_req.width = w;
                    stub_gop_req.height = h;
                    stub_gop_req.format = format;
                    stub_gop_req.depth = depth;
                    option = end;
                }
            }
        }
        while (*option && *option != ',')
            option++;
        if (*option == ',')
            option++;
    }
}

// The bit-counting builtins are undefined for 0, so an empty mask is caught first in both helpers.
// The mask 0x00ff0000 gives position 16 and size 32 - 8 - 16 = 8.
static int mask_pos(u32 m) { return m ? __builtin_ctz(m) : 0; }
static int mask_size(u32 m) { return m ? 32 - __builtin_clz(m) - mask_pos(m) : 0; }

// Adds up the mask widths, reserved bits included: 5 + 6 + 5 + 0 gives 16. Formats without masks
// count as 32.
static u32 pixel_depth(const efi_graphics_output_mode_info_t *info)
{
    if (info->pixel_format == PIXEL_BIT_MASK) {
        const efi_pixel_bitmask_t &m = info->pixel_information;
        return mask_size(m.red_mask) + mask_size(m.green_mask) + mask_size(m.blue_mask) +
               mask_size(m.reserved_mask);
    }
    return 32;
}

// A mode that offers only block transfers has no linear frame buffer for the kernel to write to,
// so it and the values above it are refused.
static bool usable(const efi_graphics_output_mode_info_t *info) { return info->pixel_format < PIXEL_BLT_ONLY; }

// Waits for a key or for usec microseconds, whichever comes first, and returns EFI_TIMEOUT in the
// second case. It returns EFI_UNSUPPORTED at once without a console input. Use key only after
// EFI_SUCCESS.
efi_status_t stub_wait_for_key(unsigned long usec, efi_input_key_t *key)
{
    efi_simple_text_input_t *in = stub_systab->con_in;
    if (!in)
        return EFI_UNSUPPORTED;
    efi_event_t events[2], timer;
    const u32 EVT_TIMER = 0x80000000;
    efi_status_t status = stub_bs()->create_event(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (status != EFI_SUCCESS)
        return status;
    // The firmware counts in units of 100 ns, so 10 seconds, or 10,000,000 microseconds, become
    // 100,000,000.
    status = stub_bs()->set_timer(timer, 2 /* relative */, (u64)usec * 10);
    if (status == EFI_SUCCESS) {
        events[0] = in->wait_for_key;
        events[1] = timer;
        unsigned long index;
        status = stub_bs()->wait_for_event(2, events, &index);
        if (status == EFI_SUCCESS) {
            if (index == 0)
                status = in->read_keystroke(in, key);
            else
                status = EFI_TIMEOUT;
        }
    }
    stub_bs()->close_event(timer);
    return status;
}

static void list_modes(efi_graphics_output_protocol_t *gop)
{
    u32 max = gop->mode->max_mode, cur = gop->mode->mode;
    stub_printk("Available graphics modes are 0-%u\n", max - 1);
    stub_puts("  * = current mode\n  - = unusable mode\n");
    for (u32 m = 0; m < max; m++) {
        efi_graphics_output_mode_info_t *info;
        unsigned long size;
        // A successful query allocates info for the caller, which is why it is freed at the end of
        // the pass.
        if (gop->query_mode(gop, m, &size, &info) != EFI_SUCCESS)
            continue;
        const char *word;
        u8 depth = 0;
        switch (info->pixel_format) {
        case PIXEL_RGB_RESERVED_8BIT_PER_COLOR:
            word = "rgb";
            break;
        case PIXEL_BGR_RESERVED_8BIT_PER_COLOR:
            word = "bgr";
            break;
        case PIXEL_BIT_MASK:
            word = "";
            depth = (u8)pixel_depth(info);
            break;
        case PIXEL_BLT_ONLY:
            word = "blt";
            break;
        default:
            word = "xxx";
            break;
        }
        // By the printf rules a precision of 0 prints nothing for the value 0, so "rgb" stands
        // alone while a 16-bit mask mode shows "16".
        stub_printk("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", m, m == cur ? '*' : ' ',
                    usable(info) ? ' ' : '-', info->horizontal_resolution, info->vertical_resolution, word,
                    depth);
        stub_bs()->free_pool(info);
    }
    stub_puts("\nPress any key to continue (or wait 10 seconds)\n");
    efi_input_key_t key;
    efi_status_t status = stub_wait_for_key(10 * 1000 * 1000, &key);
    // A timeout has already given the user 10 seconds. Other errors can return at once, so the
    // stall keeps the list on screen for as long.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        stub_err("Unable to read key, continuing in 10 seconds\n");
        stub_bs()->stall(10 * 1000 * 1000);
    }
}

// Turns the parsed request into a mode number without setting it. A request that cannot be met
// yields the current mode, which stub_setup_gop takes as nothing to change.
static u32 choose_mode(efi_graphics_output_protocol_t *gop)
{
    u32 cur = gop->mode->mode, max = gop->mode->max_mode;
    efi_graphics_output_mode_info_t *info;
    unsigned long size;
    switch (stub_gop_req.kind) {
    case STUB_GOP_MODE: {
        u32 m = stub_gop_req.mode;
        if (m == cur)
            return cur;
        if (m >= max) {
            stub_err("Requested mode is invalid\n");
            return cur;
        }
        if (gop->query_mode(gop, m, &size, &info) != EFI_SUCCESS) {
            stub_err("Couldn't get mode information\n");
            return cur;
        }
        bool ok = usable(info);
        stub_bs()->free_pool(info);
        if (!ok) {
            stub_err("Invalid PixelFormat\n");
            return cur;
        }
        return m;
    }
    case STUB_GOP_RES: {
        auto matches = [](const efi_graphics_output_mode_info_t *i) {
            return i->horizontal_resolution == stub_gop_req.width &&
                   i->vertical_resolution == stub_gop_req.height &&
                   (stub_gop_req.format < 0 || i->pixel_format == (u32)stub_gop_req.format) &&
                   (!stub_gop_req.depth || pixel_depth(i) == stub_gop_req.depth);
        };
        // No usable() test is needed here, since stub_setup_gop passes over devices whose current
        // mode fails it.
        if (matches(gop->mode->info))
            return cur;
        for (u32 m = 0; m < max; m++) {
            if (m == cur || gop->query_mode(gop, m, &size, &info) != EFI_SUCCESS)
                continue;
            bool ok = usable(info) && matches(info);
            stub_bs()->free_pool(info);
            if (ok)
                return m;
        }
        stub_err("Couldn't find requested mode\n");
        return cur;
    }
    case STUB_GOP_AUTO: {
        u32 best = cur;
        u64 best_area = (u64)gop->mode->info->horizontal_resolution * gop->mode->info->vertical_resolution;
        u32 best_depth = pixel_depth(gop->mode->info);
        for (u32 m = 0; m < max; m++) {
            if (m == cur || gop->query_mode(gop, m, &size, &info) != EFI_SUCCESS)
                continue;
            if (usable(info)) {
                u64 area = (u64)info->horizontal_resolution * info->vertical_resolution;
                u32 depth = pixel_depth(info);
                // The larger area wins, then the greater depth: 1920x1080 (2073600) beats
                // 1280x1024 (1310720). On a full tie the earlier choice stays, so the current mode
                // is not left for an equal one.
                if (area > best_area || (area == best_area && depth > best_depth)) {
                    best = m;
                    best_area = area;
                    best_depth = depth;
                }
            }
            stub_bs()->free_pool(info);
        }
        return best;
    }
    case STUB_GOP_LIST:
        list_modes(gop);
        return cur;
    default:
        return cur;
    }
}

// Takes its values from gop->mode, so it must run after the mode has been set.
static void fill_screen_info(struct screen_info *si, efi_graphics_output_protocol_t *gop)
{
    const efi_graphics_output_protocol_mode_t *mode = gop->mode;
    const efi_graphics_output_mode_info_t *info = mode->info;
    u64 base = mode->frame_buffer_base;
    si->orig_video_is_vga = VIDEO_TYPE_EFI;
    si->lfb_width = (u16)info->horizontal_resolution;
    si->lfb_height = (u16)info->vertical_resolution;
    // The 64-bit address is split in two: 0x4000000000 gives lfb_base 0 and ext_lfb_base 0x40, and
    // the flag below marks the upper half as in use.
    si->lfb_base = (u32)base;
    si->ext_lfb_base = (u32)(base >> 32);
    si->capabilities |= VIDEO_CAPABILITY_SKIP_QUIRKS;
    if (base >> 32)
        si->capabilities |= VIDEO_CAPABILITY_64BIT_BASE;
    si->pages = 1;
    if (info->pixel_format == PIXEL_BIT_MASK) {
        const efi_pixel_bitmask_t &m = info->pixel_information;
        si->red_size = (u8)mask_size(m.red_mask);
        si->red_pos = (u8)mask_pos(m.red_mask);
        si->green_size = (u8)mask_size(m.green_mask);
        si->green_pos = (u8)mask_pos(m.green_mask);
        si->blue_size = (u8)mask_size(m.blue_mask);
        si->blue_pos = (u8)mask_pos(m.blue_mask);
        si->rsvd_size = (u8)mask_size(m.reserved_mask);
        si->rsvd_pos = (u8)mask_pos(m.reserved_mask);
        si->lfb_depth = (u16)pixel_depth(info);
        si->lfb_linelength = (u16)(si->lfb_depth * info->pixels_per_scan_line / 8);
    } else {
        bool bgr = info->pixel_format == PIXEL_BGR_RESERVED_8BIT_PER_COLOR;
        si->red_size = si->green_size = si->blue_size = si->rsvd_size = 8;
        si->red_pos = bgr ? 16 : 0;
        si->green_pos = 8;
        si->blue_pos = bgr ? 0 : 16;
        si->rsvd_pos = 24;
        si->lfb_depth = 32;
        // Uses the scan line, which may be longer than the visible width: 1366 visible pixels in a
        // line of 1376 take 5504 bytes, not 5464.
        si->lfb_linelength = (u16)(info->pixels_per_scan_line * 4);
    }
    si->lfb_size = (u32)si->lfb_linelength * si->lfb_height;
}

// Chooses a device and a mode, then describes the result in si. size is the byte size of the
// handle buffer to allocate; if it is too small, the status from locate_handle is returned and si
// is not filled.
efi_status_t stub_setup_gop(struct screen_info *si, const efi_guid_t *proto, unsigned long size)
{
    efi_handle_t *handles;
    efi_status_t status = stub_bs()->allocate_pool(EFI_LOADER_DATA, size, (void **)&handles);
    if (status != EFI_SUCCESS)
        return status;
    status = stub_bs()->locate_handle(EFI_LOCATE_BY_PROTOCOL, proto, nullptr, &size, handles);
    if (status != EFI_SUCCESS) {
        stub_bs()->free_pool(handles);
        return status;
    }
    efi_guid_t conout_guid = EFI_CONSOLE_OUT_DEVICE_GUID;
    efi_graphics_output_protocol_t *chosen = nullptr;
    // locate_handle has replaced size with the bytes it stored, so 16 bytes of 8-byte handles mean
    // two passes.
    for (unsigned long i = 0; i < size / sizeof(efi_handle_t); i++) {
        efi_graphics_output_protocol_t *gop;
        if (stub_bs()->handle_protocol(handles[i], proto, (void **)&gop) != EFI_SUCCESS)
            continue;
        if (!gop->mode || !gop->mode->info || !usable(gop->mode->info))
            continue;
        void *dummy;
        // The first usable device that is also a console output wins and ends the search. Without
        // one, the first usable device found is kept.
        if (stub_bs()->handle_protocol(handles[i], &conout_guid, &dummy) == EFI_SUCCESS) {
            chosen = gop;
            break;
        }
        if (!chosen)
            chosen = gop;
    }
    if (!chosen) {
        stub_bs()->free_pool(handles);
        return EFI_NOT_FOUND;
    }
    u32 mode = choose_mode(chosen);
    // A failed switch is reported but not returned as an error, since the frame buffer can still
    // be described from chosen->mode.
    if (mode != chosen->mode->mode && chosen->set_mode(chosen, mode) != EFI_SUCCESS)
        stub_err("Failed to set requested mode\n");
    fill_screen_info(si, chosen);
    stub_bs()->free_pool(handles);
    return EFI_SUCCESS;
}
