// Splitting template calls into the template and its parameters.
#include <ovrel/crypto/algapi.h>
#include <ovrel/errno.h>
#include <string>
#include <vector>

namespace {

// Runs cryptomgr_parse_name on template calls and compares the template name, the parameters and
// the returned count with what is expected. The helper copies the results out of C arrays into
// strings; on failure it empties params but leaves tmpl as it was, so tmpl means something only
// when the result is not negative.
int parse(const std::string &name, std::string &tmpl, std::vector<std::string> &params)
{
    char t[CRYPTO_MAX_ALG_NAME];
    static char p[CRYPTOMGR_MAX_ATTRS][CRYPTO_MAX_ALG_NAME];
    int n = cryptomgr_parse_name(name.c_str(), t, p, CRYPTOMGR_MAX_ATTRS);
    params.clear();
    if (n >= 0) {
        tmpl = t;
        for (int i = 0; i < n; i++)
            params.emplace_back(p[i]);
    }
    return n;
}

TEST(CryptomgrParse, NestedCallsAreOneParameter)
{
    std::string tmpl;
    std::vector<std::string> params;
    EXPECT_EQ(parse("cbc(aes)", tmpl, params), 1);
    EXPECT_EQ(tmpl, "cbc");
    EXPECT_EQ(params, std::vector<std::string>{"aes"});
    // Only the comma outside the inner parentheses separates parameters, so hmac(sha256) stays
    // whole.
    EXPECT_EQ(parse("authenc(hmac(sha256),cbc(aes))", tmpl, params), 2);
    EXPECT_EQ(tmpl, "authenc");
    EXPECT_EQ(params, (std::vector<std::string>{"hmac(sha256)", "cbc(aes)"}));
    EXPECT_EQ(parse("rfc4106(gcm_base(ctr(aes-generic),ghash-generic))", tmpl, params), 1);
    EXPECT_EQ(params[0], "gcm_base(ctr(aes-generic),ghash-generic)");
    // what follows the closing parenthesis is not looked at
    EXPECT_EQ(parse("cbc(aes)trailing", tmpl, params), 1);
}

TEST(CryptomgrParse, MalformedNamesAreRefused)
{
    std::string tmpl;
    std::vector<std::string> params;
    for (const char *bad : {"sha256", "(aes)", "cbc()", "cbc(aes,)", "cbc(,aes)", "cbc(aes", "cbc(hmac(sha1)",
                            "cbc(aes;des)", "cbc(a b)"})
        EXPECT_EQ(parse(bad, tmpl, params), -EINVAL) << bad;
    // one parameter longer than a name can be
    EXPECT_EQ(parse("t(" + std::string(128, 'a') + ")", tmpl, params), -EINVAL);
    // 127 characters plus the terminating zero still fit, whereas the 128 above do not.
    EXPECT_EQ(parse("t(" + std::string(127, 'a') + ")", tmpl, params), 1);
}

TEST(CryptomgrParse, ThirtyOneParametersAtMost)
{
    std::string tmpl;
    std::vector<std::string> params;
    // call(3) gives "t(p0,p1,p2)", so the last of 31 parameters is p30.
    auto call = [](int n) {
        std::string s = "t(";
        for (int i = 0; i < n; i++)
            s += (i ? ",p" : "p") + std::to_string(i);
        return s + ")";
    };
    EXPECT_EQ(parse(call(31), tmpl, params), 31);
    EXPECT_EQ(params[30], "p30");
    EXPECT_EQ(parse(call(32), tmpl, params), -EINVAL);
}

} // namespace
