// Running a helper program under guard, its standard output read as it
// comes: an absolute program path and an argument vector (never a shell),
// standard input on the null device or on a file it is given, its own
// session (so it can never reach a terminal to ask for anything), its
// working folder the root, no descriptor of ours but its three standard
// streams, killed with this process, no new privileges, caps on its address
// space and processor time, no core file, and exactly the environment given.
// Its standard error is drained on a thread of its own so it never blocks on
// a full pipe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/platform/files.h"

namespace varlo::platform {

struct ChildProgram {
    std::filesystem::path program;  // absolute
    std::vector<std::string> args;  // without the program itself
    std::vector<std::string> environment;  // "NAME=value", the whole environment
    std::uint64_t address_space_limit = 0;  // bytes; 0 = none
    // Its standard input: this open file, read from its start; none: the
    // null device. The program reads what it is handed, whatever rights it
    // runs with.
    const FileHandle* input = nullptr;
    // Its standard input as a pipe instead, which a thread of ours fills
    // with what `feed` gives, piece after piece, until it gives 0 bytes or
    // fails: the program reads the bytes in order and can seek nowhere,
    // back or ahead. Called on that thread only. Takes the place of `input`.
    std::function<Result<std::size_t>(std::span<std::uint8_t>)> feed;
    // Started by the administrator, it runs as the unprivileged user
    // "nobody" instead (no supplementary groups), so it can neither create
    // device nodes nor give files away; where the system refuses that, the
    // program is not started at all.
    bool unprivileged = false;
    // Its view of the file system holds nothing but what it needs to start:
    // it may execute and read the program itself, read the dynamic loader
    // and the shared libraries the loader resolves for it (under this
    // environment), and read the C library's data for the locale the
    // environment names, its character-set converters and the system's time
    // zone; it can open, list, create or change nothing else, reach no TCP
    // port, no abstract socket and signal no process outside its own. Where
    // the system offers no such confinement the program runs without it
    // (ChildStream::confined() tells); a step of it that fails otherwise
    // fails the start.
    bool confine = false;
    // Processor seconds it may use before it is ended; 0 = no limit. Its end
    // by this limit fails finish() with `cpu_text` (kind limit).
    std::uint64_t cpu_seconds = 0;
    std::string cpu_text;
    // How long a wait for its output (or, once that ended, for its end) may
    // last with nothing arriving; zero: no limit. Time while nobody waits
    // does not count: the program is then held up by us, not stuck. Past
    // it, the program is killed and the wait fails with `stall_text` (kind
    // limit).
    std::chrono::milliseconds stall_limit{0};
    std::string stall_text;
};

// How the program ended.
struct ChildEnd {
    int exit_code = 0;  // 128 + the signal's number when a signal ended it
    // Ended by a system call its filter refused (SIGSYS).
    bool refused_call = false;
    // Ended by writing to its standard output after close_output().
    bool pipe_closed = false;
    std::string err;  // standard error, at most its first 64 KiB
};

// A running helper program whose standard output is read piece by piece.
// `watch` is called before every wait for output or for the end and at
// least every 100 ms while waiting; its error ends the wait and is returned (the
// program is killed when the stream is dropped). Dropped before finish(),
// the program (and anything it started in its session) is killed and
// reaped.
class ChildStream {
public:
    // A program that cannot be started is io, naming the program and the
    // step that failed: a refused switch to the unprivileged user or a
    // confinement that could not be set up included, so it never runs with
    // more rights than asked for.
    static Result<ChildStream> start(const ChildProgram& child, std::function<Status()> watch);

    ChildStream();
    ChildStream(ChildStream&& o) noexcept;
    ChildStream& operator=(ChildStream&& o) noexcept;
    ChildStream(const ChildStream&) = delete;
    ChildStream& operator=(const ChildStream&) = delete;
    ~ChildStream();

    // Up to buf.size() bytes of its standard output; 0 at its end.
    Result<std::size_t> read(std::span<std::uint8_t> buf);
    // Closes this end of its standard output: a program still writing
    // there is ended by the closed pipe.
    void close_output();
    // Reads whatever is left of its standard output (unless closed),
    // waits for the program's end and tells how it ended (again on a
    // later call). A `feed` that failed is this call's error: the program
    // read less than it was to be given.
    Result<ChildEnd> finish();
    // Whether its view of the file system was confined as asked (false when
    // not asked, or where the system offers no confinement).
    bool confined() const;

private:
    struct State;
    explicit ChildStream(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// The files a dynamic loader's trace of a program names (what it prints
// under LD_TRACE_LOADED_OBJECTS=1, one object a line: "name => /path
// (0x...)" or "/path (0x...)"): the absolute path of every object it
// resolved, the loader itself included, in its order. Lines that name no
// file (the kernel's vDSO, "not found", "statically linked") name nothing.
std::vector<std::filesystem::path> traced_objects(std::string_view trace);

// ---- A confined worker: a copy of a program that reads hostile input ----
//
// The worker is started with its limits already in force before it reads
// its start byte: address space, processor time, no core file, no file it
// could write, no process it could start; killed when the thread that
// started it ends; no new privileges; every signal at its default and none
// blocked; standard input and output are pipes to this process alone and
// standard error is the null device; no other descriptor and no
// environment. A setup step or the start that fails comes back as
// invalid_input "<call>: <system error>" naming the failed call.

// True in a build with AddressSanitizer: its runtime cannot start under a
// 512 MiB address-space limit (its shadow memory) and makes calls of its own
// that a worker's filter would otherwise refuse.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool SANITIZED_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool SANITIZED_BUILD = true;
#else
inline constexpr bool SANITIZED_BUILD = false;
#endif
#else
inline constexpr bool SANITIZED_BUILD = false;
#endif

struct WorkerLimits {
    std::uint64_t address_space = 0;  // bytes; 0 = none
    std::uint64_t cpu_soft_seconds = 31;
    std::uint64_t cpu_hard_seconds = 32;
};

struct WorkerProgram {
    // The running image itself, even when its file was renamed or replaced.
    std::filesystem::path program = "/proc/self/exe";
    std::string name = "varlo";  // its argv[0]
    std::vector<std::string> args;  // without the program itself
    WorkerLimits limits;
};

// The read end of a worker's standard output, owned by whoever reads it.
class WorkerOutput {
public:
    WorkerOutput() = default;
    explicit WorkerOutput(int fd) : fd_(fd) {}
    WorkerOutput(WorkerOutput&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    WorkerOutput& operator=(WorkerOutput&& o) noexcept;
    WorkerOutput(const WorkerOutput&) = delete;
    WorkerOutput& operator=(const WorkerOutput&) = delete;
    ~WorkerOutput() { close(); }

    // Reads until the end of the output or until `max_bytes` were read, then
    // closes the pipe (a worker writing on finds it closed).
    Result<std::string> read_at_most(std::size_t max_bytes);
    void close();

private:
    int fd_ = -1;
};

class Worker {
public:
    static Result<Worker> start(const WorkerProgram& program);

    Worker() = default;
    Worker(Worker&& o) noexcept;
    Worker& operator=(Worker&& o) noexcept;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    // Kills and reaps a worker still there.
    ~Worker() { kill_and_reap(); }

    // Writes the one byte to its standard input (retried when interrupted)
    // and closes that pipe.
    Status send_byte(std::uint8_t byte);
    // Its standard output, given out once.
    WorkerOutput take_output() { return std::move(output_); }
    // Without waiting: its exit code (128 + the signal's number when a
    // signal ended it) once it ended, none while it runs.
    Result<std::optional<int>> poll();
    // SIGKILL and the wait for its end; nothing when it is already reaped.
    void kill_and_reap();
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int input_ = -1;
    WorkerOutput output_;
    std::optional<int> exit_code_;
};

// Sleeps for the duration (the runner's poll period).
void sleep_for(std::chrono::milliseconds period);

// ---- Inside the worker ----

// Reads exactly one byte from standard input: the byte, or none when the
// input ended or failed first.
std::optional<std::uint8_t> read_start_byte();

// The document a worker reads: opened without following a link at its last
// component and without waiting for a FIFO or device, read whole and
// closed. None when it is not a regular file (a link, folder, FIFO or
// device) or holds more than `max_bytes`; a system failure is io.
Result<std::optional<std::string>> read_worker_document(const std::filesystem::path& path,
                                                        std::size_t max_bytes);

// From here on a failed allocation ends the process at once with the code,
// and a closed standard output makes a write fail instead of killing it.
void end_on_out_of_memory(int exit_code);
void ignore_broken_pipe();

// Loads the worker's system-call filter: reading, closing and examining
// open descriptors, memory without executable mappings, writing to standard
// output and error, ending; opening a file fails with EACCES; any other call
// kills the process. A filter that will not load is invalid_input
// "seccomp: <system error>".
Status confine_worker();

// Loads the system reader's filter: what reading standard input and
// writing a stream to standard output needs (the worker's reading,
// closing and examining of open descriptors, memory without executable
// mappings, writing to standard output and error, ending); a library that
// opens a file to read gets EACCES. Any other call (opening a file to write,
// create or truncate, a socket, a connection, starting a program or a
// process, tracing or reaching into another process among them) is refused
// before it is made: `said`, the call's number in decimal and a line feed
// are written to standard error and the process ends with `exit_code` (or
// by SIGSYS, when a refused call comes while that is being written). What
// libarchive takes from the C library on first use (the time zone, the
// UTF-16 converter and those of the Windows `code_pages` its names are
// declared in) is taken first. A filter that will not load is invalid_input
// "seccomp: <system error>".
Status confine_reader(std::string_view said, int exit_code,
                      std::span<const std::uint32_t> code_pages);

// The name of system call `number` on this machine ("socket"); the number
// itself when it names none.
std::string system_call_name(long number);

// Writes all bytes to standard output; false when a write failed.
bool write_standard_output(std::string_view bytes);
// Writes all bytes to standard error; false when a write failed.
bool write_standard_error(std::string_view bytes);

// Up to buf.size() bytes of standard input (retried when interrupted); 0 at
// its end.
Result<std::size_t> read_standard_input(std::span<std::uint8_t> buf);

// Ends the process now: no destructor, no handler registered to run at exit.
[[noreturn]] void exit_now(int code);

namespace detail {
// The link worker's filter (the body of confine_worker): 0 or the negative
// errno. Apart so that a probe program can load it without the rest of the
// library.
int load_link_filter();
// The reader's filter behind the trap that tells of a refused call
// (confine_reader's body): 0 or the negative errno.
int load_reader_filter(std::string_view said, int exit_code,
                       std::span<const std::uint32_t> code_pages);
}  // namespace detail

}  // namespace varlo::platform
