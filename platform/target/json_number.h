// The number conversion cJSON uses on the chip in place of the C library's strtod.
#pragma once

extern "C" {

// strtod for decimal text: optional blanks, a sign, digits with an optional point, an optional
// exponent. `*end` (when `end` is not null) is set past the longest such prefix, or to `text`
// when there is none. The result is the correctly rounded double when the text's significant
// digits make an integer below 2^64 and either the value is an integer below 2^64 or those
// digits are a double exactly (up to 2^53, trailing zeros aside) with a power of ten up to 22
// each way: every integer and every short decimal a command can carry. Any other text comes
// within a few units in the last place.
// Overflow gives HUGE_VAL and ERANGE, as does a value too small for any but zero.
double json_strtod(const char* text, char** end);
}
