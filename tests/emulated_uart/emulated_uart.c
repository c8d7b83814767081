/*
 * emulated_uart: an LD_PRELOAD library that gives pseudo-terminals what a
 * UART driver has, so that the code a real adapter runs can be tested on a
 * pty: modem lines and serial flags.
 *
 *   LD_PRELOAD=/path/libemulated_uart.so program ...
 *
 * For the slave side of a pty only (a character device of major 136 to 143,
 * or 3 for the old BSD ptys), it answers these requests itself:
 *
 *   TIOCMGET TIOCMSET TIOCMBIS TIOCMBIC   modem lines
 *   TIOCGSERIAL TIOCSSERIAL               struct serial_struct, flags included
 *   TIOCGICOUNT                           interrupt counters (all zero)
 *   TIOCSERGETLSR                         line status (transmitter empty)
 *
 * Every other request, and every request on any other descriptor, goes to
 * the real ioctl unchanged. State is kept per device (by st_rdev) in the
 * process: a device first seen starts as a UART does right after opening,
 * DTR and RTS raised, no input lines, serial flags as below. Other processes
 * see what happened through the log, which is the interface for assertions.
 *
 * Environment:
 *
 *   EMULATED_UART_LOG=path
 *       Appends one line per answered request, in the order the calls were
 *       made (one write(2) per line with O_APPEND, so several processes may
 *       share a file). Fields are space-separated key=value:
 *         pid=1234 dev=136:5 request=TIOCMBIS arg=DTR result=0
 *             lines=DTR|RTS flags=0x10000040 line=38400-8N1-raw
 *       arg: the lines a TIOCM* request names (TIOCMGET: none), or for
 *            TIOCSSERIAL the flags it asks for, as 0x hex.
 *       result: 0, or the errno name of a failed call (request not applied).
 *       lines: the modem lines after the call ("none" when all are off).
 *       flags: the device's serial flags after the call (ASYNC_*), 0x hex.
 *       line: the line settings in force at the time of the call: output
 *             speed in baud, data bits, parity N/E/O/M/S, stop bits 1/2,
 *             then "-raw" when the terminal is in raw mode (no canonical
 *             input, echo, signals or output processing, no input
 *             translation or software flow control) or "-cooked" otherwise,
 *             and "-crtscts" when hardware flow control is on.
 *
 *   EMULATED_UART_FAIL=REQUEST=ERRNO[,REQUEST=ERRNO...]
 *       Makes every call of REQUEST fail with ERRNO, state unchanged, e.g.
 *       "TIOCMBIS=EIO" or "TIOCSSERIAL=EPERM,TIOCGSERIAL=ENOTTY". REQUEST is
 *       one of the names above or a number (0x541F); ERRNO a name (EIO,
 *       EINVAL, EPERM, ENOTTY, EBUSY, ENODEV, ENXIO, EACCES, EAGAIN, EINTR)
 *       or a decimal number. A request named here that is not in the table
 *       above fails on ptys too, before the real ioctl.
 *
 *   EMULATED_UART_INPUT=CTS|DSR|CD|RI
 *       Input lines that TIOCMGET reports as on (any of these, separated by
 *       '|' or ','). Default: none.
 *
 *   EMULATED_UART_SERIAL_FLAGS=0x...
 *       Serial flags of a device first seen. Default 0x10000040
 *       (ASYNC_BOOT_AUTOCONF | ASYNC_SKIP_TEST, low latency off).
 *
 *   EMULATED_UART_TRANSMIT=1
 *       A transmitter that takes line time, as a UART's does: write() on
 *       the slave queues the bytes (up to 4096) and returns at once; a thread
 *       of the library passes them to the pty one at a time, each after ten
 *       bit times at the output speed in force when it was queued (8N1).
 *       TIOCOUTQ answers how many are still queued and tcdrain() waits until
 *       none is. Neither is logged. Without it, writes go straight through.
 *       Other values:
 *         cdc_acm   the same line, with TIOCOUTQ counted as cdc_acm counts
 *                   it: whole write buffers (1280 bytes each, a full-speed
 *                   device's) for every write() not yet all sent, at most 16
 *                   of them in flight (then write() says EAGAIN)
 *         stalled   a device that takes no byte: write() queues, nothing is
 *                   ever sent, TIOCOUTQ grows (and tcdrain() never returns)
 *       With any of them, close() of a descriptor of the slave waits, as the
 *       kernel does, until the queue is empty or the device's closing wait
 *       (serial_struct.closing_wait, 3000 centiseconds at first) has passed;
 *       tcflush() with TCOFLUSH or TCIOFLUSH empties the queue.
 *
 *   EMULATED_UART_BAUD_BASE=N
 *       The highest rate the UART's clock gives. A settings request (TCSETS,
 *       TCSETS2 and their W/F forms) asking for more is applied with the
 *       speed in force kept, as a 16550's driver does; reading the settings
 *       back shows the kept speed. Default: any rate is taken.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

/* <asm/termbits.h> clashes with <termios.h>; only its termios2 is needed. */
#include <asm/termbits.h>

/* Also in <asm/termios.h>, which clashes with <sys/ioctl.h>. */
#ifndef TIOCM_OUT1
#define TIOCM_OUT1 0x2000
#define TIOCM_OUT2 0x4000
#define TIOCM_LOOP 0x8000
#endif

typedef int (*ioctl_function)(int, unsigned long, ...);
typedef ssize_t (*write_function)(int, const void *, size_t);
typedef int (*tcdrain_function)(int);
typedef int (*tcflush_function)(int, int);
typedef int (*close_function)(int);

enum { max_devices = 64, max_failures = 16, modem_outputs = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP };
enum { transmit_size = 4096 };
/* cdc_acm's write buffers: ACM_NW of them, each the bulk endpoint's packet
   size (64 at full speed) times 20. */
enum { write_buffers = 16, write_buffer_size = 64 * 20 };
enum transmit_mode { transmit_none, transmit_uart, transmit_cdc_acm, transmit_stalled };

/* The emulated transmitter of one device: bytes not yet on the line. */
struct transmitter {
    unsigned char bytes[transmit_size];
    size_t head;
    size_t count;
    int fd;               /* a duplicate of the writer's, closed once all is sent */
    unsigned int baud;    /* of the bytes queued last */
    struct timespec next; /* when the next byte may go */
    /* cdc_acm: the bytes of each write() not yet all sent, oldest first */
    size_t writes[write_buffers];
    size_t writes_head;
    size_t writes_count;
};

struct device {
    dev_t rdev;
    int lines;
    struct serial_struct serial;
    struct transmitter transmit;
};

struct failure {
    unsigned long request;
    int error;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t queued = PTHREAD_COND_INITIALIZER;  /* a transmitter has bytes */
static pthread_cond_t sent = PTHREAD_COND_INITIALIZER;    /* a transmitter is empty */
static pthread_once_t setup_once = PTHREAD_ONCE_INIT;
static ioctl_function real_ioctl;
static write_function real_write;
static tcdrain_function real_tcdrain;
static tcflush_function real_tcflush;
static close_function real_close;
static enum transmit_mode transmit_emulated;
static int sender_started;
static struct device devices[max_devices];
static int device_count;
static struct failure failures[max_failures];
static int failure_count;
static int input_lines;
static int initial_flags = ASYNC_BOOT_AUTOCONF | ASYNC_SKIP_TEST;
static unsigned long baud_base;  /* 0: every rate is taken */

static const struct {
    const char *name;
    unsigned long request;
} request_names[] = {
    {"TIOCMGET", TIOCMGET},       {"TIOCMSET", TIOCMSET},       {"TIOCMBIS", TIOCMBIS},
    {"TIOCMBIC", TIOCMBIC},       {"TIOCGSERIAL", TIOCGSERIAL}, {"TIOCSSERIAL", TIOCSSERIAL},
    {"TIOCGICOUNT", TIOCGICOUNT}, {"TIOCSERGETLSR", TIOCSERGETLSR},
};

static const struct {
    const char *name;
    int error;
} error_names[] = {
    {"EIO", EIO},     {"EINVAL", EINVAL}, {"EPERM", EPERM},   {"ENOTTY", ENOTTY}, {"EBUSY", EBUSY},
    {"ENODEV", ENODEV}, {"ENXIO", ENXIO}, {"EACCES", EACCES}, {"EAGAIN", EAGAIN}, {"EINTR", EINTR},
};

static const struct {
    const char *name;
    int bit;
} line_names[] = {
    {"LE", TIOCM_LE},   {"DTR", TIOCM_DTR}, {"RTS", TIOCM_RTS},   {"ST", TIOCM_ST},     {"SR", TIOCM_SR},
    {"CTS", TIOCM_CTS}, {"CD", TIOCM_CAR},  {"RI", TIOCM_RNG},    {"DSR", TIOCM_DSR},   {"OUT1", TIOCM_OUT1},
    {"OUT2", TIOCM_OUT2}, {"LOOP", TIOCM_LOOP},
};

static const char *request_name(unsigned long request) {
    for (size_t i = 0; i < sizeof request_names / sizeof request_names[0]; ++i) {
        if (request_names[i].request == request) {
            return request_names[i].name;
        }
    }
    return NULL;
}

static const char *error_name(int error, char *buffer, size_t size) {
    for (size_t i = 0; i < sizeof error_names / sizeof error_names[0]; ++i) {
        if (error_names[i].error == error) {
            return error_names[i].name;
        }
    }
    snprintf(buffer, size, "%d", error);
    return buffer;
}

static void format_lines(int lines, char *buffer, size_t size) {
    size_t used = 0;
    buffer[0] = '\0';
    for (size_t i = 0; i < sizeof line_names / sizeof line_names[0]; ++i) {
        if (lines & line_names[i].bit) {
            used += (size_t)snprintf(buffer + used, used < size ? size - used : 0, "%s%s", used ? "|" : "",
                                     line_names[i].name);
        }
    }
    if (used == 0) {
        snprintf(buffer, size, "none");
    }
}

static int parse_lines(const char *text) {
    int lines = 0;
    while (text && *text) {
        size_t length = strcspn(text, "|,");
        for (size_t i = 0; i < sizeof line_names / sizeof line_names[0]; ++i) {
            if (strlen(line_names[i].name) == length && strncmp(text, line_names[i].name, length) == 0) {
                lines |= line_names[i].bit;
            }
        }
        text += length;
        text += *text != '\0';
    }
    return lines;
}

/* "TIOCMBIS=EIO,0x541F=22": unknown names are reported once and ignored. */
static void parse_failures(const char *text) {
    while (text && *text && failure_count < max_failures) {
        size_t length = strcspn(text, ",");
        char item[64];
        snprintf(item, sizeof item, "%.*s", (int)(length < sizeof item ? length : sizeof item - 1), text);
        text += length;
        text += *text != '\0';
        char *equals = strchr(item, '=');
        if (equals == NULL) {
            fprintf(stderr, "emulated_uart: EMULATED_UART_FAIL item '%s' has no '='\n", item);
            continue;
        }
        *equals = '\0';
        const char *error_text = equals + 1;
        struct failure failure = {0, 0};
        for (size_t i = 0; i < sizeof request_names / sizeof request_names[0]; ++i) {
            if (strcmp(item, request_names[i].name) == 0) {
                failure.request = request_names[i].request;
            }
        }
        if (failure.request == 0) {
            failure.request = strtoul(item, NULL, 0);
        }
        for (size_t i = 0; i < sizeof error_names / sizeof error_names[0]; ++i) {
            if (strcmp(error_text, error_names[i].name) == 0) {
                failure.error = error_names[i].error;
            }
        }
        if (failure.error == 0) {
            failure.error = atoi(error_text);
        }
        if (failure.request == 0 || failure.error <= 0) {
            fprintf(stderr, "emulated_uart: cannot read EMULATED_UART_FAIL item '%s=%s'\n", item, error_text);
            continue;
        }
        failures[failure_count++] = failure;
    }
}

static void setup(void) {
    /* The form POSIX gives for turning dlsym's object pointer into a function. */
    *(void **)&real_ioctl = dlsym(RTLD_NEXT, "ioctl");
    *(void **)&real_write = dlsym(RTLD_NEXT, "write");
    *(void **)&real_tcdrain = dlsym(RTLD_NEXT, "tcdrain");
    *(void **)&real_tcflush = dlsym(RTLD_NEXT, "tcflush");
    *(void **)&real_close = dlsym(RTLD_NEXT, "close");
    const char *transmit = getenv("EMULATED_UART_TRANSMIT");
    if (transmit != NULL && strcmp(transmit, "1") == 0) {
        transmit_emulated = transmit_uart;
    } else if (transmit != NULL && strcmp(transmit, "cdc_acm") == 0) {
        transmit_emulated = transmit_cdc_acm;
    } else if (transmit != NULL && strcmp(transmit, "stalled") == 0) {
        transmit_emulated = transmit_stalled;
    } else if (transmit != NULL && *transmit != '\0' && strcmp(transmit, "0") != 0) {
        fprintf(stderr, "emulated_uart: EMULATED_UART_TRANSMIT=%s is none of 1, cdc_acm, stalled\n", transmit);
    }
    parse_failures(getenv("EMULATED_UART_FAIL"));
    input_lines = parse_lines(getenv("EMULATED_UART_INPUT")) & ~modem_outputs;
    const char *flags = getenv("EMULATED_UART_SERIAL_FLAGS");
    if (flags && *flags) {
        initial_flags = (int)strtoul(flags, NULL, 0);
    }
    const char *base = getenv("EMULATED_UART_BAUD_BASE");
    if (base && *base) {
        baud_base = strtoul(base, NULL, 0);
    }
}

static int is_settings_request(unsigned long request) {
    return request == TCSETS || request == TCSETSW || request == TCSETSF || request == TCSETS2 ||
           request == TCSETSW2 || request == TCSETSF2;
}

/* A settings request on a UART whose clock stops at baud_base: applied,
   then the speed in force before it is put back if the new one is beyond. */
static int set_within_baud_base(int fd, unsigned long request, void *argument) {
    struct termios2 before;
    if (real_ioctl(fd, TCGETS2, &before) != 0) {
        return real_ioctl(fd, request, argument);
    }
    const int result = real_ioctl(fd, request, argument);
    if (result != 0) {
        return result;
    }
    struct termios2 after;
    if (real_ioctl(fd, TCGETS2, &after) == 0 && after.c_ospeed > baud_base) {
        after.c_cflag = (after.c_cflag & ~(tcflag_t)(CBAUD | CIBAUD)) | (before.c_cflag & (CBAUD | CIBAUD));
        after.c_ispeed = before.c_ispeed;
        after.c_ospeed = before.c_ospeed;
        real_ioctl(fd, TCSETS2, &after);
    }
    return 0;
}

static int injected_failure(unsigned long request) {
    for (int i = 0; i < failure_count; ++i) {
        if (failures[i].request == request) {
            return failures[i].error;
        }
    }
    return 0;
}

static int is_pty_slave(int fd, dev_t *rdev) {
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) {
        return 0;
    }
    const unsigned int device_major = major(status.st_rdev);
    if ((device_major >= 136 && device_major <= 143) || device_major == 3) {
        *rdev = status.st_rdev;
        return 1;
    }
    return 0;
}

/* Called with the lock held. */
static struct device *find_device(dev_t rdev) {
    for (int i = 0; i < device_count; ++i) {
        if (devices[i].rdev == rdev) {
            return &devices[i];
        }
    }
    if (device_count == max_devices) {
        return NULL;
    }
    struct device *device = &devices[device_count++];
    memset(device, 0, sizeof *device);
    device->rdev = rdev;
    device->lines = TIOCM_DTR | TIOCM_RTS;
    device->serial.type = PORT_16550A;
    device->serial.line = (int)minor(rdev);
    device->serial.flags = initial_flags;
    device->serial.xmit_fifo_size = 16;
    device->serial.baud_base = 115200;
    device->serial.close_delay = 50;
    device->serial.closing_wait = 3000;
    device->transmit.fd = -1;
    return device;
}

/* "38400-8N1-raw": the settings in force on `fd` now, read with the real ioctl. */
static void format_line_settings(int fd, char *buffer, size_t size) {
    struct termios2 settings;
    if (real_ioctl(fd, TCGETS2, &settings) != 0) {
        snprintf(buffer, size, "unknown");
        return;
    }
    static const char bits[] = {'5', '6', '7', '8'};
    const tcflag_t c = settings.c_cflag;
    char parity = 'N';
    if (c & PARENB) {
        parity = (c & CMSPAR) ? ((c & PARODD) ? 'M' : 'S') : ((c & PARODD) ? 'O' : 'E');
    }
    const int raw = !(settings.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) && !(settings.c_oflag & OPOST) &&
                    !(settings.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK));
    snprintf(buffer, size, "%u-%c%c%c-%s%s", settings.c_ospeed, bits[(c & CSIZE) >> 4], parity,
             (c & CSTOPB) ? '2' : '1', raw ? "raw" : "cooked", (c & CRTSCTS) ? "-crtscts" : "");
}

static void write_log(int fd, dev_t rdev, unsigned long request, const char *argument, int error,
                      const struct device *device) {
    const char *path = getenv("EMULATED_UART_LOG");
    if (path == NULL || *path == '\0') {
        return;
    }
    char lines[96];
    char line_settings[64];
    char error_buffer[16];
    format_lines(device ? device->lines : 0, lines, sizeof lines);
    format_line_settings(fd, line_settings, sizeof line_settings);
    char record[384];
    const int length = snprintf(
        record, sizeof record, "pid=%ld dev=%u:%u request=%s arg=%s result=%s lines=%s flags=0x%x line=%s\n",
        (long)getpid(), major(rdev), minor(rdev), request_name(request) ? request_name(request) : "other",
        argument, error ? error_name(error, error_buffer, sizeof error_buffer) : "0", lines,
        device ? (unsigned)device->serial.flags : 0u, line_settings);
    const int log = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log >= 0) {
        if (write(log, record, (size_t)length) != length) {
            /* A short log line shows up in the test that reads it. */
        }
        real_close(log);
    }
}

/* Answers `request` for the device; returns 0 or an errno. Lock held. */
static int answer(struct device *device, unsigned long request, void *argument, char *shown, size_t size) {
    snprintf(shown, size, "none");
    switch (request) {
        case TIOCMGET:
            *(int *)argument = device->lines | input_lines;
            return 0;
        case TIOCMSET:
        case TIOCMBIS:
        case TIOCMBIC: {
            const int asked = *(const int *)argument & modem_outputs;
            format_lines(*(const int *)argument, shown, size);
            if (request == TIOCMSET) {
                device->lines = asked;
            } else if (request == TIOCMBIS) {
                device->lines |= asked;
            } else {
                device->lines &= ~asked;
            }
            return 0;
        }
        case TIOCGSERIAL:
            memcpy(argument, &device->serial, sizeof device->serial);
            return 0;
        case TIOCSSERIAL: {
            struct serial_struct wanted;
            memcpy(&wanted, argument, sizeof wanted);
            snprintf(shown, size, "0x%x", (unsigned)wanted.flags);
            /* The hardware description stays the driver's. */
            wanted.type = device->serial.type;
            wanted.line = device->serial.line;
            wanted.port = device->serial.port;
            wanted.irq = device->serial.irq;
            device->serial = wanted;
            return 0;
        }
        case TIOCGICOUNT:
            memset(argument, 0, sizeof(struct serial_icounter_struct));
            return 0;
        case TIOCSERGETLSR:
            *(unsigned int *)argument = TIOCSER_TEMT;
            return 0;
        default:
            return -1;  /* not emulated */
    }
}

/* What TIOCOUTQ reports. Lock held. */
static int queued_count(const struct device *device) {
    if (transmit_emulated == transmit_cdc_acm) {
        return (int)(device->transmit.writes_count * write_buffer_size);
    }
    return (int)device->transmit.count;
}

/* glibc declares ioctl(int, unsigned long, ...); every request here takes
   at most one argument, a pointer or an int, read as a pointer-sized word. */
int ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);

    pthread_once(&setup_once, setup);
    if (real_ioctl == NULL) {
        errno = ENOSYS;
        return -1;
    }
    const int saved_errno = errno;
    dev_t rdev;
    if (request == TIOCOUTQ && transmit_emulated && argument != NULL && is_pty_slave(fd, &rdev)) {
        pthread_mutex_lock(&lock);
        struct device *device = find_device(rdev);
        *(int *)argument = device ? queued_count(device) : 0;
        pthread_mutex_unlock(&lock);
        errno = saved_errno;
        return 0;
    }
    if (baud_base != 0 && is_settings_request(request) && is_pty_slave(fd, &rdev)) {
        errno = saved_errno;
        return set_within_baud_base(fd, request, argument);
    }
    const int emulated = request_name(request) != NULL;
    const int injected = injected_failure(request);
    if ((!emulated && !injected) || !is_pty_slave(fd, &rdev)) {
        errno = saved_errno;
        return real_ioctl(fd, request, argument);
    }

    char shown[96] = "none";
    int error = injected;
    pthread_mutex_lock(&lock);
    struct device *device = find_device(rdev);
    if (error == 0 && (device == NULL || argument == NULL)) {
        error = device == NULL ? ENOMEM : EFAULT;
    }
    if (error == 0) {
        error = answer(device, request, argument, shown, sizeof shown);
    } else if (argument != NULL && (request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC)) {
        format_lines(*(const int *)argument, shown, sizeof shown);
    } else if (argument != NULL && request == TIOCSSERIAL) {
        snprintf(shown, sizeof shown, "0x%x", (unsigned)((const struct serial_struct *)argument)->flags);
    }
    write_log(fd, rdev, request, shown, error, device);
    pthread_mutex_unlock(&lock);

    if (error != 0) {
        errno = error;
        return -1;
    }
    errno = saved_errno;
    return 0;
}

/* ---- the emulated transmitter (EMULATED_UART_TRANSMIT=1) ---- */

static void add_nanoseconds(struct timespec *time, long long nanoseconds) {
    nanoseconds += time->tv_nsec;
    time->tv_sec += (time_t)(nanoseconds / 1000000000);
    time->tv_nsec = (long)(nanoseconds % 1000000000);
}

/* Drops what is queued, sent or not, and wakes tcdrain() and close(). Lock held. */
static void empty_transmitter(struct transmitter *transmit) {
    transmit->count = 0;
    transmit->writes_count = 0;
    if (transmit->fd >= 0) {
        real_close(transmit->fd);
        transmit->fd = -1;
    }
    pthread_cond_broadcast(&sent);
}

/* Passes queued bytes to their pty, one per frame time, oldest first. */
static void *send_queued(void *unused) {
    (void)unused;
    pthread_mutex_lock(&lock);
    for (;;) {
        struct device *device = NULL;
        for (int i = 0; i < device_count && device == NULL && transmit_emulated != transmit_stalled; ++i) {
            if (devices[i].transmit.count > 0) {
                device = &devices[i];
            }
        }
        if (device == NULL) {
            pthread_cond_wait(&queued, &lock);
            continue;
        }
        struct transmitter *transmit = &device->transmit;
        const struct timespec due = transmit->next;
        pthread_mutex_unlock(&lock);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL) == EINTR) {
        }
        pthread_mutex_lock(&lock);
        if (transmit->count == 0) {
            continue;  /* flushed meanwhile */
        }
        const unsigned char byte = transmit->bytes[transmit->head];
        if (real_write(transmit->fd, &byte, 1) != 1) {
            /* The other end is gone: the byte is lost, as on a line. */
        }
        transmit->head = (transmit->head + 1) % transmit_size;
        transmit->count -= 1;
        if (transmit->writes_count > 0 && --transmit->writes[transmit->writes_head] == 0) {
            transmit->writes_head = (transmit->writes_head + 1) % write_buffers;
            transmit->writes_count -= 1;
        }
        add_nanoseconds(&transmit->next, 10LL * 1000000000LL / (transmit->baud ? transmit->baud : 1));
        if (transmit->count == 0) {
            empty_transmitter(transmit);
        }
    }
    return NULL;
}

/* Called with the lock held. Returns how many bytes were queued. */
static size_t queue_bytes(struct device *device, int fd, const unsigned char *bytes, size_t size) {
    struct transmitter *transmit = &device->transmit;
    struct termios2 settings;
    if (real_ioctl(fd, TCGETS2, &settings) == 0) {
        transmit->baud = settings.c_ospeed;
    }
    if (transmit->count == 0) {
        clock_gettime(CLOCK_MONOTONIC, &transmit->next);
        add_nanoseconds(&transmit->next, 10LL * 1000000000LL / (transmit->baud ? transmit->baud : 1));
    }
    if (transmit->fd < 0) {
        transmit->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    if (transmit_emulated == transmit_cdc_acm && transmit->writes_count == write_buffers) {
        return 0;  /* every write buffer is busy */
    }
    size_t taken = 0;
    for (; taken < size && transmit->count < transmit_size; ++taken) {
        transmit->bytes[(transmit->head + transmit->count) % transmit_size] = bytes[taken];
        transmit->count += 1;
    }
    if (taken > 0 && transmit_emulated == transmit_cdc_acm) {
        transmit->writes[(transmit->writes_head + transmit->writes_count) % write_buffers] = taken;
        transmit->writes_count += 1;
    }
    if (!sender_started) {
        pthread_t sender;
        sender_started = pthread_create(&sender, NULL, send_queued, NULL) == 0;
        if (sender_started) {
            pthread_detach(sender);
        }
    }
    pthread_cond_signal(&queued);
    return taken;
}

ssize_t write(int fd, const void *bytes, size_t size) {
    pthread_once(&setup_once, setup);
    dev_t rdev;
    if (!transmit_emulated || size == 0 || !is_pty_slave(fd, &rdev)) {
        return real_write(fd, bytes, size);
    }
    pthread_mutex_lock(&lock);
    struct device *device = find_device(rdev);
    const size_t taken = device ? queue_bytes(device, fd, bytes, size) : 0;
    pthread_mutex_unlock(&lock);
    if (device == NULL) {
        return real_write(fd, bytes, size);
    }
    if (taken == 0) {
        errno = EAGAIN;
        return -1;
    }
    return (ssize_t)taken;
}

int tcdrain(int fd) {
    pthread_once(&setup_once, setup);
    dev_t rdev;
    if (transmit_emulated && is_pty_slave(fd, &rdev)) {
        pthread_mutex_lock(&lock);
        struct device *device = find_device(rdev);
        while (device != NULL && device->transmit.count > 0) {
            pthread_cond_wait(&sent, &lock);
        }
        pthread_mutex_unlock(&lock);
    }
    return real_tcdrain(fd);
}

/* Output flushed: the queue goes, as the driver's buffer does. */
int tcflush(int fd, int queue) {
    pthread_once(&setup_once, setup);
    dev_t rdev;
    if (transmit_emulated && (queue == TCOFLUSH || queue == TCIOFLUSH) && is_pty_slave(fd, &rdev)) {
        pthread_mutex_lock(&lock);
        struct device *device = find_device(rdev);
        if (device != NULL && device->transmit.count > 0) {
            empty_transmitter(&device->transmit);
        }
        pthread_mutex_unlock(&lock);
    }
    return real_tcflush(fd, queue);
}

/* The closing wait of a serial driver: up to closing_wait centiseconds for
   the queue to empty (ASYNC_CLOSING_WAIT_NONE: not at all). */
int close(int fd) {
    pthread_once(&setup_once, setup);
    dev_t rdev;
    if (transmit_emulated && is_pty_slave(fd, &rdev)) {
        pthread_mutex_lock(&lock);
        struct device *device = find_device(rdev);
        if (device != NULL && device->transmit.count > 0 &&
            device->serial.closing_wait != ASYNC_CLOSING_WAIT_NONE) {
            struct timespec until;
            clock_gettime(CLOCK_REALTIME, &until);
            add_nanoseconds(&until, (long long)device->serial.closing_wait * 10000000LL);
            while (device->transmit.count > 0 && pthread_cond_timedwait(&sent, &lock, &until) == 0) {
            }
        }
        pthread_mutex_unlock(&lock);
    }
    return real_close(fd);
}
