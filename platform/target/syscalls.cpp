// The C library's system calls on the chip: the heap and the console for newlib-nano.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>

extern "C" {

extern uint8_t _heap_start, _heap_end;

// malloc's memory: the linker's 64 KiB .heap section and nothing beyond it, so that a request
// that does not fit fails instead of running into the stack.
void* _sbrk(ptrdiff_t increment) {
    static uint8_t* brk = &_heap_start;
    const ptrdiff_t room = &_heap_end - brk;
    const ptrdiff_t used = brk - &_heap_start;
    if (increment > room || -increment > used) {
        errno = ENOMEM;
        return reinterpret_cast<void*>(-1);
    }
    uint8_t* const previous = brk;
    brk += increment;
    return previous;
}

// Formatted output goes byte by byte through the firmware's fputc (the maintenance port).
int _write(int file, const char* data, int length) {
    (void)file;
    for (int i = 0; i < length; ++i) {
        fputc(static_cast<unsigned char>(data[i]), stdout);
    }
    return length;
}

int _read(int file, char* data, int length) {
    (void)file;
    (void)data;
    (void)length;
    return 0;
}

int _close(int file) {
    (void)file;
    return -1;
}

int _lseek(int file, int offset, int whence) {
    (void)file;
    (void)offset;
    (void)whence;
    return 0;
}

int _fstat(int file, struct stat* st) {
    (void)file;
    st->st_mode = S_IFCHR;
    return 0;
}

int _isatty(int file) {
    (void)file;
    return 1;
}

int _getpid(void) {
    return 1;
}

int _kill(int pid, int sig) {
    (void)pid;
    (void)sig;
    errno = EINVAL;
    return -1;
}

[[noreturn]] void _exit(int status) {
    (void)status;
    for (;;) {
    }
}

// A pure virtual call is a bug: stop.
void __cxa_pure_virtual(void) {
    for (;;) {
    }
}

}  // extern "C"
