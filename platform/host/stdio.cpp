// Formatted output of the host image. The image's link step points the firmware's printf, puts
// and putchar here, and these send every character through the firmware's own fputc (which
// writes the maintenance port), as the chip's C library does.
#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {

// The firmware's fputc after the rename; this default only serves images without one.
__attribute__((weak)) int gw_fw_fputc(int ch, FILE*) { return ch; }

int gw_fw_vprintf(const char* fmt, va_list ap) {
    char buf[1024];
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    int len = n < 0 ? 0 : (n < static_cast<int>(sizeof buf) ? n : static_cast<int>(sizeof buf) - 1);
    for (int i = 0; i < len; ++i) {
        gw_fw_fputc(static_cast<unsigned char>(buf[i]), stdout);
    }
    return n;
}

int gw_fw_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = gw_fw_vprintf(fmt, ap);
    va_end(ap);
    return n;
}

int gw_fw_putchar(int ch) { return gw_fw_fputc(ch, stdout); }

int gw_fw_puts(const char* s) {
    size_t n = std::strlen(s);
    for (size_t i = 0; i < n; ++i) {
        gw_fw_fputc(static_cast<unsigned char>(s[i]), stdout);
    }
    gw_fw_fputc('\n', stdout);
    return 1;
}

}  // extern "C"
