// Formatted output of the host image. The image's link step points the firmware's printf, puts
// and putchar here, and these send every character through the firmware's own fputc (which
// writes the maintenance port), as the chip's C library does.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

// The firmware's fputc after the rename; this default only serves images without one.
__attribute__((weak)) int gw_fw_fputc(int ch, FILE*) {
    return ch;
}

int gw_fw_vprintf(const char* fmt, va_list ap) {
    char small[1024];
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    const char* text = small;
    char* big = nullptr;
    if (n >= static_cast<int>(sizeof small)) {
        // Longer than the stack buffer: format again into one of the right size (host memory,
        // like the C library's own buffers on the chip; not the firmware heap).
        big = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
        if (big != nullptr) {
            vsnprintf(big, static_cast<size_t>(n) + 1, fmt, again);
            text = big;
        }
    }
    va_end(again);
    int len = n < 0 ? 0 : n;
    if (big == nullptr && len >= static_cast<int>(sizeof small)) {
        len = static_cast<int>(sizeof small) - 1;
    }
    for (int i = 0; i < len; ++i) {
        gw_fw_fputc(static_cast<unsigned char>(text[i]), stdout);
    }
    std::free(big);
    return n;
}

int gw_fw_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = gw_fw_vprintf(fmt, ap);
    va_end(ap);
    return n;
}

int gw_fw_putchar(int ch) {
    return gw_fw_fputc(ch, stdout);
}

int gw_fw_puts(const char* s) {
    size_t n = std::strlen(s);
    for (size_t i = 0; i < n; ++i) {
        gw_fw_fputc(static_cast<unsigned char>(s[i]), stdout);
    }
    gw_fw_fputc('\n', stdout);
    return 1;
}

}  // extern "C"
