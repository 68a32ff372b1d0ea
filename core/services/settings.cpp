#include "core/services/settings.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <variant>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "core/base/util.h"
#include "core/formats/table.h"
#include "core/platform/file_write.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"
#include "core/platform/paths.h"

namespace varlo {

// The lenient forms a profile's fields are read in. Hand-edited files and
// files of older versions spell formats and levels in many ways; what is
// written is always the one exact name.
namespace settings_codecs {

using json::detail::Fail;
using json::detail::invalid_type;
using json::detail::Scalar;

// Scalars written as their name; `Self` says what it reads.
template <class Self, class E>
struct NameCodec {
    static Fail open(E&, bool array, std::unique_ptr<json::detail::Container>&) {
        return json::detail::invalid_container(array, Self::expected());
    }
    static bool present(const E&) { return true; }
    static void write(std::string& out, E value) { json::detail::append_string(out, to_name(value)); }
};

struct Format : NameCodec<Format, ArchiveFormat> {
    static std::string expected() { return "a format name"; }
    static Fail read(ArchiveFormat& out, const Scalar& s) {
        if (s.type != Scalar::Type::string) return invalid_type(s, expected());
        // The written names use "_" where the lenient parser knows ".".
        std::string dotted(s.text);
        for (char& c : dotted)
            if (c == '_') c = '.';
        if (auto f = parse_format_name(dotted)) {
            out = *f;
            return {};
        }
        if (s.text == "seven_z") {
            out = ArchiveFormat::seven_z;
            return {};
        }
        return fmt::format("nieznany format {}", s.text);
    }
};

struct Level : NameCodec<Level, varlo::Level> {
    static std::string expected() { return "a level name"; }
    static Fail read(varlo::Level& out, const Scalar& s) {
        if (s.type != Scalar::Type::string) return invalid_type(s, expected());
        if (auto l = parse_level(s.text)) {
            out = *l;
            return {};
        }
        return fmt::format("nieznany poziom {}", s.text);
    }
};

// A suite is its exact name, or an object whose one key is that name and
// whose value is null (the form an enumeration variant may also take).
struct Suite : NameCodec<Suite, varlo::Suite> {
    static std::string expected() { return "a suite name"; }
    static Fail read(varlo::Suite& out, const Scalar& s) {
        if (s.type != Scalar::Type::string) return invalid_type(s, expected());
        return assign(out, s.text);
    }
    static Fail open(varlo::Suite& out, bool array, std::unique_ptr<json::detail::Container>& c) {
        if (array) return json::detail::invalid_container(true, expected());
        c = std::make_unique<Tagged>(out);
        return {};
    }

private:
    static Fail assign(varlo::Suite& out, std::string_view name) {
        auto suite = suite_from_name(name);
        if (!suite) return std::string("unknown suite");
        out = *suite;
        return {};
    }

    struct NullOnly {
        static std::string expected() { return "null"; }
        static Fail read(std::monostate&, const Scalar& s) {
            if (s.type != Scalar::Type::null) return invalid_type(s, expected());
            return {};
        }
        static Fail open(std::monostate&, bool array, std::unique_ptr<json::detail::Container>&) {
            return json::detail::invalid_container(array, expected());
        }
    };

    class Tagged final : public json::detail::Container {
    public:
        explicit Tagged(varlo::Suite& out) : out_(out) {}
        Fail key(std::string_view key, json::detail::Target& target) override {
            if (seen_) return std::string("invalid length, expected a map with one key");
            seen_ = true;
            target = json::detail::target_of<std::monostate, NullOnly>(unit_);
            return assign(out_, key);
        }
        Fail finish() override {
            if (!seen_) return std::string("invalid length, expected a map with one key");
            return {};
        }

    private:
        varlo::Suite& out_;
        std::monostate unit_;
        bool seen_ = false;
    };
};

struct DeleteSources : NameCodec<DeleteSources, varlo::DeleteSources> {
    static std::string expected() { return "a string"; }
    static Fail read(varlo::DeleteSources& out, const Scalar& s) {
        if (s.type != Scalar::Type::string) return invalid_type(s, expected());
        // Only the two exact words remove anything; every other text keeps the sources.
        if (s.text == "wipe")
            out = varlo::DeleteSources::wipe;
        else if (s.text == "delete")
            out = varlo::DeleteSources::del;
        else
            out = varlo::DeleteSources::keep;
        return {};
    }
};

}  // namespace settings_codecs

namespace {

Profile builtin(std::string name, ArchiveFormat format, Level level, Suite suite, bool password,
                std::uint64_t volume_size) {
    Profile p;
    p.name = std::move(name);
    p.format = format;
    p.level = level;
    p.suite = suite;
    p.password = password;
    p.hide_names = true;
    p.volume_size = volume_size;
    p.delete_sources = DeleteSources::keep;
    p.sfx = false;
    p.builtin = true;
    return p;
}

// True when the text is empty or only Unicode white space (White_Space property).
bool is_blank(std::string_view text) {
    return trim_white_space(text).empty();
}

// The whole file, or why it cannot be used: a missing file, anything but a
// regular file, a read error, or more than MAX_SETTINGS_SIZE bytes.
Result<std::string> read_settings_bytes(const fs::path& file) {
    // Not waiting: a FIFO put in the file's place must not hang the start.
    VARLO_TRY(platform::FileHandle f, platform::open_read_nowait(file));
    VARLO_TRY(const platform::FileMeta meta, platform::query_metadata(f));
    if (meta.type != platform::NodeType::file)
        return CoreError::io_condition("plik ustawień nie jest zwykłym plikiem");
    if (meta.size > MAX_SETTINGS_SIZE)
        return CoreError::limit("plik ustawień jest za duży");
    // One byte more than allowed shows a file that grew after it was measured.
    std::string bytes(MAX_SETTINGS_SIZE + 1, '\0');
    VARLO_TRY(const std::size_t got, f.read_some(bytes.data(), bytes.size()));
    if (got > MAX_SETTINGS_SIZE) return CoreError::limit("plik ustawień jest za duży");
    bytes.resize(got);
    return bytes;
}

Result<Settings> read_settings_file(const fs::path& file) {
    VARLO_TRY(const std::string bytes, read_settings_bytes(file));
    return parse_settings(bytes);
}

}  // namespace

const std::array<Profile, 7> BUILTIN_PROFILES = {
    builtin("Normalne", ArchiveFormat::varlo, Level::normal, Suite::cascade, false, 0),
    builtin("Szybkie pakowanie", ArchiveFormat::varlo, Level::fast, Suite::cascade, false, 0),
    builtin("Maksymalna kompresja", ArchiveFormat::varlo, Level::max, Suite::cascade, false, 0),
    builtin("Bezpieczna wysyłka", ArchiveFormat::varlo, Level::normal, Suite::cascade3, true, 0),
    builtin("Załącznik e-mail (części 19 MB)", ArchiveFormat::varlo, Level::normal,
            Suite::cascade, true, 19922944),
    builtin("Zgodny ZIP (AES-256)", ArchiveFormat::zip, Level::normal, Suite::aes256, true, 0),
    builtin("7z (AES-256, ukryte nazwy)", ArchiveFormat::seven_z, Level::normal, Suite::aes256,
            true, 0),
};

std::string default_update_url() { return fmt::format("https://{}/manifest.json", UPDATE_HOST); }

Settings default_settings() {
    Settings s;
    s.last_profile = "Normalne";
    return s;
}

fs::path settings_path() {
    return platform::data_dir() / SETTINGS_FILE_NAME;
}

Result<Settings> parse_settings(std::string_view text) {
    VARLO_TRY(Settings s, json::read<Settings>(text));
    if (is_blank(s.update_url)) s.update_url = default_update_url();
    return s;
}

std::string settings_text(const Settings& settings) { return json::write_pretty(settings); }

Settings load_settings() { return load_settings_from(settings_path()); }

namespace {

// Paths whose last load failed while a file stood there. A read error can
// pass (a network folder, a busy disk) and leave a valid file behind that
// the defaults in memory would then replace at the next save.
std::mutex unusable_mutex;
std::set<fs::path> unusable_files;

void remember_load(const fs::path& file, bool failed) {
    const std::lock_guard lock(unusable_mutex);
    if (failed)
        unusable_files.insert(file);
    else
        unusable_files.erase(file);
}

}  // namespace

bool settings_load_failed(const fs::path& file) {
    const std::lock_guard lock(unusable_mutex);
    return unusable_files.count(file) != 0;
}

Settings load_settings_from(const fs::path& file) {
    auto s = read_settings_file(file);
    const auto meta = platform::query_metadata(file);
    remember_load(file, !s && static_cast<bool>(meta));
    return s ? std::move(s).value() : default_settings();
}

Status save_settings(const Settings& settings) { return save_settings_to(settings_path(), settings); }

Status save_settings_to(const fs::path& file, const Settings& settings) {
    // A file that could not be used, now or when it was loaded, would
    // otherwise be replaced by the defaults, taking the user's profiles with
    // it. Such a file is kept beside the new one.
    const auto meta = platform::query_metadata(file);
    if (meta && meta->type == platform::NodeType::file &&
        (settings_load_failed(file) || !read_settings_file(file))) {
        fs::path backup = file;
        backup += ".bak";
        VARLO_CHECK(platform::rename_replace(file, backup));
    }
    VARLO_CHECK(platform::write_atomic(file, settings_text(settings)));
    remember_load(file, false);
    return {};
}

std::vector<Profile> profiles_with_builtins(const std::vector<Profile>& saved) {
    std::vector<Profile> out(BUILTIN_PROFILES.begin(), BUILTIN_PROFILES.end());
    for (const Profile& p : saved) {
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const Profile& q) { return q.name == p.name; });
        Profile copy = p;
        copy.builtin = false;
        if (it != out.end())
            *it = std::move(copy);
        else
            out.push_back(std::move(copy));
    }
    return out;
}

void put_profile(Settings& settings, Profile profile) {
    profile.builtin = false;
    auto& list = settings.profiles;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Profile& q) { return q.name == profile.name; });
    if (it != list.end())
        *it = std::move(profile);
    else
        list.push_back(std::move(profile));
}

}  // namespace varlo
