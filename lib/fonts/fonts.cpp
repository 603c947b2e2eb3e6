// The table of built-in console fonts and the choice among them.
#include <ovrel/font.h>
#include <ovrel/kernel.h>
#include <ovrel/string.h>
#include "font_data.h"

static const console_font_desc fonts[] = {
    { VGA8x8_IDX, "VGA8x8", 8, 8, 256, fontdata_vga8x8.data, 0 },
    { VGA8x16_IDX, "VGA8x16", 8, 16, 256, fontdata_vga8x16.data, 0 },
    { TER16x32_IDX, "TER16x32", 16, 32, 256, fontdata_ter16x32.data, -1 },
};

const console_font_desc *find_font(const char *name)
{
    for (const auto &f : fonts)
        if (!strcmp(f.name, name))
            return &f;
    return nullptr;
}

static bool font_size_ok(u32 mask, unsigned int size) { return size >= 1 && size <= 32 && (mask & (1U << (size - 1))); }

const console_font_desc *get_default_font(int xres, int yres, u32 font_w, u32 font_h)
{
    const console_font_desc *best = nullptr;
    int best_score = -10000;

    for (const auto &f : fonts) {
        int score = f.pref;

        // Small fonts for small screens, larger ones otherwise.
        if ((yres < 400) == (f.height <= 8))
            score += 1000;

        // Penalise fonts that would give very many character cells.
        int res = (xres / (int)f.width) * (yres / (int)f.height) / 1000;
        if (res > 20)
            score += 20 - res;

        if (font_size_ok(font_w, f.width) && font_size_ok(font_h, f.height))
            score += 1000;

        if (score > best_score) {
            best_score = score;
            best = &f;
        }
    }
    return best;
}
