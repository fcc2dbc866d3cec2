/* A terminal whose output never drains, as a USB serial device's does when
 * its far end stops reading: once bytes were written to it they stay queued
 * until they are discarded (tcflush with TCOFLUSH or TCIOFLUSH). While they
 * are queued TIOCOUTQ reports them, tcdrain() waits for ever (until a
 * signal, which it then reports), and the last close of the terminal waits
 * 30 s, as the kernel's closing_wait does; so does the process's exit for
 * each such terminal still open. Loaded with LD_PRELOAD; every other
 * descriptor and request goes to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define CLOSING_WAIT_SECONDS 30
#define MOST_TERMINALS 64
#define MOST_DESCRIPTORS 1024

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static dev_t queued[MOST_TERMINALS];
static int queued_count;

static int terminal_of(int fd, dev_t *device) {
    struct stat status;
    if (fd < 0 || !isatty(fd) || fstat(fd, &status) != 0) return 0;
    *device = status.st_rdev;
    return 1;
}

static int find(dev_t device) {
    for (int i = 0; i < queued_count; ++i)
        if (queued[i] == device) return i;
    return -1;
}

static int has_queued(int fd) {
    dev_t device;
    if (!terminal_of(fd, &device)) return 0;
    pthread_mutex_lock(&lock);
    const int found = find(device) >= 0;
    pthread_mutex_unlock(&lock);
    return found;
}

static void set_queued(int fd, int now_queued) {
    dev_t device;
    if (!terminal_of(fd, &device)) return;
    pthread_mutex_lock(&lock);
    const int at = find(device);
    if (now_queued && at < 0 && queued_count < MOST_TERMINALS) queued[queued_count++] = device;
    if (!now_queued && at >= 0) queued[at] = queued[--queued_count];
    pthread_mutex_unlock(&lock);
}

/* Another descriptor of this process on the same terminal as `fd`. */
static int shared_terminal(int fd) {
    dev_t device, other;
    if (!terminal_of(fd, &device)) return 0;
    for (int i = 0; i < MOST_DESCRIPTORS; ++i)
        if (i != fd && terminal_of(i, &other) && other == device) return 1;
    return 0;
}

static void closing_wait(void) {
    struct timespec rest = {CLOSING_WAIT_SECONDS, 0};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

ssize_t write(int fd, const void *data, size_t size) {
    static ssize_t (*real)(int, const void *, size_t);
    if (!real) real = (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    const ssize_t written = real(fd, data, size);
    if (written > 0) {
        const int saved = errno;
        set_queued(fd, 1);
        errno = saved;
    }
    return written;
}

int tcdrain(int fd) {
    if (has_queued(fd)) {
        pause();
        errno = EINTR;
        return -1;
    }
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "tcdrain");
    return real(fd);
}

static int discards_output(int queue) { return queue == TCOFLUSH || queue == TCIOFLUSH; }

int tcflush(int fd, int queue) {
    static int (*real)(int, int);
    if (!real) real = (int (*)(int, int))dlsym(RTLD_NEXT, "tcflush");
    const int result = real(fd, queue);
    if (result == 0 && discards_output(queue)) set_queued(fd, 0);
    return result;
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    if (request == TIOCOUTQ && isatty(fd)) {
        *(int *)argument = has_queued(fd);
        return 0;
    }
    static int (*real)(int, unsigned long, ...);
    if (!real) real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    const int result = real(fd, request, argument);
    if (result == 0 && request == TCFLSH && discards_output((int)(long)argument)) set_queued(fd, 0);
    return result;
}

int close(int fd) {
    if (has_queued(fd) && !shared_terminal(fd)) closing_wait();
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "close");
    return real(fd);
}

/* Runs after the program's own exit handlers, before the kernel closes what
 * is left open. */
__attribute__((destructor)) static void wait_at_exit(void) {
    for (int fd = 0; fd < MOST_DESCRIPTORS; ++fd) {
        if (has_queued(fd)) {
            closing_wait();
            set_queued(fd, 0);
        }
    }
}
