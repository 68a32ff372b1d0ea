/*
 * Turns the command-line arguments into either an exit code or a start action, and carries such an
 * action out through the AppState's Flows. decide_startup tests the worker switch first, then
 * "--ctx", then the registration switches, and takes what is left as plain paths; it needs no
 * AppState. perform_start_action later moves the action's paths into the matching flow. Leftover
 * removal and the update check stand apart from that route; the check shares the settings in
 * app.flow and holds its guards only for short scopes.
 */
#include "gui/startup.h"

#include <algorithm>

#include "core/base/error.h"
#include "core/base/util.h"
#include "core/services/i18n.h"
#include "core/services/settings.h"
#include "core/services/update.h"
#include "gui/collector.h"
#include "gui/ui_integration_xdg.h"

namespace varlo::gui {

namespace {

// One row of the "--ctx" verb table. with_password is all that tells "pack-password" from
// "pack-options", since both give StartKind::pack_options.
struct VerbSpec {
    std::string_view verb;
    StartKind kind;
    bool with_password;
};

// Searched from the top, so the first row with a given verb wins. A new StartKind needs a case in
// perform_start_action as well as a row here.
constexpr VerbSpec VERBS[] = {
    {"pack-here", StartKind::pack_here, false},
    {"inspect-links", StartKind::inspect_links, false},
    {"pack", StartKind::pack, false},
    {"pack-options", StartKind::pack_options, false},
    {"pack-password", StartKind::pack_options, true},
    {"open", StartKind::open, false},
    {"unpack-here", StartKind::unpack_here, false},
    {"unpack-folder", StartKind::unpack_folder, false},
    {"verify", StartKind::verify, false},
    {"hash", StartKind::hash, false},
    {"send", StartKind::send, false},
    {"repair", StartKind::repair, false},
};

// The registration switches and what each runs.
struct RegistrationSwitch {
    std::string_view name;
    // Gives nothing on success and the error's text on failure; run_registration_switch derives
    // the exit code from that.
    IntegrationResult (*run)();
};
constexpr RegistrationSwitch REGISTRATION_SWITCHES[] = {
    {"--register", register_shell_user},
    {"--unregister", unregister_shell_user},
    {"--register-machine", register_shell_machine},
    {"--unregister-machine", unregister_shell_machine},
};

// The pointer leads into the constexpr table, so it stays valid for the whole run; null means the
// name is no switch.
const RegistrationSwitch* find_registration_switch(std::string_view name) {
    for (const RegistrationSwitch& sw : REGISTRATION_SWITCHES)
        if (sw.name == name) return &sw;
    return nullptr;
}

// Judges the entry itself, so a symlink to a regular file does not count. An error gives false
// instead of throwing.
bool is_regular_file_here(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// A dangling symlink counts as present. Any error counts as absent, which keeps is_update_leftover
// from approving a removal it could not confirm.
bool exists_here(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// The names a box lists of the paths a one-archive verb passes over.
constexpr std::size_t PASSED_OVER_SHOWN = 10;

// A verb that acts on one archive was given several: the user learns which
// one it takes and which it leaves, rather than losing them unseen.
void tell_paths_passed_over(AppState& app, const std::vector<fs::path>& paths) {
    if (paths.size() < 2) return;
    const auto name = [](const fs::path& p) { return display_safe(utf8_lossy(p.native())); };
    std::string others;
    // Starts at 1 because the first path is the one acted on. With 14 paths, 13 are passed over:
    // paths 1 to 10 are named and the closing line counts 13 - 10 = 3 more.
    for (std::size_t i = 1; i < paths.size() && i <= PASSED_OVER_SHOWN; ++i) {
        if (!others.empty()) others += "\n";
        others += name(paths[i]);
    }
    if (paths.size() - 1 > PASSED_OVER_SHOWN)
        others += "\n" + translate_fmt("…i {0} więcej",
                                       {std::to_string(paths.size() - 1 - PASSED_OVER_SHOWN)});
    info_box(app, "Varlo",
             translate_fmt("To polecenie działa na jednym archiwum naraz: {0}.\nPominięto "
                           "pozostałe zaznaczone:\n{1}",
                           {name(paths.front()), others}));
}

}  // namespace

StartAction start_action_for_verb(std::string_view verb, std::vector<fs::path> paths) {
    for (const VerbSpec& v : VERBS) {
        if (v.verb != verb) continue;
        return StartAction{v.kind, std::move(paths), v.with_password};
    }
    return {};
}

StartAction start_action_for_paths(std::vector<fs::path> paths) {
    if (paths.empty()) return {};
    // The count is tested before paths[0] is read. Two archives given together therefore go to the
    // pack page.
    if (paths.size() == 1 && (is_archive_path(paths[0]) || is_volume_part_path(paths[0])))
        return {StartKind::open, std::move(paths), false};
    return {StartKind::pack_options, std::move(paths), false};
}

// Never gives none, so with this default a "--ctx" run always goes on to a window.
std::optional<std::vector<fs::path>> collect_alone(std::string_view /*verb*/,
                                                   std::vector<fs::path> own) {
    sort_collected_paths(own);
    return own;
}

Startup run_registration_switch(std::string_view name) {
    Startup s;
    s.registration = true;
    const RegistrationSwitch* sw = find_registration_switch(name);
    // A name outside the table fails like a switch that ran and failed: the unsupported error's
    // text becomes the message and the exit code is 1.
    const IntegrationResult failed =
        sw ? sw->run() : IntegrationResult(CoreError::unsupported(std::string(name)).message());
    s.exit_code = failed ? 1 : 0;
    s.message = failed.value_or("");
    return s;
}

bool is_registration_switch(std::string_view arg) { return find_registration_switch(arg) != nullptr; }

Startup decide_startup(std::span<const std::string> args, Flows& flows, const ContextCollection& collect) {
    Startup s;
    if (!args.empty() && args[0] == "--inspect-links-worker") {
        // The worker needs no window and no settings: it is decided first.
        s.exit_code = args.size() < 2 ? 2 : flows.run_links_worker(fs::path(args[1]));
        return s;
    }
    if (args.size() >= 3 && args[0] == "--ctx") {
        const std::string verb = utf8_lossy(args[1]);
        // Every path after the verb is one of the selection, as if each had
        // come from a copy of its own.
        std::vector<fs::path> own(args.begin() + 2, args.end());
        // The result replaces the process's own paths, which were moved away, and may hold more
        // than those.
        std::optional<std::vector<fs::path>> paths = collect(verb, std::move(own));
        if (!paths) {
            s.exit_code = 0;  // a running copy took the path
            return s;
        }
        s.action = start_action_for_verb(verb, std::move(*paths));
        return s;
    }
    // Only the first argument is tested; the same text in a later place is taken as a path.
    if (!args.empty() && is_registration_switch(args[0])) return run_registration_switch(args[0]);
    std::vector<fs::path> paths;
    for (const std::string& a : args) paths.emplace_back(a);
    s.action = start_action_for_paths(std::move(paths));
    return s;
}

void perform_start_action(AppState& app, StartAction action) {
    // Without flows nothing happens, not even the switch to the home page.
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
            // Copied into the flow because start_pack is given no inputs of its own. The write
            // guard ends with this statement, so it is not held during that call.
            app.flow.write()->inputs = paths;
            // This verb starts packing without the options page, so the settings are fixed here
            // instead of coming from the user.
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
            // front() below needs at least one path; an empty selection leaves the page as it is.
            if (paths.empty()) break;
            tell_paths_passed_over(app, paths);
            f.open_archive(app, paths.front(), OpenPurpose::browse);
            break;
        case StartKind::unpack_here:
        case StartKind::unpack_folder:
        case StartKind::verify: {
            const BatchKind kind = action.kind == StartKind::unpack_here     ? BatchKind::unpack_here
                                   : action.kind == StartKind::unpack_folder ? BatchKind::unpack_folder
                                                                             : BatchKind::verify;
            // Replaces any batch already there. run_next_batch_item gets only the AppState, so the
            // batch must be in place, and the guard released, before it is called.
            app.flow.write()->batch.emplace(kind, std::move(paths));
            f.run_next_batch_item(app);
            break;
        }
        case StartKind::hash:
            f.start_task(app, HashRequest{std::move(paths), {}}, "hash", std::string(translate("Obliczanie SHA-256")));
            break;
        case StartKind::send: f.open_send_page(app, std::move(paths)); break;
        case StartKind::repair:
            if (paths.empty()) break;
            tell_paths_passed_over(app, paths);
            f.start_repair(app, paths.front());
            break;
    }
}

bool is_update_leftover(const fs::path& folder, const std::string& name) {
    constexpr std::string_view OLD = ".old";
    // The <= also rejects a file named just ".old", so the base cut out below is never empty at
    // first.
    if (name.size() <= OLD.size() || name.compare(name.size() - OLD.size(), OLD.size(), OLD) != 0)
        return false;
    if (!is_regular_file_here(folder / name)) return false;
    // The file it stands for: "tool.exe" for tool.exe.old, "LICENSE" for
    // LICENSE..old, named back by the update's own rule.
    std::string base = name.substr(0, name.size() - OLD.size());
    // tool.exe.old tries only "tool.exe". LICENSE..old tries "LICENSE." and then, with the dot
    // dropped, "LICENSE". A base counts only if old_name leads back to this very name, so
    // notes.old beside a plain notes stays: that one's copy would be notes..old.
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
    // Names are gathered before anything is removed, because the test looks for sibling files.
    // Deleting tool.exe.old during the walk could change the answer for tool.exe.old.old.
    std::vector<std::string> doomed;
    for (const fs::directory_entry& entry : it) {
        const std::string name = entry.path().filename().native();
        if (is_update_leftover(folder, name)) doomed.push_back(name);
    }
    // A file that cannot be removed is passed over without a report and qualifies again at the
    // next call.
    for (const std::string& name : doomed) fs::remove(folder / name, ec);
}

void silent_update_check(AppState& app, std::int64_t now_unix) {
    if (!app.flows) return;
    // Filled under the write guard and saved after its release, so the lock is not held while the
    // file is written.
    Settings settings;
    {
        // This scope drops the read guard before the write guard is taken below; holding both in
        // one thread could block it on itself.
        auto flow = app.flow.read();
        if (!flow->settings.check_updates || trim_ascii_space(flow->settings.update_url).empty()) return;
    }
    if (!app.flows->has_release_key()) return;
    {
        auto flow = app.flow.write();
        // A clock set before 1970 gives a negative time, which is stored as 0.
        flow->settings.last_update_check = std::max<std::int64_t>(now_unix, 0);
        settings = flow->settings;
    }
    // A settings file that failed to load stays as it is until the user
    // changes a setting (that save keeps it as ustawienia.json.bak): the time
    // of the check, which nothing reads, is no reason to replace it.
    if (!settings_load_failed(settings_path())) (void)save_settings(settings);
    // Reached even when the save was skipped or failed, since its result is discarded.
    app.flows->start_update_check(app, false);
}

}  // namespace varlo::gui
