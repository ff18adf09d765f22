// The C library's strstr for the chip: a plain search in place of newlib's two-way algorithm
// (1 KB of flash and 150 bytes of stack, in the modem's receive interrupt among others). Every
// needle the firmware searches for is a short constant, so a search costs at most a few times
// the length of the text.
extern "C" char* strstr(const char* text, const char* needle) {
    for (;; ++text) {
        const char* t = text;
        const char* n = needle;
        while (*n != '\0' && *t == *n) {
            ++t;
            ++n;
        }
        if (*n == '\0') {
            return const_cast<char*>(text);
        }
        if (*t == '\0') {
            return nullptr;  // the rest of the text is shorter than the needle
        }
    }
}
