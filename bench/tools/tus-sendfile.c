// Resumable-upload client for the bench that costs next to nothing itself: creates an upload at
// /lanfile/uploads, then sends the file in chunks, one PATCH at a time on one kept-alive
// connection, each body straight from the file with sendfile(2), so that no byte of it passes
// through this process. C11 and libc only, Linux only.
//
// Usage: tus-sendfile <base url> <file> <name> <chunk MiB>
// The base url is http://<host>:<port> (no path). Prints one line of JSON, the same fields as
// node/tus-upload.js: seconds (creation to the last answer), bytes (the file's size), sent (bytes
// of PATCH bodies written), patches, cutAt and resumedAt (always null: this client never cuts),
// cpu (this process's user + system seconds). Any unexpected answer ends it with a message on
// stderr and exit status 1; a bad command line with status 2.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { io_limit_seconds = 120, head_limit = 16384 };

static const char* program = "tus-sendfile";

static void die(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    fprintf(stderr, "%s: ", program);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    exit(1);
}

static double now_seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void base64(const char* in, char* out)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t n = strlen(in);
    const unsigned char* s = (const unsigned char*)in;
    for (size_t i = 0; i < n; i += 3) {
        unsigned v = (unsigned)s[i] << 16;
        if (i + 1 < n)
            v |= (unsigned)s[i + 1] << 8;
        if (i + 2 < n)
            v |= s[i + 2];
        *out++ = digits[(v >> 18) & 63];
        *out++ = digits[(v >> 12) & 63];
        *out++ = i + 1 < n ? digits[(v >> 6) & 63] : '=';
        *out++ = i + 2 < n ? digits[v & 63] : '=';
    }
    *out = '\0';
}

// One connection and the bytes read past the last answer (none, as every answer is read whole).
struct link {
    int fd;
    char host[256];
    char port[16];
    char head[head_limit + 1];
    size_t held;
};

static void link_open(struct link* l)
{
    struct addrinfo hints = {.ai_family = AF_UNSPEC, .ai_socktype = SOCK_STREAM};
    struct addrinfo* found = NULL;
    const int rc = getaddrinfo(l->host, l->port, &hints, &found);
    if (rc != 0)
        die("cannot resolve %s:%s: %s", l->host, l->port, gai_strerror(rc));
    l->fd = -1;
    for (struct addrinfo* a = found; a && l->fd < 0; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        // Bounded: a server that stops reading or answering ends the run instead of hanging it.
        const struct timeval limit = {.tv_sec = io_limit_seconds};
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0)
            l->fd = fd;
        else
            close(fd);
    }
    freeaddrinfo(found);
    if (l->fd < 0)
        die("cannot connect to %s:%s: %s", l->host, l->port, strerror(errno));
    l->held = 0;
}

static void link_close(struct link* l)
{
    if (l->fd >= 0)
        close(l->fd);
    l->fd = -1;
}

static void send_all(struct link* l, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = send(l->fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            die("sending a request head: %s", n < 0 ? strerror(errno) : "nothing written");
        data += n;
        size -= (size_t)n;
    }
}

// send_file — false when the socket refused the rest of the body (errno tells why).
static bool send_file(struct link* l, int file, off_t offset, size_t size)
{
    while (size > 0) {
        const ssize_t n = sendfile(l->fd, file, &offset, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            die("sendfile at %jd: the file ended early", (intmax_t)offset);
        size -= (size_t)n;
    }
    return true;
}

struct answer {
    int status;
    long long offset; // Upload-Offset, -1 when absent
    char location[512];
    bool closes;
};

// header_value HEAD NAME — the value of the first header NAME in HEAD (NUL-terminated lines
// ending in \r\n), trimmed, or NULL; copied into OUT of OUT_SIZE bytes.
static const char* header_value(const char* head, const char* name, char* out, size_t out_size)
{
    const size_t name_size = strlen(name);
    for (const char* line = strstr(head, "\r\n"); line && line[2] != '\0'; line = strstr(line + 2, "\r\n")) {
        const char* start = line + 2;
        if (strncasecmp(start, name, name_size) != 0 || start[name_size] != ':')
            continue;
        const char* value = start + name_size + 1;
        while (*value == ' ' || *value == '\t')
            value++;
        const char* end = strstr(value, "\r\n");
        size_t size = end ? (size_t)(end - value) : strlen(value);
        while (size > 0 && (value[size - 1] == ' ' || value[size - 1] == '\t'))
            size--;
        if (size >= out_size)
            die("header %s is too long", name);
        memcpy(out, value, size);
        out[size] = '\0';
        return out;
    }
    return NULL;
}

static long long number_or(const char* text, long long otherwise)
{
    if (!text || *text == '\0')
        return otherwise;
    char* end = NULL;
    errno = 0;
    const long long v = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < 0)
        return otherwise;
    return v;
}

// read_answer — reads one answer's head and discards its body (Content-Length only).
static struct answer read_answer(struct link* l, const char* what)
{
    char* end = NULL;
    for (;;) {
        l->head[l->held] = '\0';
        end = strstr(l->head, "\r\n\r\n");
        if (end)
            break;
        if (l->held == head_limit)
            die("%s: the answer's head is over %d bytes", what, head_limit);
        const ssize_t n = recv(l->fd, l->head + l->held, head_limit - l->held, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            die("%s: no answer: %s", what, errno == EAGAIN ? "timed out" : strerror(errno));
        if (n == 0)
            die("%s: the server closed the connection without an answer", what);
        l->held += (size_t)n;
    }
    end[2] = '\0'; // the head keeps its last line's \r\n
    const size_t head_size = (size_t)(end - l->head) + 4;

    struct answer a = {.offset = -1};
    if (sscanf(l->head, "HTTP/1.%*1[01] %3d", &a.status) != 1)
        die("%s: not an HTTP answer: %.80s", what, l->head);
    char value[512];
    a.offset = number_or(header_value(l->head, "Upload-Offset", value, sizeof value), -1);
    if (header_value(l->head, "Location", value, sizeof value))
        memcpy(a.location, value, strlen(value) + 1);
    const char* connection = header_value(l->head, "Connection", value, sizeof value);
    a.closes = connection && strcasecmp(connection, "close") == 0;
    if (header_value(l->head, "Transfer-Encoding", value, sizeof value))
        die("%s: answered %d with Transfer-Encoding %s, which this client does not read", what, a.status,
            value);
    long long body = number_or(header_value(l->head, "Content-Length", value, sizeof value), 0);

    // Drop the head, then the body, from what is held and what is still to come.
    size_t rest = l->held - head_size;
    memmove(l->head, l->head + head_size, rest);
    l->held = rest;
    const size_t from_held = (size_t)body < l->held ? (size_t)body : l->held;
    memmove(l->head, l->head + from_held, l->held - from_held);
    l->held -= from_held;
    body -= (long long)from_held;
    while (body > 0) {
        char sink[4096];
        const ssize_t n = recv(l->fd, sink, body < (long long)sizeof sink ? (size_t)body : sizeof sink, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            die("%s: the answer's body ended early", what);
        body -= n;
    }
    return a;
}

static void parse_base(const char* base, struct link* l)
{
    const char* prefix = "http://";
    if (strncmp(base, prefix, strlen(prefix)) != 0)
        die("the base url must start with http://: %s", base);
    const char* host = base + strlen(prefix);
    const char* colon = strrchr(host, ':');
    if (!colon || colon == host || (size_t)(colon - host) >= sizeof l->host)
        die("the base url needs a host and a port: %s", base);
    const char* port = colon + 1;
    const size_t port_size = strcspn(port, "/");
    if (port_size == 0 || port_size >= sizeof l->port || strspn(port, "0123456789") != port_size
        || (port[port_size] != '\0' && strcmp(port + port_size, "/") != 0))
        die("the base url must be http://<host>:<port>: %s", base);
    memcpy(l->host, host, (size_t)(colon - host));
    l->host[colon - host] = '\0';
    memcpy(l->port, port, port_size);
    l->port[port_size] = '\0';
}

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s <base url> <file> <name> <chunk MiB>\n", program);
        return 2;
    }
    const double chunk_mib = strtod(argv[4], NULL);
    if (!(chunk_mib > 0 && chunk_mib <= 1024)) {
        fprintf(stderr, "%s: the chunk size must be above 0 and at most 1024 MiB: %s\n", program, argv[4]);
        return 2;
    }
    const size_t chunk = (size_t)(chunk_mib * 1048576);
    const char* name = argv[3];
    if (strlen(name) > 1024)
        die("the name is too long");

    // sendfile(2) takes no MSG_NOSIGNAL: a peer that closes must give EPIPE, not end the process.
    signal(SIGPIPE, SIG_IGN);
    static struct link l;
    parse_base(argv[1], &l);
    const int file = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (file < 0)
        die("cannot open %s: %s", argv[2], strerror(errno));
    struct stat info;
    if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode))
        die("%s is not a regular file", argv[2]);
    const long long size = (long long)info.st_size;

    char encoded[1400];
    base64(name, encoded);
    char request[2048];
    const double t0 = now_seconds();
    link_open(&l);

    // The same head as node/tus-upload.js: the file at the top of the share.
    int n = snprintf(request, sizeof request,
        "POST /lanfile/uploads HTTP/1.1\r\nHost: %s:%s\r\nTus-Resumable: 1.0.0\r\n"
        "Upload-Length: %lld\r\nUpload-Metadata: filename %s,path\r\nContent-Length: 0\r\n\r\n",
        l.host, l.port, size, encoded);
    if (n < 0 || (size_t)n >= sizeof request)
        die("the creation request does not fit");
    send_all(&l, request, (size_t)n);
    const struct answer created = read_answer(&l, "creation");
    if (created.status != 201 || created.location[0] == '\0')
        die("creation answered %d%s", created.status, created.location[0] ? "" : " without a Location");
    if (created.closes)
        link_close(&l);
    // Location is a path on the same server (or, should it be, an absolute url on it).
    const char* path = created.location;
    if (strncmp(path, "http://", 7) == 0) {
        path = strchr(path + 7, '/');
        if (!path)
            die("Location has no path: %s", created.location);
    }

    long long offset = 0, sent = 0, patches = 0;
    while (offset < size) {
        const size_t length = size - offset < (long long)chunk ? (size_t)(size - offset) : chunk;
        if (l.fd < 0)
            link_open(&l);
        n = snprintf(request, sizeof request,
            "PATCH %s HTTP/1.1\r\nHost: %s:%s\r\nTus-Resumable: 1.0.0\r\n"
            "Content-Type: application/offset+octet-stream\r\nUpload-Offset: %lld\r\n"
            "Content-Length: %zu\r\n\r\n",
            path, l.host, l.port, offset, length);
        if (n < 0 || (size_t)n >= sizeof request)
            die("the PATCH request does not fit");
        send_all(&l, request, (size_t)n);
        if (!send_file(&l, file, (off_t)offset, length)) {
            // A server that refuses a chunk may answer before it closes: that answer says why.
            const int error = errno;
            const struct answer early = read_answer(&l, "PATCH");
            die("PATCH at %lld: sending the body failed (%s); the server answered %d", offset,
                strerror(error), early.status);
        }
        sent += (long long)length;
        patches++;
        const struct answer a = read_answer(&l, "PATCH");
        if (a.status != 204 || a.offset != offset + (long long)length)
            die("PATCH at %lld answered %d with offset %lld, not 204 with %lld", offset, a.status, a.offset,
                offset + (long long)length);
        offset = a.offset;
        if (a.closes)
            link_close(&l);
    }
    const double seconds = now_seconds() - t0;
    link_close(&l);
    close(file);

    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6
        + (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
    printf("{\"seconds\":%.6f,\"bytes\":%lld,\"sent\":%lld,\"patches\":%lld,\"cutAt\":null,"
           "\"resumedAt\":null,\"cpu\":%.6f}\n",
        seconds, size, sent, patches, cpu);
    return 0;
}
