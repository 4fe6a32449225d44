// Number and name screening on arbitrary texts, against a model of the rules: every rule is
// applied in order, a refusal for each failing one, the result 1 only when none failed; each
// number test works on a bounded copy of 13 characters, the name test on the whole name.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "entry.hpp"
#include "fuzz_check.hpp"

namespace {

char up(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool begins(const std::string& s, const char* p) {
    for (int i = 0; i < 3; ++i)
        if (i >= static_cast<int>(s.size()) || up(s[static_cast<std::size_t>(i)]) != up(p[i])) return false;
    return true;
}

std::vector<std::string> model_area(const std::string& s) {
    std::vector<std::string> r;
    if (s.size() != 3 || (!s.empty() && std::strchr("0189", s[0]) != nullptr && s[0] != '\0'))
        r.push_back("Invalid areacode number");
    if (begins(s, "911")) r.push_back("No 911 Numbers for areacode");
    if (begins(s, "411")) r.push_back("No 411 Numbers for areacode");
    return r;
}

std::vector<std::string> model_number(const std::string& s) {
    std::vector<std::string> r;
    if ((!s.empty() && (s[0] == '0' || s[0] == '1')) || s.size() != 7 || s.find('-') != std::string::npos)
        r.push_back("Invalid Number");
    if (s.find("1234") != std::string::npos) r.push_back("No 1234 Numbers");
    if (begins(s, "911")) r.push_back("No 911 Numbers");
    if (begins(s, "976")) r.push_back("No 976 Numbers");
    if (begins(s, "411")) r.push_back("No 411 Numbers for areacode");
    return r;
}

const char* model_name(const std::string& s) {
    std::string u;
    for (char c : s) u += up(c);
    for (const char* w : {"FUCK", "SHIT", "ASSHOLE", "COCK", "SUCK"})
        if (u.find(w) != std::string::npos) return w;
    return nullptr;
}

struct Refusals {
    std::vector<std::string> logs;
    quor::Refusal fn() {
        return [this](const char* message, const char* log_text) {
            FUZZ_CHECK(message != nullptr && log_text != nullptr);
            FUZZ_CHECK(std::strncmp(message, "\r\n", 2) == 0);
            logs.emplace_back(log_text);
        };
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The text up to the first zero byte, as a C string would hold it.
    std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));

    Refusals a;
    int ok = quor::screen_areacode(text.c_str(), a.fn());
    FUZZ_CHECK(a.logs == model_area(text.substr(0, 13)));
    FUZZ_CHECK(ok == (a.logs.empty() ? 1 : 0));

    Refusals n;
    ok = quor::screen_number(text.c_str(), n.fn());
    FUZZ_CHECK(n.logs == model_number(text.substr(0, 13)));
    FUZZ_CHECK(ok == (n.logs.empty() ? 1 : 0));

    const char* word = quor::forbidden_word_in(text.c_str());
    const char* expect = model_name(text);
    if (expect != nullptr) {
        FUZZ_CHECK(word != nullptr && std::strcmp(word, expect) == 0);
    } else if (word != nullptr) {
        // Only the sixth word, which the model leaves out, may be found besides these.
        std::string u;
        for (char c : text) u += up(c);
        FUZZ_CHECK(std::strlen(word) == 6 && u.find(word) != std::string::npos);
    }

    // The hyphen step on a buffer of the text's own size.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    quor::drop_fourth_char(buf.data());
    std::string expect_drop = text.size() < 4 ? text : text.substr(0, 3) + text.substr(4);
    FUZZ_CHECK(std::string(buf.data()) == expect_drop);
    return 0;
}
