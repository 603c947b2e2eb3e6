// Built-in console fonts: the table, the lookup and the choice.
#include <ovrel/font.h>

namespace {

TEST(Fonts, TableAndLookup)
{
    struct {
        const char *name;
        int idx;
        unsigned int w, h, bytes;
        int pref;
    } want[] = {
        { "VGA8x8", 0, 8, 8, 2048, 0 },
        { "VGA8x16", 1, 8, 16, 4096, 0 },
        { "TER16x32", 11, 16, 32, 16384, -1 },
    };
    for (auto &w : want) {
        const console_font_desc *f = find_font(w.name);
        ASSERT_NE(f, nullptr) << w.name;
        EXPECT_STREQ(f->name, w.name);
        EXPECT_EQ(f->idx, w.idx);
        EXPECT_EQ(f->width, w.w);
        EXPECT_EQ(f->height, w.h);
        EXPECT_EQ(f->charcount, 256u);
        EXPECT_EQ(f->pref, w.pref);
        EXPECT_EQ(font_data_size(f), w.bytes);
        EXPECT_EQ(f->charcount * f->height * ((f->width + 7) / 8), w.bytes);
        const unsigned int *hdr = (const unsigned int *)f->data - 4;
        EXPECT_EQ(hdr[0] | hdr[1] | hdr[3], 0u);
    }
    EXPECT_EQ(find_font("VGA8X8"), nullptr);
    EXPECT_EQ(find_font("nope"), nullptr);
}

// Rows of glyph c of a font, as strings of # and .
std::vector<std::string> glyph_rows(const console_font_desc *f, int c)
{
    const unsigned char *p = (const unsigned char *)f->data;
    unsigned int pitch = (f->width + 7) / 8;
    std::vector<std::string> rows;
    for (unsigned int y = 0; y < f->height; y++) {
        std::string r;
        for (unsigned int x = 0; x < f->width; x++)
            r += (p[(c * f->height + y) * pitch + x / 8] & (0x80 >> (x % 8))) ? '#' : '.';
        rows.push_back(r);
    }
    return rows;
}

TEST(Fonts, GlyphsAreDrawnAndScaled)
{
    const console_font_desc *f8 = find_font("VGA8x8"), *f16 = find_font("VGA8x16"),
                            *f32 = find_font("TER16x32");
    // Space is blank, the full block full, every printable ASCII code has ink.
    for (auto *f : { f8, f16, f32 }) {
        for (auto &r : glyph_rows(f, ' '))
            EXPECT_EQ(r.find('#'), std::string::npos);
        for (auto &r : glyph_rows(f, 0xdb))
            EXPECT_EQ(r.find('.'), std::string::npos);
        for (int c = 0x21; c < 0x7f; c++) {
            bool ink = false;
            for (auto &r : glyph_rows(f, c))
                ink |= r.find('#') != std::string::npos;
            EXPECT_TRUE(ink) << f->name << " " << c;
        }
    }
    // Distinct letters look distinct, and the larger fonts are scalings of
    // the small one.
    EXPECT_NE(glyph_rows(f8, 'O'), glyph_rows(f8, '0'));
    for (int c : { 'A', 'g', '~' }) {
        auto a = glyph_rows(f8, c), b = glyph_rows(f16, c);
        for (int y = 0; y < 16; y++)
            EXPECT_EQ(b[y], a[y / 2]);
    }
    // A vertical box line runs through the whole cell at every size.
    for (auto *f : { f8, f16, f32 }) {
        auto rows = glyph_rows(f, 0xb3);
        for (auto &r : rows)
            EXPECT_NE(r.find('#'), std::string::npos);
    }
}

TEST(Fonts, DefaultChoice)
{
    const u32 all = ~0u;
    EXPECT_STREQ(get_default_font(640, 480, all, all)->name, "VGA8x16");
    EXPECT_STREQ(get_default_font(320, 200, all, all)->name, "VGA8x8");
    EXPECT_STREQ(get_default_font(3840, 2160, all, all)->name, "TER16x32");
    EXPECT_STREQ(get_default_font(3840, 2160, 1u << 7, 1u << 15)->name, "VGA8x16");
    // Equal scores: the first font of the table wins.
    EXPECT_STREQ(get_default_font(320, 200, 1u << 7, 1u << 15)->name, "VGA8x8");
    // Nothing acceptable: still some font.
    EXPECT_NE(get_default_font(100, 100, 0, 0), nullptr);
}

} // namespace
