// The chip's strstr, compiled here as target_strstr, against the host C library's.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

// Fixed cases and random ones both go through expect_same, which hands the same two strings to the
// chip's search and to the host's and requires the same answer.
extern "C" char* target_strstr(const char* text, const char* needle);

namespace {

void expect_same(const std::string& text, const std::string& needle) {
    const char* t = text.c_str();
    // These are pointers into the same text, so equality means the same position, or null from
    // both when nothing is found.
    EXPECT_EQ(target_strstr(t, needle.c_str()), std::strstr(t, needle.c_str()))
        << '"' << text << "\" / \"" << needle << '"';
}

TEST(TargetStrstr, FindsTheFirstOccurrenceAsStrstr) {
    const struct {
        const char* text;
        const char* needle;
    } cases[] = {
        {"", ""},
        {"abc", ""},
        {"", "a"},
        {"abc", "abc"},
        {"abc", "abcd"},
        {"ab", "abc"},
        {"aaab", "aab"},
        {"aabaab", "aab"},
        {"xxabab", "abab"},
        {"\r\n+QMTRECV: 0,1,\"t\",\"{}\"\r\n", "QMTRECV"},
        {"\r\n+QMTSTAT: 0,1\r\n", "QMTSTAT:"},
        {"+QMTSTAT 0,1", "QMTSTAT:"},
        {"{\"deviceList\":[]}", "deviceList"},
        {"CONNECT\r\n...\r\n+QFDWL: 10,abcd\r\n", "+QFDWL:"},
        {"+QFDWL", "+QFDWL:"},
    };
    for (const auto& c : cases) {
        expect_same(c.text, c.needle);
    }
}

TEST(TargetStrstr, RandomTextsOfFewLetters) {
    std::mt19937 rng(11);
    for (int i = 0; i < 200000; ++i) {
        std::string text;
        std::string needle;
        // Up to 29 letters against a needle of up to 4, from an alphabet of three, make hits,
        // overlaps and near misses frequent.
        for (size_t n = rng() % 30; n > 0; --n) {
            text += static_cast<char>('a' + rng() % 3);
        }
        for (size_t n = rng() % 5; n > 0; --n) {
            needle += static_cast<char>('a' + rng() % 3);
        }
        expect_same(text, needle);
        if (HasFailure()) {
            return;
        }
    }
}

}  // namespace
