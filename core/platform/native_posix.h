// The descriptor inside a FileHandle or a ConsoleStream, for the platform
// layer's POSIX implementation (and its own tests) alone: no other code ever
// sees a descriptor.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/platform/files.h"
#include "core/platform/modes.h"
#include "core/platform/terminal.h"

namespace varlo::platform {

// The permission bits that stand for each FileAccess.
inline unsigned access_bits(FileAccess access) {
    switch (access) {
        case FileAccess::owner_only: return 0600;
        case FileAccess::owner_program: return 0700;
        case FileAccess::shared: return 0644;
        case FileAccess::program: return 0755;
    }
    return 0600;
}

struct NativeFile {
    static int fd(const FileHandle& file) { return static_cast<int>(file.native_); }
    static FileHandle adopt(int fd) {
        FileHandle file;
        file.native_ = fd;
        return file;
    }
    static unsigned bits(const FileRights& rights) { return rights.native_; }
    static FileRights rights(unsigned bits) {
        FileRights r;
        r.native_ = bits;
        return r;
    }
    // Gives the descriptor up: the handle no longer closes it.
    static int release(FileHandle& file) {
        const int fd = static_cast<int>(file.native_);
        file.native_ = FileHandle::NONE;
        return fd;
    }
};

inline int fd_of(const FileHandle& file) {
    return NativeFile::fd(file);
}
// A handle that owns `fd` (a negative one: no file).
inline FileHandle adopt_fd(int fd) {
    return NativeFile::adopt(fd);
}

// The whole text of a small file the kernel makes up as it is read (those
// of /proc); empty when it cannot be opened.
inline std::string read_kernel_file(const char* path) {
    std::string text;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fd);
    return text;
}

// A file opened without following a link at its last component and
// without waiting (O_NOFOLLOW | O_NONBLOCK), kept only when it is a regular
// file, and told that it is read once from start to end: a link, a FIFO, a
// device or a folder fails with a text saying so.
Result<FileHandle> regular_for_reading(Result<FileHandle> opened);

struct NativeConsole {
    static int fd(ConsoleStream stream) { return static_cast<int>(stream.native_); }
    static ConsoleStream of(int fd) { return ConsoleStream(fd); }
};

inline int fd_of(ConsoleStream stream) {
    return NativeConsole::fd(stream);
}
inline ConsoleStream console_of_fd(int fd) {
    return NativeConsole::of(fd);
}

}  // namespace varlo::platform
