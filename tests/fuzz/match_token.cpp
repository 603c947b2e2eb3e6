// Fuzzes option-token matching: the first line is taken as a pattern, the
// rest as the option text.
#include <ovrel/parser.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string s((const char *)data, size);
    size_t nl = s.find('\n');
    std::string pattern = nl == std::string::npos ? "%s" : s.substr(0, nl);
    std::string text = nl == std::string::npos ? s : s.substr(nl + 1);
    const struct match_token table[] = {
        {1, pattern.c_str()}, {2, "uid=%u"}, {3, "mode=%o,%x"}, {4, "%3s=%d"}, {0, nullptr},
    };
    substring_t args[MAX_OPT_ARGS];
    std::string copy = text;
    int tok = match_token(copy.data(), table, args);
    if (tok == 2 || tok == 3) {
        int v;
        (void)match_int(&args[0], &v);
        char buf[8];
        match_strlcpy(buf, &args[0], sizeof(buf));
    }
    match_wildcard(pattern.c_str(), text.c_str());
    return 0;
}
