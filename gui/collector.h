// The context-menu collector as far as it needs no toolkit: the names one
// verb's collection is found by, the hand-off frame between two copies of
// the program, and the order the collected paths are handled in.
//
// A file manager starts one process per selected item ("--ctx", a verb, one
// path), all at nearly the same moment. The first process of a verb holds the
// verb's lock file and listens on the verb's local socket; the others send it
// their path in one frame and end once it answers that the path was taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varlo::gui {

namespace fs = std::filesystem;

// "VRLP", the first letter in the most significant byte: the first four bytes
// of every frame, in that order.
inline constexpr std::uint32_t COLLECTOR_TAG = 0x56524C50;
// The first process's wait slice.
inline constexpr int COLLECTOR_POLL_MS = 50;
// The first process stops collecting once no new path arrived for this long.
inline constexpr int COLLECTOR_QUIET_MS = 400;
// Time limit of each step of one hand-off (connect, send, answer), and of a
// frame's arrival at the first process.
inline constexpr int FORWARD_TIMEOUT_MS = 2000;
// Pause after a failed hand-off; attempts stop once more than 3 whole seconds
// have passed since the first.
inline constexpr int FORWARD_RETRY_MS = 40;
inline constexpr int FORWARD_GIVE_UP_SECONDS = 3;
// The longest path a frame may carry, in bytes.
inline constexpr std::uint32_t COLLECTOR_MAX_PATH = 65536;
// The one-byte answers to a frame.
inline constexpr char COLLECTOR_TAKEN = 1;
inline constexpr char COLLECTOR_REFUSED = 0;

// The base name of a verb's lock file and socket: "varlo-ctx-" and the first
// 32 hexadecimal digits of the SHA-256 of the verb's bytes. The verb comes
// from the command line as it was given: hashed, any verb makes a short name
// that holds no separator and no byte a file name cannot.
std::string collector_name(std::string_view verb);

// The folder the lock files and sockets live in: $XDG_RUNTIME_DIR when it
// names an absolute folder, else "varlo-<uid>" under the temporary folder,
// made private to this user (0700, owned, no link). Nothing when neither can
// be had; the process then handles its own path alone.
std::optional<fs::path> collector_folder();

// One frame: the tag, the path's length as 32 bits little-endian, the path's
// bytes as the file system has them.
std::string encode_collector_frame(std::string_view path);

// Reads one connection's frame as its bytes arrive.
class FrameReader {
public:
    enum class State : std::uint8_t {
        incomplete,  // wait for more bytes
        taken,       // path() holds the path: answer COLLECTOR_TAKEN
        refused,   // another tag, or a path no file can have (a NUL byte): answer COLLECTOR_REFUSED
        overlong,  // longer than COLLECTOR_MAX_PATH: close without an answer
    };

    // Adds bytes and tells the state; once decided, further bytes change nothing.
    State feed(std::string_view bytes);
    State state() const { return state_; }
    const std::string& path() const { return buffer_; }

private:
    State state_ = State::incomplete;
    std::string buffer_;  // the header, then the path once the header is read
    std::uint32_t length_ = 0;
    bool header_read_ = false;
};

// The collected paths in the order they are handled: component by component,
// each component compared as exact bytes (letter case matters), and a path
// equal to its predecessor dropped.
void sort_collected_paths(std::vector<fs::path>& paths);

}  // namespace varlo::gui
