#pragma once
// Built-in bitmap fonts for text consoles on graphical displays.
#include <ovrel/types.h>

struct console_font_desc {
    int idx;
    const char *name;
    unsigned int width, height;
    unsigned int charcount;
    // charcount glyphs of height rows of ceil(width / 8) bytes, most
    // significant bit leftmost
    const void *data;
    int pref; // higher is preferred
};

#define VGA8x8_IDX 0
#define VGA8x16_IDX 1
#define TER16x32_IDX 11

// The font of that exact name, or null.
const console_font_desc *find_font(const char *name);
// The best font for the screen; font_w and font_h are masks of acceptable
// glyph widths and heights (bit n - 1 set: size n is supported).
const console_font_desc *get_default_font(int xres, int yres, u32 font_w, u32 font_h);

// Bytes of one font's glyph data, from the header word before it.
static inline unsigned int font_data_size(const console_font_desc *f)
{
    return ((const unsigned int *)f->data)[-2];
}
