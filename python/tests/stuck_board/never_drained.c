/* A terminal whose output never drains, as a USB serial device's does when
 * its far end stops reading: tcdrain() waits for ever (until a signal, which
 * it then reports), and TIOCOUTQ always finds a byte still queued. Loaded
 * with LD_PRELOAD; every other descriptor and request goes to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

int tcdrain(int fd) {
    if (isatty(fd)) {
        pause();
        errno = EINTR;
        return -1;
    }
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "tcdrain");
    return real(fd);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    if (request == TIOCOUTQ && isatty(fd)) {
        *(int *)argument = 1;
        return 0;
    }
    static int (*real)(int, unsigned long, ...);
    if (!real) real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    return real(fd, request, argument);
}
