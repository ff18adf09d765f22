// A strict validator of JSON texts (RFC 8259) and of their UTF-8: what a cloud client that
// rejects anything doubtful would accept. cJSON alone is not enough for tests: it takes raw
// control characters inside strings, invalid UTF-8, lone surrogate escapes and trailing bytes.
//
// Header-only, so that the fuzz targets can use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace strict_json {

// Why `text` is not valid, or "" when it is one JSON value, strictly formed, in valid UTF-8.
inline std::string problem(const std::string& text);

// Parses the whole text again at each call, so a caller that also wants the reason should call
// problem() once and keep its result.
inline bool valid(const std::string& text) {
    return problem(text).empty();
}

namespace detail {

// Recursive descent with one shared cursor, i_: a method that matches leaves it just after what it
// matched, and one that fails records a reason and returns false. An object serves for one run,
// since neither i_ nor why_ is ever reset.
class Parser {
  public:
    explicit Parser(const std::string& t) : s_(t) {}

    std::string run() {
        // The encoding of the whole text is settled first, so the grammar below can go byte by
        // byte. A bad byte late in the text is therefore reported ahead of an earlier grammar
        // fault.
        if (!utf8_valid()) {
            return why_;
        }
        ws();
        if (!value(0)) {
            return why_.empty() ? fail("bad value") : why_;
        }
        ws();
        // value() stops at the end of what it recognised, so leftovers show here: "01" parses as
        // the number 0 and leaves the 1.
        if (i_ != s_.size()) {
            return fail("bytes after the value");
        }
        return {};
    }

  private:
    std::string fail(const char* what) {
        // The first reason wins. Callers report again on the way out: a raw control character
        // inside a member name keeps its own message although object() then adds "member name
        // expected".
        if (why_.empty()) {
            why_ = std::string(what) + " at byte " + std::to_string(i_);
        }
        return why_;
    }
    bool bad(const char* what) {
        fail(what);
        return false;
    }
    // Returns 0 at the end of the text, but a NUL byte in the text gives 0 too. Where the two must
    // be told apart, as in string(), i_ is compared with the size first.
    unsigned char peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0; }
    bool eat(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    void ws() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
            ++i_;
        }
    }

    // Every byte sequence a valid UTF-8 character: no overlong forms, no surrogates, nothing
    // past U+10FFFF.
    bool utf8_valid() {
        size_t i = 0;
        while (i < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[i]);
            size_t n = 0;
            // Range of the second byte, narrowed below for four lead bytes. E0 and F0 raise the
            // lower bound to shut out overlong forms; ED lowers the upper one to shut out
            // surrogates, F4 to stop at U+10FFFF. C0 and C1 could begin nothing but overlong
            // forms, so they have no branch.
            unsigned char lo = 0x80, hi = 0xBF;
            if (c < 0x80) {
                n = 1;
            } else if (c >= 0xC2 && c <= 0xDF) {
                n = 2;
            } else if (c >= 0xE0 && c <= 0xEF) {
                n = 3;
                lo = c == 0xE0 ? 0xA0 : 0x80;
                hi = c == 0xED ? 0x9F : 0xBF;
            } else if (c >= 0xF0 && c <= 0xF4) {
                n = 4;
                lo = c == 0xF0 ? 0x90 : 0x80;
                hi = c == 0xF4 ? 0x8F : 0xBF;
            } else {
                // The scan runs on its own index and moves i_ just to name the start of the faulty
                // character. On success i_ is still 0, where the grammar has to begin.
                i_ = i;
                return bad("invalid UTF-8 lead byte");
            }
            if (i + n > s_.size()) {
                i_ = i;
                return bad("UTF-8 character cut off");
            }
            for (size_t k = 1; k < n; ++k) {
                unsigned char b = static_cast<unsigned char>(s_[i + k]);
                // The narrowed range holds for the second byte alone. ED A0 80 fails at k = 1,
                // since A0 is above 9F.
                unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
                if (b < l || b > h) {
                    i_ = i;
                    return bad("invalid UTF-8 continuation");
                }
            }
            i += n;
        }
        return true;
    }

    bool value(int depth) {
        // Bounds the recursion, and with it the stack. The outermost value has depth 0, so 65
        // nested arrays pass and the 66th is refused.
        if (depth > 64) {
            return bad("nesting too deep");
        }
        unsigned char c = peek();
        if (c == '{') {
            return object(depth);
        }
        if (c == '[') {
            return array(depth);
        }
        if (c == '"') {
            return string();
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            return number();
        }
        // An empty text also ends up here: peek() gives 0, no word matches, and the reason is "bad
        // value at byte 0".
        return literal("true") || literal("false") || literal("null") || bad("bad value");
    }

    bool literal(const char* word) {
        size_t n = std::char_traits<char>::length(word);
        // compare() takes at most what is left of the text, so a text cut off in the middle of a
        // word is simply unequal. What follows the word is left to the caller.
        if (s_.compare(i_, n, word) == 0) {
            i_ += n;
            return true;
        }
        return false;
    }

    bool object(int depth) {
        eat('{');
        ws();
        if (eat('}')) {
            return true;
        }
        for (;;) {
            ws();
            // The quote is checked first because string() does not itself insist on an opening
            // one. After a comma the loop comes back here, which is how {"a":1,} is refused.
            // Repeated names are accepted.
            if (peek() != '"' || !string()) {
                return bad("member name expected");
            }
            ws();
            if (!eat(':')) {
                return bad("colon expected");
            }
            ws();
            if (!value(depth + 1)) {
                return false;
            }
            ws();
            if (eat('}')) {
                return true;
            }
            if (!eat(',')) {
                return bad("comma or closing brace expected");
            }
        }
    }

    bool array(int depth) {
        eat('[');
        ws();
        if (eat(']')) {
            return true;
        }
        for (;;) {
            ws();
            // A closing bracket straight after a comma reaches value() and fails there, so [1,] is
            // refused while [] has already returned above.
            if (!value(depth + 1)) {
                return false;
            }
            ws();
            if (eat(']')) {
                return true;
            }
            if (!eat(',')) {
                return bad("comma or closing bracket expected");
            }
        }
    }

    // Takes exactly four digits, highest first: 00e9 gives 0, 0, 14, then 14 * 16 + 9 = 233. After
    // a failure *v holds a partial number that must not be used.
    bool hex4(unsigned* v) {
        *v = 0;
        for (int k = 0; k < 4; ++k) {
            unsigned char c = peek();
            unsigned d;
            if (c >= '0' && c <= '9') {
                d = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                d = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                d = c - 'A' + 10;
            } else {
                return bad("bad \\u escape");
            }
            *v = *v * 16 + d;
            ++i_;
        }
        return true;
    }

    bool string() {
        eat('"');
        for (;;) {
            if (i_ >= s_.size()) {
                return bad("string not closed");
            }
            unsigned char c = peek();
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) {
                return bad("raw control character in a string");
            }
            // Bytes from 0x80 up pass here one at a time; utf8_valid() has already checked them as
            // whole characters.
            if (c != '\\') {
                ++i_;
                continue;
            }
            ++i_;
            unsigned char e = peek();
            // Steps past the escape letter before judging it. If the text ends at the backslash,
            // peek() gives 0 and i_ goes one beyond the size, but 0 is no escape letter, so the
            // method fails before anything is read there.
            ++i_;
            if (e == 'u') {
                unsigned v = 0;
                if (!hex4(&v)) {
                    return false;
                }
                if (v >= 0xDC00 && v <= 0xDFFF) {
                    return bad("lone low surrogate escape");
                }
                if (v >= 0xD800 && v <= 0xDBFF) {
                    unsigned low = 0;
                    if (!eat('\\') || !eat('u') || !hex4(&low) || low < 0xDC00 || low > 0xDFFF) {
                        return bad("high surrogate escape without its low half");
                    }
                }
            } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                       e != 'r' && e != 't') {
                return bad("bad escape");
            }
        }
    }

    bool digits() {
        size_t start = i_;
        while (peek() >= '0' && peek() <= '9') {
            ++i_;
        }
        return i_ > start;
    }

    bool number() {
        eat('-');
        // After a 0 no more integer digits are taken, so in {"a":01} the 1 is met by object(),
        // which wants a comma or a brace.
        if (eat('0')) {
            // no leading zeros
        } else if (!digits()) {
            return bad("digit expected");
        }
        if (eat('.') && !digits()) {
            return bad("fraction digit expected");
        }
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            // Takes one sign at most: after a plus the minus is not tried, so 1e+-5 fails for want
            // of a digit.
            if (!eat('+')) {
                eat('-');
            }
            if (!digits()) {
                return bad("exponent digit expected");
            }
        }
        return true;
    }

    // A reference, not a copy: the text must outlive the parser.
    const std::string& s_;
    size_t i_ = 0;
    std::string why_;
};

}  // namespace detail

inline std::string problem(const std::string& text) {
    return detail::Parser(text).run();
}

}  // namespace strict_json
