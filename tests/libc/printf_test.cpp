// The chip's snprintf and vsnprintf, compiled here as target_snprintf and target_vsnprintf,
// against the host C library's, for the directives they take; and every format string of the
// firmware keeps to those directives.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>

// Each test passes the same arguments to the chip's formatter and to the host's and compares the
// returned counts and the whole output buffers. Most calls go through expect_same_all_sizes, which
// repeats one comparison over several buffer sizes so that truncation is covered too. Directives
// the chip leaves alone cannot be compared with the host, so their test spells out the expected
// text. The last test formats nothing: it scans the firmware's sources, tying the directives in
// use to the set the chip's formatter takes.
extern "C" int target_snprintf(char* buf, size_t size, const char* fmt, ...);
extern "C" int target_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap);

namespace {

// Both formatters on the same arguments, into buffers of `size` bytes: the same text, the same
// count, nothing written past the buffer.
template <typename... Args>
void expect_same(size_t size, const char* fmt, Args... args) {
    // The largest size passed in is 79, so at least one byte of each buffer lies beyond what the
    // formatter may use. A larger size than 80 would break that.
    char ours[80];
    char ref[80];
    // Both buffers start with the same filler, so the comparison of all 80 bytes also shows a
    // stray write after the terminator or beyond `size`.
    std::memset(ours, 0x5A, sizeof ours);
    std::memset(ref, 0x5A, sizeof ref);
    const int a = target_snprintf(ours, size, fmt, args...);
    const int b = std::snprintf(ref, size, fmt, args...);
    EXPECT_EQ(a, b) << fmt << " size " << size;
    EXPECT_EQ(0, std::memcmp(ours, ref, sizeof ours))
        << fmt << " size " << size << ": \"" << std::string(ours, size ? size - 1 : 0) << "\" vs \""
        << ref << '"';
}

template <typename... Args>
void expect_same_all_sizes(const char* fmt, Args... args) {
    // Size 0 may write nothing and only counts, and size 1 has room for the terminator alone. The
    // others cut longer texts at different points, and the returned count must still be the full
    // length.
    for (size_t size : {0, 1, 2, 5, 12, 79}) {
        expect_same(size, fmt, args...);
    }
}

TEST(TargetPrintf, IntegersAsPrintf) {
    // INT_MIN has no positive counterpart in int, so a formatter cannot simply negate it before
    // printing the digits.
    const int ints[] = {0, 1, -1, 7, 42, -42, 999, 1000, 12345, -12345, INT_MAX, INT_MIN};
    for (int v : ints) {
        // With "%04d", -42 gives "-042", the sign before the zeros. In "%-04d" the minus flag
        // overrides the zero, so 7 is padded with spaces on the right.
        for (const char* f : {"%d", "%i", "%4d", "%-4d", "%04d", "%-04d", "<%12d>", "%1d"}) {
            expect_same_all_sizes(f, v);
        }
        const unsigned u = static_cast<unsigned>(v);
        for (const char* f : {"%u", "%02u", "%x", "%X", "%02X", "%04x", "%8X", "%-8x|"}) {
            expect_same_all_sizes(f, u);
        }
        // Widening from unsigned keeps the value within 32 bits even where the host's long has 64:
        // -1 arrives here as 4294967295.
        const unsigned long ul = u;
        for (const char* f : {"%lu", "%08lX", "%lx", "%ld"}) {
            expect_same_all_sizes(f, ul);
        }
    }
    std::mt19937 rng(3);
    for (int i = 0; i < 20000; ++i) {
        // The shift by 0 to 31 bits gives numbers of every length, where unshifted ones would
        // nearly all have nine or ten digits.
        const unsigned v = rng() >> (rng() % 32);
        // Five directives in one call show that each takes exactly its own argument. The longest
        // result is 51 characters, so size 79 never cuts it.
        expect_same(79, "%u %d %02X %lu %08lX", v, static_cast<int>(v), v,
                    static_cast<unsigned long>(v), static_cast<unsigned long>(v));
    }
}

TEST(TargetPrintf, TextsCharactersAndPercent) {
    for (const char* s : {"", "a", "THC-ROOM1", "a text longer than twenty characters"}) {
        for (const char* f : {"%s", "[%s]", "%5s", "%-5s|", "%-20s|", "%20s"}) {
            expect_same_all_sizes(f, s);
        }
        expect_same_all_sizes("%-*s|", 12, s);
        expect_same_all_sizes("%*s|", 12, s);
        // A negative width taken from the arguments means left-justified: -12 pads "a" with eleven
        // spaces on the right, as "%-*s" does with 12.
        expect_same_all_sizes("%*s|", -12, s);
    }
    expect_same_all_sizes("%c%c%3c%-3c|", 'a', 'b', 'c', 'd');
    expect_same_all_sizes("100%% of %d", 5);
    expect_same_all_sizes("no directive at all");
    // The full text has 98 characters, so it is cut even at size 79, where 78 are kept and 98 is
    // returned.
    expect_same_all_sizes(
        "{\"action\":\"%s\",\"identifier\":\"%s\",\"deviceId\":\"%s\",\"messageId\":\"%s\","
        "\"state\":%d,\"value\":\"%02X%02X%02X%02X%02X%s\"}",
        "1", "e", "M", "8", 1, 0x99, 0x12, 0x31, 0x23, 0x59, "12.34");
}

// A directive the chip's formatter does not take is written as it stands.
TEST(TargetPrintf, OtherDirectivesStayAsWritten) {
    char out[64];
    EXPECT_EQ(target_snprintf(out, sizeof out, "a%qb"), 4);
    EXPECT_STREQ(out, "a%qb");
    // Directives left as written take no argument, so the 7 goes to "%d". The count is 4 + 1 + 4 +
    // 1 + 1 = 11.
    EXPECT_EQ(target_snprintf(out, sizeof out, "%lld|%.2f|%d", 7), 11);
    EXPECT_STREQ(out, "%lld|%.2f|7");
    EXPECT_EQ(target_snprintf(out, sizeof out, "end %"), 5);
    EXPECT_STREQ(out, "end %");
}

// Every directive in the firmware's string literals is one the chip's formatter takes.
TEST(TargetPrintf, FirmwareFormatsUseOnlyTakenDirectives) {
    // An escaped character is consumed as a pair, so \" inside a literal does not end it.
    const std::regex literal(R"("(?:[^"\\\n]|\\.)*")");
    const std::regex directive(R"(%[-0]*(\*|[0-9]+)?l?[diuxXcs%])");
    size_t seen = 0;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(std::string(GW_SOURCE_DIR) + "/firmware")) {
        if (entry.path().extension() != ".cpp") {
            continue;
        }
        std::ifstream in(entry.path());
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            const std::string code = line.substr(0, line.find("//"));
            for (std::sregex_iterator it(code.begin(), code.end(), literal), e; it != e; ++it) {
                const std::string text = it->str();
                for (size_t at = text.find('%'); at != std::string::npos;
                     at = text.find('%', at + 1)) {
                    std::smatch m;
                    const std::string rest = text.substr(at);
                    // match_continuous ties the match to this percent sign. Without it an untaken
                    // directive would pass whenever a valid one followed later in the literal.
                    ASSERT_TRUE(std::regex_search(rest, m, directive,
                                                  std::regex_constants::match_continuous))
                        << entry.path() << ":" << number << ": " << text;
                    // This lands on the directive's last character and the search resumes after
                    // it, so the second sign of "%%" is not read as a new directive.
                    at += m.length() - 1;
                    ++seen;
                }
            }
        }
    }
    EXPECT_GT(seen, 50u);  // the scan found the firmware's formats
}

}  // namespace
