// What the window program remembers between runs: the settings file
// "ustawienia.json" in the data folder, and the pack profiles kept inside it.
//
// Reading never fails: a missing, unreadable or invalid file gives the
// defaults, so a damaged file never stops a program from starting. Saving
// replaces the whole file at once; a file that exists but cannot be read or
// parsed is first moved aside to "ustawienia.json.bak", so the preferences
// and profiles it may still hold are never written over.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/base/json.h"

namespace varlo {

namespace fs = std::filesystem;

inline constexpr std::string_view SETTINGS_FILE_NAME = "ustawienia.json";
// A larger settings file is unusable: nothing this program writes comes near it.
inline constexpr std::uint64_t MAX_SETTINGS_SIZE = std::uint64_t{1} << 20;

// The lenient readers of a profile's fields; each writes the field's name.
namespace settings_codecs {
struct Format;
struct Level;
struct Suite;
struct DeleteSources;
}  // namespace settings_codecs

// A named set of pack options that the pack page applies in one choice.
struct Profile {
    std::string name;
    ArchiveFormat format = ArchiveFormat::varlo;
    Level level = Level::normal;
    Suite suite = Suite::cascade;
    bool password = false;
    bool hide_names = false;
    std::uint64_t volume_size = 0;  // bytes of each part; 0 = one file
    DeleteSources delete_sources = DeleteSources::keep;
    bool sfx = false;
    bool builtin = false;  // true only for built-ins as profiles_with_builtins returns them

    bool operator==(const Profile&) const = default;

    static constexpr std::string_view json_name = "Profile";
    template <class V, class Self>
    static void json_fields(V& v, Self& p) {
        using json::Presence;
        using json::via;
        v.field("name", p.name, Presence::required);
        v.field("format", p.format, Presence::required, via<settings_codecs::Format>);
        v.field("level", p.level, Presence::required, via<settings_codecs::Level>);
        v.field("suite", p.suite, Presence::required, via<settings_codecs::Suite>);
        v.field("password", p.password, Presence::required);
        v.field("hide_names", p.hide_names, Presence::required);
        v.field("volume_size", p.volume_size, Presence::required);
        v.field("delete_sources", p.delete_sources, Presence::required,
                via<settings_codecs::DeleteSources>);
        v.field("sfx", p.sfx, Presence::required);
        v.field("builtin", p.builtin, Presence::optional);
    }
};

// The 47-character manifest address on the build's update host.
std::string default_update_url();

// The record of the settings file. A member's initial value is what a valid
// file without that key gives; `default_settings` is what no usable file gives.
struct Settings {
    std::string language = "pl";  // "pl", "en", "de", "fr", "cs"; any other text shows Polish
    std::string theme = "dark";   // "system", "light" or "dark"; any other text counts as dark
    bool protect_close = false;
    std::vector<Profile> profiles;  // the user's saved profiles, in the order saved
    std::string last_profile;
    bool check_updates = true;
    std::int64_t last_update_check = 0;  // Unix seconds; 0 = never
    std::string update_url = default_update_url();
    bool open_folder_after = true;  // carried from reading to writing, consulted by nothing

    bool operator==(const Settings&) const = default;

    static constexpr std::string_view json_name = "Settings";
    template <class V, class Self>
    static void json_fields(V& v, Self& s) {
        using json::Presence;
        v.field("language", s.language, Presence::optional);
        v.field("theme", s.theme, Presence::optional);
        v.field("protect_close", s.protect_close, Presence::optional);
        v.field("profiles", s.profiles, Presence::optional);
        v.field("last_profile", s.last_profile, Presence::optional);
        v.field("check_updates", s.check_updates, Presence::optional);
        v.field("last_update_check", s.last_update_check, Presence::optional);
        v.field("update_url", s.update_url, Presence::optional);
        v.field("open_folder_after", s.open_folder_after, Presence::optional);
    }
};

// The seven built-in profiles, in the order the pack page lists them.
extern const std::array<Profile, 7> BUILTIN_PROFILES;

Settings default_settings();

// The file in the data folder.
fs::path settings_path();

// The record of a settings file's text, or the reason it is invalid. An
// `update_url` that is blank (only Unicode white space) becomes the default address.
Result<Settings> parse_settings(std::string_view text);
// The exact bytes that saving writes: two-space indentation, keys in field
// order, no line end after the closing brace.
std::string settings_text(const Settings& settings);

// Reads the settings file; every failure gives `default_settings`.
Settings load_settings();
Settings load_settings_from(const fs::path& file);
// Whether the last load of the file found one there that could not be used
// (until a save replaces it): the record in memory then holds the defaults,
// not the preferences the file may still hold.
bool settings_load_failed(const fs::path& file);

// Writes the whole record (io errors only). An existing regular file that
// cannot be read or parsed is moved to "ustawienia.json.bak" first.
Status save_settings(const Settings& settings);
Status save_settings_to(const fs::path& file, const Settings& settings);

// The list the pack page offers: the built-ins, each replaced in place by a
// saved profile of the same name (the last one of that name wins), then the
// other saved profiles in file order; only untouched built-ins are `builtin`.
std::vector<Profile> profiles_with_builtins(const std::vector<Profile>& saved);

// Stores a profile in the record: in place of the first one of its name, else
// at the end; stored with `builtin` false.
void put_profile(Settings& settings, Profile profile);

}  // namespace varlo
