#include "core/platform/landlock_posix.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/base/os_error.h"
#include "core/platform/child_setup_posix.h"
#include "core/platform/process_seam.h"

namespace varlo::platform {

std::atomic<bool> seam::confinement_withheld{false};

namespace {

namespace fs = std::filesystem;

// The access rights as the kernel numbers them. Each ABI version adds its
// own; a right the running kernel does not know cannot be handled, so the
// rule set handles exactly those of its version.
constexpr std::uint64_t FS_EXECUTE = 1ull << 0;
constexpr std::uint64_t FS_WRITE_FILE = 1ull << 1;
constexpr std::uint64_t FS_READ_FILE = 1ull << 2;
constexpr std::uint64_t FS_READ_DIR = 1ull << 3;
constexpr std::uint64_t FS_TRUNCATE = 1ull << 14;   // version 3
constexpr std::uint64_t FS_IOCTL_DEV = 1ull << 15;  // version 5
// The only rights a rule on a file (not a folder) may grant.
constexpr std::uint64_t FILE_RIGHTS =
    FS_EXECUTE | FS_WRITE_FILE | FS_READ_FILE | FS_TRUNCATE | FS_IOCTL_DEV;
constexpr std::uint64_t NET_BIND_TCP = 1ull << 0;                // version 4
constexpr std::uint64_t NET_CONNECT_TCP = 1ull << 1;             // version 4
constexpr std::uint64_t SCOPE_ABSTRACT_UNIX_SOCKET = 1ull << 0;  // version 6
constexpr std::uint64_t SCOPE_SIGNAL = 1ull << 1;                // version 6

// Every file-system right the version knows: version 1 has the first 13
// (execute to making symbolic links), 2 adds linking or renaming across
// folders, 3 truncating, 5 device ioctl.
std::uint64_t handled_fs(int abi) {
    int rights = 13;
    if (abi >= 2) rights = 14;
    if (abi >= 3) rights = 15;
    if (abi >= 5) rights = 16;
    return (1ull << rights) - 1;
}

// The rule set's attributes as the kernel reads them; it takes the size
// that its version knows (8, 16 or 24 bytes).
struct RulesetAttr {
    std::uint64_t handled_access_fs = 0;
    std::uint64_t handled_access_net = 0;
    std::uint64_t scoped = 0;
};

// The Landlock version this kernel offers, asked once; 0 where it offers
// none (not built in, or turned off at boot).
int landlock_abi() {
    if (seam::confinement_withheld.load()) return 0;
    static const int abi = [] {
        const long v =
            ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
        return v < 0 ? 0 : static_cast<int>(v);
    }();
    return abi;
}

CoreError view_error(const ChildProgram& program, std::string_view call, int code) {
    return CoreError::io_condition(
        fmt::format("{}: nie można ograniczyć dostępu programu do plików ({}: {})",
                    program.program.native(), call, os_error_text(code)));
}

// The value of NAME in a "NAME=value" environment; none when unset.
std::optional<std::string_view> env_value(const std::vector<std::string>& environment,
                                          std::string_view name) {
    for (const std::string& e : environment)
        if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=')
            return std::string_view(e).substr(name.size() + 1);
    return std::nullopt;
}

// The libraries the dynamic loader resolves for the program under its
// environment, found once per process. The loader's own trace is asked
// (the program started with LD_TRACE_LOADED_OBJECTS=1, as ldd does): it
// lists what the loader itself would map, with the same search paths,
// cache and environment, and runs no code of the program, where reading
// the ELF needs ourselves would repeat the loader's search and could
// differ from it. The program is one of the system's, chosen by us: a
// statically linked one ignores the variable and runs once with no
// argument and nothing on its input, and its output names no library.
Result<std::vector<fs::path>> loaded_objects(const ChildProgram& program) {
    static std::mutex mutex;
    static std::map<std::string, std::vector<fs::path>> known;
    std::string key = program.program.native();
    for (const std::string& e : program.environment) key += '\0' + e;
    std::lock_guard lock(mutex);
    if (auto it = known.find(key); it != known.end()) return it->second;

    ChildProgram trace;
    trace.program = program.program;
    for (const std::string& e : program.environment)
        if (!e.starts_with("LD_TRACE_LOADED_OBJECTS=")) trace.environment.push_back(e);
    trace.environment.push_back("LD_TRACE_LOADED_OBJECTS=1");
    trace.address_space_limit = program.address_space_limit;
    trace.unprivileged = program.unprivileged;
    trace.cpu_seconds = program.cpu_seconds;
    trace.cpu_text = program.cpu_text;
    trace.stall_limit = program.stall_limit;
    trace.stall_text = program.stall_text;
    VARLO_TRY(ChildStream run, ChildStream::start(trace, {}));
    // A loader's list is a few KiB; more is no list.
    constexpr std::size_t MOST = 1048576;
    std::string text;
    std::vector<std::uint8_t> buf(65536);
    while (true) {
        VARLO_TRY(const std::size_t n, run.read(buf));
        if (n == 0) break;
        text.append(reinterpret_cast<const char*>(buf.data()), n);
        if (text.size() > MOST) break;
    }
    if (text.size() > MOST) run.close_output();
    VARLO_TRY(const ChildEnd end, run.finish());
    if (end.exit_code != 0 || text.size() > MOST)
        return CoreError::io_condition(
            fmt::format("{}: nie można ustalić bibliotek programu (kod wyjścia {})",
                        program.program.native(), end.exit_code));
    std::vector<fs::path> objects = traced_objects(text);
    known.emplace(std::move(key), objects);
    return objects;
}

// The names of the locales the environment chooses: LC_ALL alone when set,
// else LANG and every LC_ variable. "C" and "POSIX" need no file; a name
// with a slash is a path the C library does not take from the environment
// of a program like this one anyway.
std::vector<std::string> locale_names(const std::vector<std::string>& environment) {
    std::vector<std::string> names;
    const auto take = [&](std::string_view name) {
        if (name.empty() || name == "C" || name == "POSIX" || name.find('/') != name.npos ||
            name.starts_with('.'))
            return;
        names.emplace_back(name);
        // The C library also looks for the folder under the character set's
        // normalized name: "C.UTF-8" in "C.utf8".
        const auto dot = name.find('.');
        if (dot == name.npos) return;
        const auto at = name.find('@', dot);
        const std::string_view codeset =
            name.substr(dot + 1, at == name.npos ? name.npos : at - dot - 1);
        std::string normal;
        bool digits_only = true;
        for (const char c : codeset) {
            if (!std::isalnum(static_cast<unsigned char>(c))) continue;
            if (!std::isdigit(static_cast<unsigned char>(c))) digits_only = false;
            normal.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
        if (digits_only) normal = "iso" + normal;
        std::string other(name.substr(0, dot + 1));
        other += normal;
        if (at != name.npos) other += name.substr(at);
        names.push_back(std::move(other));
    };
    if (auto all = env_value(environment, "LC_ALL"); all && !all->empty()) {
        take(*all);
        return names;
    }
    for (const std::string& e : environment) {
        const auto eq = e.find('=');
        if (eq == e.npos) continue;
        const std::string_view name = std::string_view(e).substr(0, eq);
        if (name == "LANG" || name.starts_with("LC_")) take(std::string_view(e).substr(eq + 1));
    }
    return names;
}

struct Rule {
    fs::path path;
    std::uint64_t access;
    bool required;  // the start fails without it; others may be missing
};

// What the program may reach, by path. The loader reads its cache of the
// library folders (and the libraries to preload system-wide, when there
// are) to resolve what the trace named exactly as it did. The C library's
// locale files lie in
// its compiled-in folder (/usr/lib/locale), its character-set converters in
// "gconv" beside itself (libarchive converts names through iconv), and the
// time zone it reads when TZ is unset in /etc/localtime (archives written
// with DOS times are read in local time).
std::vector<Rule> view_rules(const ChildProgram& program, const std::vector<fs::path>& objects) {
    constexpr std::uint64_t RUN = FS_EXECUTE | FS_READ_FILE;
    constexpr std::uint64_t READ_TREE = FS_READ_FILE | FS_READ_DIR;
    std::vector<Rule> rules{{program.program, RUN, true},
                            {"/etc/ld.so.cache", FS_READ_FILE, false},
                            {"/etc/ld.so.preload", FS_READ_FILE, false}};
    for (const fs::path& o : objects) {
        rules.push_back({o, RUN, false});
        if (o.filename().native().starts_with("libc.so."))
            rules.push_back({o.parent_path() / "gconv", READ_TREE, false});
    }
    const fs::path locales = "/usr/lib/locale";
    const std::vector<std::string> names = locale_names(program.environment);
    if (!names.empty()) rules.push_back({locales / "locale-archive", FS_READ_FILE, false});
    for (const std::string& name : names) rules.push_back({locales / name, READ_TREE, false});
    if (!env_value(program.environment, "TZ"))
        rules.push_back({"/etc/localtime", FS_READ_FILE, false});
    return rules;
}

}  // namespace

std::vector<fs::path> traced_objects(std::string_view trace) {
    std::vector<fs::path> out;
    while (!trace.empty()) {
        const auto end = trace.find('\n');
        std::string_view line = trace.substr(0, end);
        trace = end == trace.npos ? std::string_view() : trace.substr(end + 1);
        while (!line.empty() && (line.front() == '\t' || line.front() == ' '))
            line.remove_prefix(1);
        if (const auto arrow = line.find(" => "); arrow != line.npos) line.remove_prefix(arrow + 4);
        const auto address = line.rfind(" (0x");
        if (address == line.npos || !line.ends_with(')')) continue;
        const std::string_view path = line.substr(0, address);
        if (!path.starts_with('/') || path.find('\0') != path.npos) continue;
        if (std::find(out.begin(), out.end(), fs::path(path)) == out.end()) out.emplace_back(path);
    }
    return out;
}

namespace child {

Result<int> confinement_rules(const ChildProgram& program) {
    const int abi = landlock_abi();
    if (abi < 1) return -1;
    VARLO_TRY(const std::vector<fs::path> objects, loaded_objects(program));

    RulesetAttr attr;
    attr.handled_access_fs = handled_fs(abi);
    std::size_t size = sizeof attr.handled_access_fs;
    if (abi >= 4) {
        attr.handled_access_net = NET_BIND_TCP | NET_CONNECT_TCP;
        size += sizeof attr.handled_access_net;
    }
    if (abi >= 6) {
        attr.scoped = SCOPE_ABSTRACT_UNIX_SOCKET | SCOPE_SIGNAL;
        size += sizeof attr.scoped;
    }
    Fd ruleset;
    ruleset.fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (ruleset.fd < 0) return view_error(program, "landlock_create_ruleset", errno);

    for (const Rule& rule : view_rules(program, objects)) {
        Fd at;
        at.fd = ::open(rule.path.c_str(), O_PATH | O_CLOEXEC);
        if (at.fd < 0) {
            if (!rule.required && (errno == ENOENT || errno == ENOTDIR)) continue;
            return view_error(program, fmt::format("open {}", rule.path.native()), errno);
        }
        struct stat st {};
        if (::fstat(at.fd, &st) != 0) return view_error(program, "fstat", errno);
        landlock_path_beneath_attr beneath{};
        beneath.allowed_access =
            rule.access & attr.handled_access_fs & (S_ISDIR(st.st_mode) ? ~0ull : FILE_RIGHTS);
        beneath.parent_fd = at.fd;
        if (::syscall(SYS_landlock_add_rule, ruleset.fd, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) !=
            0)
            return view_error(program, fmt::format("landlock_add_rule {}", rule.path.native()),
                              errno);
    }
    return ruleset.release();
}

bool enter_confinement(int ruleset_fd) {
    return ::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) == 0;
}

}  // namespace child

}  // namespace varlo::platform
