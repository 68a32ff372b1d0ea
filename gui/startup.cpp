#include "gui/startup.h"

#include <algorithm>

#include "core/error.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "core/update.h"
#include "core/util.h"

namespace varlo::gui {

namespace {

struct VerbSpec {
    std::string_view verb;
    StartKind kind;
    bool with_password;
};

constexpr VerbSpec kVerbs[] = {
    {"pack-here", StartKind::pack_here, false},     {"inspect-links", StartKind::inspect_links, false},
    {"pack", StartKind::pack, false},               {"pack-options", StartKind::pack_options, false},
    {"pack-password", StartKind::pack_options, true}, {"open", StartKind::open, false},
    {"unpack-here", StartKind::unpack_here, false}, {"unpack-folder", StartKind::unpack_folder, false},
    {"verify", StartKind::verify, false},           {"hash", StartKind::hash, false},
    {"send", StartKind::send, false},               {"repair", StartKind::repair, false},
};

constexpr std::string_view kRegistrationSwitches[] = {"--register", "--unregister", "--register-machine",
                                                      "--unregister-machine"};

bool is_regular_file_here(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

bool exists_here(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

StartAction start_action_for_verb(std::string_view verb, std::vector<fs::path> paths) {
    for (const VerbSpec& v : kVerbs) {
        if (v.verb != verb) continue;
        StartAction a{v.kind, std::move(paths), v.with_password};
        if ((a.kind == StartKind::open || a.kind == StartKind::repair) && a.paths.size() > 1) a.paths.resize(1);
        return a;
    }
    return {};
}

StartAction start_action_for_paths(std::vector<fs::path> paths) {
    if (paths.empty()) return {};
    if (paths.size() == 1 && (is_archive_path(paths[0]) || is_volume_part_path(paths[0])))
        return {StartKind::open, std::move(paths), false};
    return {StartKind::pack_options, std::move(paths), false};
}

std::optional<std::vector<fs::path>> collect_context_paths(std::string_view /*verb*/, fs::path own) {
    // Each run acts on its own path until selections are collected into one window.
    return std::vector<fs::path>{std::move(own)};
}

Startup run_registration_switch(std::string_view name) {
    Startup s;
    s.exit_code = 1;
    s.message = CoreError::unsupported("integracja z menu kontekstowym nie jest jeszcze dostępna (" +
                                       std::string(name) + ")")
                    .message();
    return s;
}

bool is_registration_switch(std::string_view arg) {
    return std::find(std::begin(kRegistrationSwitches), std::end(kRegistrationSwitches), arg) !=
           std::end(kRegistrationSwitches);
}

Startup decide_startup(std::span<const std::string> args, Flows& flows) {
    Startup s;
    if (!args.empty() && args[0] == "--inspect-links-worker") {
        // The worker needs no window and no settings: it is decided first.
        s.exit_code = args.size() < 2 ? 2 : flows.run_links_worker(fs::path(args[1]));
        return s;
    }
    if (args.size() >= 3 && args[0] == "--ctx") {
        const std::string verb = utf8_lossy(args[1]);
        std::optional<std::vector<fs::path>> paths = collect_context_paths(verb, fs::path(args[2]));
        if (!paths) {
            s.exit_code = 0;  // a running copy took the path
            return s;
        }
        s.action = start_action_for_verb(verb, std::move(*paths));
        return s;
    }
    if (!args.empty() && is_registration_switch(args[0])) return run_registration_switch(args[0]);
    std::vector<fs::path> paths;
    for (const std::string& a : args) paths.emplace_back(a);
    s.action = start_action_for_paths(std::move(paths));
    return s;
}

void perform_start_action(AppState& app, StartAction action) {
    if (!app.flows) return;
    Flows& f = *app.flows;
    std::vector<fs::path>& paths = action.paths;
    switch (action.kind) {
        case StartKind::none: show_page(app, Page::home); break;
        case StartKind::pack_here:
            f.open_pack_page(app, std::move(paths), false);
            show_page(app, Page::pack_options);
            break;
        case StartKind::inspect_links: f.start_link_analysis(app, std::move(paths)); break;
        case StartKind::pack: {
            const fs::path output = f.default_pack_output(paths, extension(ArchiveFormat::varlo));
            app.flow.write()->inputs = paths;
            PackOptions o;
            o.threads = 0;
            o.volume_size = 0;
            o.block_size = DEFAULT_BLOCK_SIZE;
            o.kdf = KdfParams{262144, 3, 4};
            o.overwrite = false;
            o.hide_names = true;
            o.delete_sources = DeleteSources::keep;
            o.level = Level::normal;
            o.suite = Suite::none;
            o.format = ArchiveFormat::varlo;
            f.start_pack(app, output, std::move(o));
            break;
        }
        case StartKind::pack_options: f.open_pack_page(app, std::move(paths), action.with_password); break;
        case StartKind::open:
            if (!paths.empty()) f.open_archive(app, paths.front(), OpenPurpose::browse);
            break;
        case StartKind::unpack_here:
        case StartKind::unpack_folder:
        case StartKind::verify: {
            const BatchKind kind = action.kind == StartKind::unpack_here     ? BatchKind::unpack_here
                                   : action.kind == StartKind::unpack_folder ? BatchKind::unpack_folder
                                                                             : BatchKind::verify;
            app.flow.write()->batch.emplace(kind, std::move(paths));
            f.run_next_batch_item(app);
            break;
        }
        case StartKind::hash:
            f.start_task(app, HashRequest{std::move(paths), {}}, "hash", std::string(translate("Obliczanie SHA-256")));
            break;
        case StartKind::send: f.open_send_page(app, std::move(paths)); break;
        case StartKind::repair:
            if (!paths.empty()) f.start_repair(app, paths.front());
            break;
    }
}

bool is_update_leftover(const fs::path& folder, const std::string& name) {
    constexpr std::string_view kOld = ".old";
    if (name.size() <= kOld.size() || name.compare(name.size() - kOld.size(), kOld.size(), kOld) != 0) return false;
    if (!is_regular_file_here(folder / name)) return false;
    // The file it stands for: "tool.exe" for tool.exe.old, "LICENSE" for
    // LICENSE..old, named back by the update's own rule.
    std::string base = name.substr(0, name.size() - kOld.size());
    for (int i = 0; i < 2 && !base.empty(); ++i) {
        if (update::old_name(folder / base).filename().native() == name && exists_here(folder / base)) return true;
        if (base.back() != '.') break;
        base.pop_back();
    }
    return false;
}

void remove_update_leftovers(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    std::vector<std::string> doomed;
    for (const fs::directory_entry& entry : it) {
        const std::string name = entry.path().filename().native();
        if (is_update_leftover(folder, name)) doomed.push_back(name);
    }
    for (const std::string& name : doomed) fs::remove(folder / name, ec);
}

void silent_update_check(AppState& app, std::int64_t now_unix) {
    if (!app.flows) return;
    Settings settings;
    {
        auto flow = app.flow.read();
        if (!flow->settings.check_updates || trim_ascii_space(flow->settings.update_url).empty()) return;
    }
    if (!app.flows->has_release_key()) return;
    {
        auto flow = app.flow.write();
        flow->settings.last_update_check = std::max<std::int64_t>(now_unix, 0);
        settings = flow->settings;
    }
    (void)save_settings(settings);
    app.flows->start_update_check(app, false);
}

}  // namespace varlo::gui
