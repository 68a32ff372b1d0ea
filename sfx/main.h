// varlo-sfx: the self-extracting program's logic, free of any toolkit. The
// window is reached only through SfxView (the Qt front implements it, the
// tests a fake): the start-up probe, the control table, the window's
// commands, the extraction worker and the texts it all shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/container/fido.h"
#include "core/platform/thread.h"

namespace varlo::sfx {

namespace fs = std::filesystem;

inline constexpr int IDC_SFX_TARGET = 101;
inline constexpr int IDC_SFX_BROWSE = 102;
inline constexpr int IDC_SFX_PASSWORD = 103;
inline constexpr int IDC_SFX_STATUS = 104;
inline constexpr int IDC_SFX_EXTRACT = 105;
inline constexpr int IDC_SFX_CANCEL = 106;

inline constexpr std::string_view WINDOW_TITLE = "Varlo - archiwum samorozpakowujące się";
inline constexpr std::string_view BOX_TITLE = "Varlo";
inline constexpr std::string_view NO_ARCHIVE = "Ten program nie zawiera archiwum Varlo.";
inline constexpr std::string_view STATUS_START = "Każdy plik zostanie sprawdzony (SHA-256) po rozpakowaniu.";
inline constexpr std::string_view STATUS_BUSY = "Sprawdzanie hasła i rozpakowywanie…";
inline constexpr std::string_view STATUS_DONE = "Gotowe.";
inline constexpr std::string_view NEED_TARGET = "Podaj folder docelowy.";
inline constexpr std::string_view NEED_PASSWORD = "Wpisz hasło otrzymane od nadawcy.";

enum class ControlClass { label, edit, button };

// One control as created: geometry in pixels of the client area.
struct Control {
    int id = 0;  // 0 for the labels
    ControlClass kind = ControlClass::label;
    std::string text;
    int x = 0, y = 0, w = 0, h = 0;
    bool tab_stop = false;
    bool password = false;        // an edit that shows no characters
    bool default_button = false;  // the button Enter presses
    bool operator==(const Control&) const = default;
};

enum class BoxIcon { information, warning, error };

// What the stub needs of its window. Every call but post comes from the
// window thread.
class SfxView {
public:
    virtual ~SfxView() = default;
    // The screen's logical DPI, rounded, at least 96.
    virtual std::uint32_t dpi() = 0;
    // The fixed-size main window of this client size (not shown yet).
    virtual void create_window(std::string_view title, int width, int height) = 0;
    virtual void create(const Control& control) = 0;
    virtual void show() = 0;
    virtual std::string text(int id) = 0;
    // The field's text in locked memory; the field is emptied and every
    // temporary copy made on the way is zeroed.
    virtual SecretBuffer take_secret(int id) = 0;
    virtual void set_text(int id, std::string_view text) = 0;
    virtual void enable(int id, bool enabled) = 0;
    virtual void focus(int id) = 0;
    // A modal box titled "Varlo" owned by the window; returns when closed.
    virtual void box(BoxIcon icon, std::string_view text) = 0;
    // The folder chosen in the system's folder dialog, or nothing.
    virtual std::optional<fs::path> pick_folder() = 0;
    // Shows the folder in the file manager; a failure is ignored.
    virtual void open_folder(const fs::path& folder) = 0;
    // The security key's PIN from a modal box, or cancelled.
    virtual Result<SecretBuffer> ask_pin(bool retry) = 0;
    // Runs `fn` on the window thread later; callable from any thread.
    virtual void post(std::function<void()> fn) = 0;
    // Destroys the window: the message loop ends and the program with it.
    virtual void close() = 0;
    // Ends the process at once, while a worker may still run.
    virtual void quit_now() = 0;
};

// What the probe found at the head of the carried container.
struct Probe {
    bool needs_password = false;
    std::uint8_t suite = 0;
};
// The container after the program code of `own_path`: its header read and
// nothing else. Any failure means the program carries no archive.
Result<Probe> probe_archive(const fs::path& own_path);

// "Archiwum: <name>  ·  <suite text>".
std::string archive_label(const fs::path& program_name, std::uint8_t suite);

// The folder proposed beside the program: its name without its last
// extension; when that path exists and is no folder (a program without an
// extension names itself), the first free "name (N)" with N = 2, ...
std::string default_target(const fs::path& program_path);

// The controls at 96 DPI in creation and tab order.
std::vector<Control> control_table(bool encrypted, std::string label, std::string target);
// The client size at 96 DPI: 560 × 300 encrypted, 560 × 250 otherwise.
struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};
Size window_size(bool encrypted);

// A length at 96 DPI scaled to `dpi`: v × dpi / 96, 32-bit signed.
int scaled(int v, std::uint32_t dpi);
// Creates the control through the view with every figure scaled to `dpi`.
void create_scaled_control(SfxView& view, std::uint32_t dpi, Control control);

// The message for a failed extraction.
std::string failure_text(const CoreError& error);
// The part of a text up to its first line feed, a carriage return before it removed.
std::string first_line(std::string_view text);

// What the extraction reported, as the success box says it.
struct SummaryInput {
    std::uint64_t files = 0;
    std::uint64_t verified = 0;
    bool clean = true;  // no mismatched file, no unsafe name
    std::uint64_t marked = 0;
    std::uint64_t renamed = 0;  // written under a new name: theirs was taken
};
std::string summary_text(const SummaryInput& report, const fs::path& target);

// The outcome of one extraction.
struct SfxOutcome {
    struct Success {
        fs::path target_folder;
        std::string summary;
    };
    std::optional<Success> success;
    std::optional<CoreError> failure;
};

// The process-wide slot the worker leaves its outcome in.
void put_outcome(SfxOutcome outcome);
std::optional<SfxOutcome> take_outcome();

// What the worker thread is started with; it owns and releases it.
struct StartRecord {
    fs::path own_path;
    fs::path target_folder;
    std::optional<SecretBuffer> password;
    std::shared_ptr<FidoBackend> fido;  // asked when the header holds a FIDO2 credential
    std::function<void()> notify;       // posts "extraction done" to the window
};

// Opens the container in own_path, extracts it into target_folder with the
// per-file SHA-256 check and the program's download mark, leaves the outcome
// in the slot and calls notify.
void extract_worker(StartRecord record);

// The window procedure: start-up after the probe, then each command.
class SfxWindow {
public:
    // Steps after the probe: the window, its controls, shown, focus set.
    // `read_path` is what the worker opens; `program_path` names the program.
    SfxWindow(SfxView& view, const fs::path& read_path, const fs::path& program_path, const Probe& probe);
    ~SfxWindow();
    SfxWindow(const SfxWindow&) = delete;
    SfxWindow& operator=(const SfxWindow&) = delete;

    // A button was pressed (102 browse, 105 extract, 106 cancel).
    void command(int id);
    // The title bar's close: whether the window may close now.
    bool may_close() const { return !busy_; }
    bool busy() const { return busy_; }
    // The worker's message arrived.
    void extraction_done();

    // How the worker is run: a thread of its own (tests may run it inline).
    using Runner = std::function<void(StartRecord)>;
    void set_runner(Runner runner) { runner_ = std::move(runner); }
    // The backend the worker asks when the archive needs a security key.
    void set_fido(std::shared_ptr<FidoBackend> fido) { fido_ = std::move(fido); }

private:
    void extract();
    void browse();

    SfxView& view_;
    fs::path read_path_;
    bool needs_password_ = false;
    bool busy_ = false;
    Runner runner_;
    std::shared_ptr<FidoBackend> fido_;
    platform::Thread worker_;
};

// The PIN prompt of the security key for a worker thread: a box on the
// window thread, which the worker waits for.
FidoPinPrompt pin_prompt_through(SfxView& view);

}  // namespace varlo::sfx
