// The stub's own options over a table of command lines, the argument
// splitter behind them, and the "video=efifb:" requests.
#include "fake_fw.h"

using namespace fakefw;

namespace {

// The rows below fill this by position, so a new or moved field means changing them and current()
// too.
struct settings {
    bool nokaslr, noinitrd, novamap, nosoftreserve, pci_dma, nochunk;
    int loglevel;
    bool operator==(const settings &) const = default;
};

// Lets a failed comparison print the settings by name instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const settings &s)
{
    return os << "{nokaslr " << s.nokaslr << ", noinitrd " << s.noinitrd << ", novamap " << s.novamap
              << ", nosoftreserve " << s.nosoftreserve << ", pci_dma " << s.pci_dma << ", nochunk " << s.nochunk
              << ", loglevel " << s.loglevel << "}";
}

// Copies the stub's global settings into one value, so a single comparison also catches a setting
// that changed without being asked for.
settings current()
{
    return {stub_nokaslr, stub_noinitrd, stub_novamap, stub_nosoftreserve, stub_disable_pci_dma, stub_nochunk,
            stub_loglevel};
}

using Options = Test;

TEST_F(Options, SetTheStubSettings)
{
    // Log level 7 is the starting point. "quiet" lowers it to 4 and "efi=debug" raises it to 10,
    // and the later of the two wins.
    const settings none = {false, false, false, false, false, false, 7};
    // Names must match in full, so "novamapx" sets nothing. Parsing stops at "--", which leaves a
    // later "nokaslr quiet" without effect.
    struct {
        const char *line;
        settings expect;
    } cases[] = {
        {"", none},
        {"console=ttyAMA0 root=/dev/vda", none},
        {"nokaslr", {true, false, false, false, false, false, 7}},
        {"  \t nokaslr  ", {true, false, false, false, false, false, 7}},
        {"quiet noinitrd", {false, true, false, false, false, false, 4}},
        {"efi=debug,novamap", {false, false, true, false, false, false, 10}},
        {"efi=novamapx", none},
        {"efi=xnovamap,debugx", none},
        {"efi", none},
        {"efi=", none},
        {"efi=nochunk,nosoftreserve", {false, false, false, true, false, true, 7}},
        // the later "efi=" decides the presence-valued settings
        {"efi=nochunk efi=novamap", {false, false, true, false, false, false, 7}},
        {"efi=disable_early_pci_dma", {false, false, false, false, true, false, 7}},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", none},
        {"efi=\"novamap,debug\"", {false, false, true, false, false, false, 10}},
        {"\"nokaslr\"", {true, false, false, false, false, false, 7}},
        // quoted values are one parameter whatever they hold
        {"foo=\"bar nokaslr\" noinitrd", {false, true, false, false, false, false, 7}},
        {"noinitrd -- nokaslr quiet", {false, true, false, false, false, false, 7}},
        {"dtb=board.dtb initrd=a", none},
        // names decide; a value does not matter where none is expected
        {"nokaslr=1", {true, false, false, false, false, false, 7}},
        {"quiet efi=debug", {false, false, false, false, false, false, 10}},
        {"nokaslr\"", none},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The settings are globals, so without this reset a row would start with what the row
        // before it had set.
        stub_nokaslr = stub_noinitrd = stub_novamap = stub_nosoftreserve = stub_disable_pci_dma = stub_nochunk = false;
        stub_loglevel = 7;
        // Unknown or malformed options are no error; they are passed over.
        EXPECT_EQ(stub_parse_options(c.line), EFI_SUCCESS);
        EXPECT_EQ(current(), c.expect);
        EXPECT_TRUE(fw->pools.empty());
    }
}

TEST_F(Options, OnlyTheFirst2047BytesAreParsed)
{
    // 2040 characters and a space leave 6 of the 2047 bytes, so the parser sees only "nokasl",
    // which is no option.
    std::string line = std::string(2040, 'x') + " nokaslr";
    EXPECT_EQ(stub_parse_options(line.c_str()), EFI_SUCCESS);
    EXPECT_FALSE(stub_nokaslr);
    // Here the line ends at byte 2038, and the option is seen whole.
    line = std::string(2030, 'x') + " nokaslr";
    EXPECT_EQ(stub_parse_options(line.c_str()), EFI_SUCCESS);
    EXPECT_TRUE(stub_nokaslr);
}

TEST_F(Options, FailedCopyIsReportedByTheEntry)
{
    fw->fail_pool_at = 1;
    EXPECT_EQ(stub_parse_options("nokaslr"), EFI_OUT_OF_RESOURCES);
    // The copy is made before anything is parsed, so a failure leaves the settings untouched.
    EXPECT_FALSE(stub_nokaslr);

    // the entry: the command line is allocated first, the parse copy second
    set_options(u"nokaslr");
    fw->fail_pool_at = 2;
    EXPECT_EQ(stub_efi_main(image_handle(), stub_systab), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(take_console(), "EFI stub: ERROR: Failed to parse options\n");
    // The command line, which had been allocated successfully, is freed as well.
    EXPECT_TRUE(fw->pools.empty());
}

TEST_F(Options, NextArgSplitsNameAndValue)
{
    struct {
        const char *in;
        // A value is absent only when there is no "=" at all; "e=" has an empty one. The split is
        // at the first "=", so "k=v=w" has the value "v=w", and enclosing quotes are removed.
        std::vector<std::pair<std::string, std::string>> args; // value "<none>" when absent
    } cases[] = {
        {"a b=c", {{"a", "<none>"}, {"b", "c"}}},
        {"x=\"1 2\" y", {{"x", "1 2"}, {"y", "<none>"}}},
        {"\"p=q r\"  s", {{"p", "q r"}, {"s", "<none>"}}},
        {"k=v=w", {{"k", "v=w"}}},
        {"e= f", {{"e", ""}, {"f", "<none>"}}},
        {"\"", {{"", "<none>"}}},
        {"g=\"", {{"g", ""}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // Works on a copy, because the splitter ends names and values with NULs inside the buffer.
        std::string buf = c.in;
        // Leading spaces are skipped once up front. After that each call returns the start of the
        // next argument, or the final NUL, which ends the loop.
        char *s = stub_skip_spaces(buf.data());
        std::vector<std::pair<std::string, std::string>> got;
        while (*s) {
            char *param, *val;
            s = stub_next_arg(s, &param, &val);
            got.push_back({param, val ? val : "<none>"});
        }
        EXPECT_EQ(got, c.args);
    }
}

TEST_F(Options, GraphicsRequests)
{
    struct {
        const char *line;
        // By position: kind, mode, width, height, format, depth. A resolution without a format has
        // -1 there, since 0 already means rgb and 1 bgr. Mode numbers take C prefixes, so 0x10 is
        // 16 and 010 is 8.
        stub_gop_request expect;
    } cases[] = {
        {"video=efifb:mode=3", {STUB_GOP_MODE, 3, 0, 0, 0, 0}},
        {"video=efifb:mode=0x10", {STUB_GOP_MODE, 16, 0, 0, 0, 0}},
        {"video=efifb:mode=010", {STUB_GOP_MODE, 8, 0, 0, 0, 0}},
        {"video=efifb:1024x768", {STUB_GOP_RES, 0, 1024, 768, -1, 0}},
        {"video=efifb:800x600-bgr", {STUB_GOP_RES, 0, 800, 600, 1, 0}},
        {"video=efifb:800x600-24", {STUB_GOP_RES, 0, 800, 600, -1, 24}},
        {"video=efifb:auto", {STUB_GOP_AUTO, 0, 0, 0, 0, 0}},
        // later items override earlier ones; malformed ones are skipped
        {"video=efifb:1024x768-rgb,list", {STUB_GOP_LIST, 0, 1024, 768, 0, 0}},
        {"video=efifb:mode=2,800x600x,auto2,mode=", {STUB_GOP_MODE, 2, 0, 0, 0, 0}},
        {"video=efifb:640x480-foo", {}},
        {"video=vesafb:mode=3", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Cleared for each row, so the rows that expect {} show that a refused request writes
        // nothing.
        stub_gop_req = {};
        EXPECT_EQ(stub_parse_options(c.line), EFI_SUCCESS);
        EXPECT_EQ(stub_gop_req.kind, c.expect.kind);
        EXPECT_EQ(stub_gop_req.mode, c.expect.mode);
        // A later item may leave older fields behind: "1024x768-rgb,list" changes the kind but
        // keeps the size. The malformed "800x600x" must not leave its width here.
        EXPECT_EQ(stub_gop_req.width, c.expect.width);
        EXPECT_EQ(stub_gop_req.height, c.expect.height);
        EXPECT_EQ(stub_gop_req.format, c.expect.format);
        EXPECT_EQ(stub_gop_req.depth, c.expect.depth);
    }
}

} // namespace
