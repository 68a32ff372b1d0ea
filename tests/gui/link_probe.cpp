// A stand-in for the link worker, started by the runner and the confined
// start exactly as the real worker is. Built without sanitizers so that it
// starts under the worker's address-space limit and loads the worker's very
// filter. The document it is given is its script: the first line says what
// to do, the rest is what it writes.
//   answer          write the rest, exit 0
//   exit N          write the rest, exit N
//   hang            never end
//   crash           end by SIGSEGV
//   report          print its environment size, descriptors, limits and
//                   no-new-privileges state
//   filter CALL     load the worker's filter, then try CALL (open, execve,
//                   fork, socket) and print what happened
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/platform/process.h"

extern char** environ;

namespace {

void put(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(1, s.data() + done, s.size() - done);
        if (n <= 0) ::_exit(3);
        done += static_cast<std::size_t>(n);
    }
}

std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void report() {
    int env = 0;
    for (char** e = environ; *e; ++e) ++env;
    std::string out = "env=" + std::to_string(env) + "\nfds=";
    DIR* d = ::opendir("/proc/self/fd");
    if (d) {
        std::string list;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
            list += (list.empty() ? "" : ",") + std::string(e->d_name);
        }
        ::closedir(d);
        out += list;
    }
    char target[256] = {};
    const ssize_t n = ::readlink("/proc/self/fd/2", target, sizeof target - 1);
    out += "\nstderr=" + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
    out += slurp("/proc/self/limits");
    std::istringstream status(slurp("/proc/self/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("NoNewPrivs:", 0) == 0) out += line + "\n";
    put(out);
}

void filtered(const std::string& call) {
    if (const int rc = varlo::platform::detail::load_link_filter(); rc != 0) {
        put("filter not loaded " + std::to_string(rc) + "\n");
        ::_exit(9);
    }
    if (call == "open") {
        const int fd = ::open("/etc/hostname", O_RDONLY);
        put("open=" + std::to_string(fd) + " errno=" + std::to_string(fd < 0 ? errno : 0) + "\n");
    } else if (call == "execve") {
        char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
        ::execve("/bin/true", argv, environ);
    } else if (call == "fork") {
        if (::fork() == 0) ::_exit(0);
    } else if (call == "socket") {
        (void)::socket(AF_INET, SOCK_STREAM, 0);
    } else if (call == "sort") {
        // A large sort, as a PDF reader makes of a page's text.
        std::vector<int> values(100000);
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>((i * 7919) % values.size());
        std::qsort(values.data(), values.size(), sizeof(int), [](const void* a, const void* b) {
            return *static_cast<const int*>(a) - *static_cast<const int*>(b);
        });
    }
    put("survived\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string script = slurp(argv[2]);
    unsigned char start = 0;
    if (::read(0, &start, 1) != 1 || start != 1) return 2;
    const std::size_t eol = script.find('\n');
    const std::string command = script.substr(0, eol);
    const std::string rest = eol == std::string::npos ? "" : script.substr(eol + 1);
    if (command == "answer") {
        put(rest);
        return 0;
    }
    if (command.rfind("exit ", 0) == 0) {
        put(rest);
        ::_exit(std::atoi(command.c_str() + 5));
    }
    if (command == "hang")
        for (;;) ::pause();
    if (command == "crash") ::raise(SIGSEGV);
    if (command == "report") {
        report();
        return 0;
    }
    if (command.rfind("filter ", 0) == 0) {
        filtered(command.substr(7));
        ::_exit(0);
    }
    return 5;
}
