// A client that writes and then runs another program in its own place,
// and a plain one:
//
//   exec_after_write attack <socket> <program> [line ...]
//       connects, sends the lines, forks a child that keeps the socket and
//       copies what comes back to standard output until the stream ends (or
//       10 s pass), and runs <program> with "idle" in its place: the same
//       process, now running <program>.
//   exec_after_write send <socket> [line ...]
//       connects, sends the lines and copies what comes back to standard
//       output until the stream ends (or 60 s pass: a flood of large
//       programs takes a while to check on a busy machine).
//   exec_after_write send-on-go <socket> [line ...]
//       the same once a line has come on standard input, so that many can
//       be started first and then connect at once.
//   exec_after_write timed <socket> <line>
//       waits for a line on standard input, then connects, sends the line
//       and prints the first line that comes back and "ms <n>": how long
//       that took from connecting (as agent_probe's timed mode does, from
//       a program far smaller than it).
//   exec_after_write idle
//       waits until its children have ended.
// Small and plain, so that it starts fast.

#include <errno.h>
#include <stdio.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int sendAll(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
        if (n <= 0) return -1;
        bytes += n;
        size -= (size_t)n;
    }
    return 0;
}

// Connects to the socket and sends the lines; -1 when it cannot.
static int connectAndSend(const char* path, int count, char** lines) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (fd < 0 || strlen(path) >= sizeof addr.sun_path) return -1;
    strcpy(addr.sun_path, path);
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return -1;
    for (int i = 0; i < count; ++i) {
        if (sendAll(fd, lines[i], strlen(lines[i])) != 0 || sendAll(fd, "\n", 1) != 0) return -1;
    }
    return fd;
}

// Copies what comes back to standard output until the stream ends or
// `seconds` pass.
static void copyAnswers(int fd, long seconds) {
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    char chunk[4096];
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= seconds) break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        if (write(1, chunk, (size_t)n) != n) break;
    }
}

static int timed(char** argv) {
    char c = 0;
    while (read(0, &c, 1) == 1 && c != '\n') {
    }
    struct timespec began, now;
    clock_gettime(CLOCK_MONOTONIC, &began);
    const int fd = connectAndSend(argv[2], 1, argv + 3);
    if (fd < 0) return 3;
    // The first line, or what came before the stream ended (or 120 s).
    char line[65536];
    size_t size = 0;
    while (size < sizeof line - 1) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - began.tv_sec >= 120) break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = recv(fd, line + size, 1, 0);
        if (n <= 0) break;
        size += 1;
        if (line[size - 1] == '\n') break;
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long ms = (now.tv_sec - began.tv_sec) * 1000 + (now.tv_nsec - began.tv_nsec) / 1000000;
    if (write(1, line, size) != (ssize_t)size) return 4;
    char took[32];
    const int length = snprintf(took, sizeof took, "ms %ld\n", ms);
    if (length <= 0 || write(1, took, (size_t)length) != length) return 4;
    return 0;
}

static int attack(int argc, char** argv) {
    if (argc < 4) return 2;
    const int fd = connectAndSend(argv[2], argc - 4, argv + 4);
    if (fd < 0) return 3;
    const pid_t child = fork();
    if (child < 0) return 5;
    if (child == 0) {
        copyAnswers(fd, 10);
        _exit(0);
    }
    char idle[] = "idle";
    char* args[] = {argv[3], idle, NULL};
    execv(argv[3], args);
    return 121;
}

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "attack") == 0) return attack(argc, argv);
    if (argc >= 4 && strcmp(argv[1], "timed") == 0) return timed(argv);
    if (argc >= 3 && strcmp(argv[1], "send-on-go") == 0) {
        char c = 0;
        while (read(0, &c, 1) == 1 && c != '\n') {
        }
        argv[1] = (char*)"send";
    }
    if (argc >= 3 && strcmp(argv[1], "send") == 0) {
        const int fd = connectAndSend(argv[2], argc - 3, argv + 3);
        if (fd < 0) return 3;
        copyAnswers(fd, 60);
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "idle") == 0) {
        while (wait(NULL) > 0 || errno == EINTR) {
        }
        return 0;
    }
    return 2;
}
