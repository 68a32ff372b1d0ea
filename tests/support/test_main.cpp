// The main of the test programs that read through the system reader: the
// reader's child is this program started again, so the switch is looked at
// before the tests are. Started with a last argument "probe=<name>", which
// the reader never passes, the child also makes the call of the probe it
// names once its filter is in force, then reads on as the reader's child
// does.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <netinet/in.h>

#include <cerrno>
#include <string_view>

#include <gtest/gtest.h>

#include "core/formats/system/reader_worker.h"
#include "core/formats/system/reader_worker_seam.h"

namespace {

// What a probe sees when a call it makes comes back: the filter let it
// through (or refused it otherwise than it should), which the parent sees
// as a child that ended with this code and said nothing.
constexpr int LET_THROUGH = 3;

[[noreturn]] void let_through() {
    ::syscall(SYS_exit_group, LET_THROUGH);
    ::_exit(LET_THROUGH);
}

char* const NO_ARGS[] = {const_cast<char*>("/bin/true"), nullptr};

// Each call made raw, past any wrapper of the C library or a sanitizer.
void make_socket() {
    (void)::syscall(SYS_socket, AF_INET, SOCK_STREAM, 0);
    let_through();
}
void make_connect() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::syscall(SYS_connect, 0, &to, sizeof to);
    let_through();
}
void make_bind() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::syscall(SYS_bind, 0, &at, sizeof at);
    let_through();
}
void make_execve() {
    (void)::syscall(SYS_execve, "/bin/true", NO_ARGS, nullptr);
    let_through();
}
void make_execveat() {
    (void)::syscall(SYS_execveat, AT_FDCWD, "/bin/true", NO_ARGS, nullptr, 0);
    let_through();
}
void make_ptrace() {
    (void)::syscall(SYS_ptrace, PTRACE_TRACEME, 0, nullptr, nullptr);
    let_through();
}
void make_process_vm(long call) {
    char byte = 0;
    iovec local{&byte, 1};
    iovec remote{&byte, 1};
    (void)::syscall(call, 1, &local, 1, &remote, 1, 0);
    let_through();
}
void make_process_vm_readv() {
    make_process_vm(SYS_process_vm_readv);
}
void make_process_vm_writev() {
    make_process_vm(SYS_process_vm_writev);
}
// Opens that would write: of the null device, so that nothing is harmed
// should one ever pass.
void make_open_write() {
    (void)::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_WRONLY, 0);
    let_through();
}
void make_open_create() {
    (void)::syscall(SYS_open, "/dev/null", O_RDWR | O_CREAT | O_TRUNC, 0600);
    let_through();
}
// A refused call while the filter's signal is held: the kernel ends the
// child by that signal before it can say anything.
void make_socket_held() {
    unsigned long sys_only = 1ul << (SIGSYS - 1);
    (void)::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &sys_only, nullptr, sizeof sys_only);
    make_socket();
}
// An open to read is answered with EACCES, and the child reads on.
void make_open_read() {
    const long fd = ::syscall(SYS_openat, AT_FDCWD, "/etc/passwd", O_RDONLY, 0);
    if (fd != -1 || errno != EACCES) let_through();
}

struct Probe {
    std::string_view word;
    void (*call)();
};

constexpr Probe PROBES[] = {
    {"socket", make_socket},
    {"connect", make_connect},
    {"bind", make_bind},
    {"execve", make_execve},
    {"execveat", make_execveat},
    {"ptrace", make_ptrace},
    {"process_vm_readv", make_process_vm_readv},
    {"process_vm_writev", make_process_vm_writev},
    {"open-write", make_open_write},
    {"open-create", make_open_create},
    {"socket-held", make_socket_held},
    {"open-read", make_open_read},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && argv[1] == varlo::READER_WORKER_SWITCH &&
        std::string_view(argv[argc - 1]).starts_with("probe=")) {
        for (const Probe& p : PROBES)
            if (p.word == std::string_view(argv[argc - 1]).substr(6))
                varlo::seam::reader_confined.store(p.call);
        --argc;
    }
    varlo::run_reader_worker_if_asked(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
