#pragma once
// Glyph data of a built-in font: four header words (the third is the size
// of the data in bytes), then the glyphs.
#include <ovrel/types.h>

template <size_t N> struct font_data {
    unsigned int extra[4];
    unsigned char data[N];
};

extern const font_data<2048> fontdata_vga8x8;
extern const font_data<4096> fontdata_vga8x16;
extern const font_data<16384> fontdata_ter16x32;
