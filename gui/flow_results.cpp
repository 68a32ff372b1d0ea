// The result pages: what each finished task shows, and where a failure goes.
// Every name that came from an archive, a checksum file or the file system
// passes display_safe, so no name can forge or reorder a line.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/base/util.h"
#include "core/platform/wording.h"
#include "core/services/i18n.h"
#include "gui/flow.h"
#include "gui/preview.h"

namespace varlo::gui {

namespace {

std::string tr(std::string_view s) { return std::string(translate(s)); }
std::string safe(std::string_view s) { return display_safe(s); }
std::string safe_path(const fs::path& p) { return display_safe(utf8_lossy(p.native())); }

// UTF-16 units of UTF-8 text: a four-byte sequence counts two.
std::size_t utf16_units(std::string_view s) {
    // Only bytes that start a character count: continuation bytes (10xxxxxx) are skipped, and a
    // lead byte of 0xF0 or more adds two for the surrogate pair it needs. So "ą" (2 bytes) and "→"
    // (3 bytes) count 1, and an emoji of 4 bytes counts 2.
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) == 0x80) continue;
        n += (c >= 0xF0) ? 2 : 1;
    }
    return n;
}

// The lines of a page, which stop growing once the text box could show no
// more: millions of names cost no more than the box holds.
class Lines {
public:
    void add(std::string line) {
        // From the second line on, two more units are charged for the "\r\n" that show_result_page
        // puts between lines. Change the separator there and this cost has to follow.
        const std::size_t cost = utf16_units(line) + (lines_.empty() ? 0 : 2);
        if (units_ + cost > RESULT_TEXT_LIMIT) {
            // The count is pinned at the limit once a line does not fit. Each later line then
            // costs at least its two separator units and is refused too, so a shorter line cannot
            // slip in after a dropped one and leave an unseen gap in the middle of the text.
            units_ = RESULT_TEXT_LIMIT;
            return;
        }
        units_ += cost;
        lines_.push_back(std::move(line));
    }
    // An empty list adds nothing, neither the blank line nor the heading, so callers need no test
    // of their own. The items go through safe here and must come in raw; the heading is taken as
    // it is and has to be the program's own text.
    void block(std::string_view heading, const std::vector<std::string>& items) {
        if (items.empty()) return;
        add("");
        add(std::string(heading));
        for (const std::string& item : items) add("  " + safe(item));
    }
    // Call this last: the lines are moved out while units_ keeps its count, so the object is not
    // fit for building a second page.
    std::vector<std::string> take() { return std::move(lines_); }

private:
    std::vector<std::string> lines_;
    std::size_t units_ = 0;
};

// Converting a double outside the target's range is undefined behaviour in C++, so NaN, negative
// and huge values are caught first. The literal in the second test rounds to 2^64 as a double,
// which is exactly the first value that no longer fits.
std::uint64_t saturating(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

constexpr std::string_view RENAMED_HEADING = "Pliki już istniały - zapisano pod nową nazwą:";

// Both names pass safe here, so the finished line can be stored and printed later without another
// pass. keep_batch_renames and batch_result_page depend on that.
std::string renamed_line(std::string_view old_name, std::string_view new_name) {
    return safe(old_name) + " → " + safe(new_name);
}

std::string files_word(std::uint64_t n) { return plural(n, "plik", "pliki", translate("plików")); }
std::string folders_word(std::uint64_t n) { return plural(n, "folder", "foldery", translate("folderów")); }

std::string time_line(double seconds, std::uint64_t bytes, std::uint64_t threads) {
    // The time is raised to at least 0.001 s for the division, so a run measured as 0 seconds
    // gives a finite speed: 5000 bytes in 0 s count as 5,000,000 bytes per second. The duration
    // shown beside it is the unchanged value.
    return translate_fmt("Czas: {0} ({1}/s), {2}",
                         {format_duration(seconds), format_size(saturating(static_cast<double>(bytes) / std::max(seconds, 0.001))),
                          plural(threads, translate("wątek"), translate("wątki"), translate("wątków"))});
}

// The status words of a check's rows, each padded to the widest of them in
// the window's language and followed by two spaces: the names start in one
// column of the monospaced box whatever the language's words are ("OK" is
// the same in every language, "MANQUANT" and "NON CONFORME" are not).
struct CheckColumn {
    std::string mismatched;
    std::string missing;
    std::string ok;
};

CheckColumn check_column() {
    // The translated rows give the status before the name's place.
    const auto status = [](std::string_view row) {
        // Filling the row's placeholder with an empty text leaves the status word and its padding;
        // the padding is then cut, so the width below is measured on the word alone.
        std::string text = translate_fmt(row, {std::string_view()});
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text;
    };
    CheckColumn c{status("NIEZGODNY  {0}"), status("BRAK       {0}"), "OK"};
    const std::size_t width =
        std::max({utf16_units(c.mismatched), utf16_units(c.missing), utf16_units(c.ok)});
    // With the Polish words the width is 9 ("NIEZGODNY"), so every entry becomes 11 units long:
    // "BRAK" gets 7 spaces, "OK" gets 9 and "NIEZGODNY" gets 2. The rows of check_result_page can
    // then append a name directly.
    for (std::string* word : {&c.mismatched, &c.missing, &c.ok})
        word->append(width - utf16_units(*word) + 2, ' ');
    return c;
}

// Gives the file name without its folder, already passed through safe_path, or an empty string
// when the flow holds no archive. Callers put it into lines as it is.
std::string archive_name(AppState& app) {
    auto flow = app.flow.read();
    return flow->archive_path ? safe_path(flow->archive_path->filename()) : std::string();
}

// A batch line of a task's result; an extraction's or a test's also sets
// the folder the final page offers.
void add_result_line(AppState& app, std::string line, bool problem, std::optional<fs::path> folder, bool set_folder) {
    // With set_folder true, an empty folder clears the one the batch held before; with false, the
    // earlier one stays. The write guard lives only inside this block, so add_batch_line is called
    // without it.
    if (set_folder) {
        auto flow = app.flow.write();
        if (flow->batch) flow->batch->folder = std::move(folder);
    }
    add_batch_line(app, std::move(line), problem);
}

// The renames of one archive of a batch, for its final page; no more than
// the result box could show.
void keep_batch_renames(AppState& app, const ExtractReport& r) {
    auto flow = app.flow.write();
    if (!flow->batch) return;
    BatchRun& batch = *flow->batch;
    for (const auto& [old_name, new_name] : r.renamed) {
        std::string line = renamed_line(old_name, new_name);
        // The four extra units are the two spaces batch_result_page puts before each rename and
        // the two of the line break after it.
        const std::size_t cost = utf16_units(line) + 4;
        // The sum lives in the batch, so the limit covers the renames of all its archives
        // together. It is not pinned as in Lines: after a name that was too long, a shorter one
        // from a later archive can still be kept.
        if (batch.renamed_units + cost > RESULT_TEXT_LIMIT) return;
        batch.renamed_units += cost;
        batch.renamed.push_back(std::move(line));
    }
}

// Zero stands for "no batch". show_extract_result asks for at least 2, so a batch of a single
// archive gets the full result page and not a one-line entry.
std::size_t batch_total(AppState& app) {
    auto flow = app.flow.read();
    return flow->batch ? flow->batch->total : 0;
}

// An open, extraction or test that the limits against bombs stopped: the
// user is told what they saw and may go on without them, for this archive
// alone, as the command line's --no-bomb-check does. No (the default) keeps
// the failure. True when the user lifted them.
bool lift_bomb_limits(AppState& app, const CoreError& error) {
    // False covers two cases, an error of another kind and a user who declined. show_task_error
    // treats both alike and goes on to report the failure.
    if (!is_bomb_limit(error)) return false;
    const std::string question = translate_fmt(
        "Ochrona przed „bombą zip” zatrzymała pracę z archiwum {0}: {1}.\n\n"
        "Te limity przekracza też niejedno zwykłe archiwum, np. z obrazem dysku "
        "wypełnionym zerami. Kontynuować bez tej ochrony dla tego archiwum? "
        "Wybierz „Tak” tylko wtedy, gdy ufasz jego źródłu i na dysku jest dość miejsca.",
        {archive_name(app), safe(error.detail_text())});
    if (!ask_yes_no(app, "Kontrola bezpieczeństwa", question, DefaultAnswer::no)) return false;
    // The flag is set before returning, so it is already in the flow when show_task_error starts
    // the run or the opening again.
    app.flow.write()->bomb_limits_lifted = true;
    return true;
}

}  // namespace

// The common end of every result: the show_ functions build a ResultPage and hand its fields over
// here. The lines are written as they come, so anything foreign in them must have passed safe or
// display_safe earlier.
void show_result_page(AppState& app, bool success, std::string_view title, const std::vector<std::string>& lines,
                      std::optional<fs::path> folder) {
    app.result_ok = success;
    set_text(app, ctl::result_title, title);
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += "\r\n";
        text += lines[i];
    }
    set_text(app, ctl::result_text, text);
    if (app.host) app.host->enable(find_control(app, ctl::result_show_folder), folder.has_value());
    // Stored even when empty, so a result without a folder also clears the path an earlier result
    // left behind. show_repair_result reads this same field before it calls here.
    app.flow.write()->result_path = std::move(folder);
    show_page(app, Page::result);
    if (app.host) app.host->focus(find_control(app, ctl::result_done));
    // Only a failure touches the taskbar here; a successful page leaves its state as it was. The
    // pointer behind the guard may be null and is tested first.
    if (!success) {
        auto taskbar = app.taskbar.read();
        if (*taskbar) (*taskbar)->set_state(TaskbarState::error);
    }
}

// Works from the report alone and changes no state, which keeps the wording apart from the flow
// handling in show_extract_result. The archive path is used only when the report has no
// destination, as the first line then names the archive.
ResultPage extract_result_page(const ExtractReport& r, bool test, const std::optional<fs::path>& archive) {
    Lines lines;
    if (r.destination)
        lines.add(translate_fmt("Rozpakowano do: {0}", {safe_path(*r.destination)}));
    else
        lines.add(translate_fmt("Archiwum: {0}", {archive ? safe_path(archive->filename()) : std::string()}));
    lines.add(translate_fmt("Zawartość: {0}, {1}, {2}", {files_word(r.files), folders_word(r.dirs), format_size(r.bytes)}));
    lines.add(time_line(r.seconds, r.bytes, r.threads));
    lines.add("");
    // The three outcomes exclude each other and a mismatch wins: with 40 files verified and 1
    // mismatched the page lists the one and does not print the confirmation for the 40.
    if (!r.mismatched.empty()) {
        lines.add(tr("NIEZGODNE SUMY KONTROLNE - te pliki różnią się od zapisanych w archiwum:"));
        for (const std::string& name : r.mismatched) lines.add("  " + safe(name));
    } else if (r.verified > 0) {
        lines.add(translate_fmt("Integralność potwierdzona: sumy kontrolne zgodne dla {0}.",
                                {plural(r.verified, "pliku", translate("plików"), translate("plików"))}));
    } else if (r.files > 0 && r.unconfirmed == 0) {
        // Files under a check never reached say so in the warnings.
        lines.add(tr("Ten format nie zawiera sum kontrolnych plików - integralności nie da się potwierdzić."));
    }
    lines.block(tr("ZABLOKOWANO pozycje z niebezpieczną ścieżką (próba zapisu poza folder docelowy):"), r.unsafe_paths);
    lines.block(tr("Pominięto dowiązania symboliczne (nigdy nie są tworzone):"), r.links_skipped);
    if (r.motw_applied > 0) {
        lines.add("");
        lines.add(translate_fmt(
            platform::platform_text("Archiwum pochodzi z internetu - znacznik Mark-of-the-Web "
                                    "przeniesiono na {0} (Windows ostrzeże przed ich "
                                    "uruchomieniem)."),
            {files_word(r.motw_applied)}));
    }
    if (!r.renamed.empty()) {
        lines.add("");
        lines.add(tr(RENAMED_HEADING));
        for (const auto& [old_name, new_name] : r.renamed)
            lines.add("  " + renamed_line(old_name, new_name));
    }
    lines.block(tr("UWAGA - nazwy z ukrytymi znakami sterującymi (możliwe podszywanie się pod inny typ pliku):"),
                r.suspicious);
    for (const std::string& w : r.warnings) lines.add(translate_fmt("UWAGA: {0}", {safe(w)}));

    ResultPage page;
    page.lines = lines.take();
    // Blocked paths outrank mismatched sums in the title, and either one makes the page a failure.
    // Warnings, renames, skipped links and suspicious names are listed but leave success true.
    const bool unsafe = !r.unsafe_paths.empty();
    const bool mismatch = !r.mismatched.empty();
    if (unsafe)
        page.title = tr("Zablokowano niebezpieczne pozycje");
    else if (mismatch)
        page.title = tr("Naruszona integralność");
    else if (test)
        page.title = tr("Archiwum jest nienaruszone");
    else
        page.title = "Rozpakowano";
    page.success = !unsafe && !mismatch;
    // A test offers no folder to open, even if its report carries a destination.
    if (!test) page.folder = r.destination;
    return page;
}

void show_extract_result(AppState& app, const ExtractReport& r, bool test) {
    // The stored request serves only a repeat after a failure in show_task_error. The task has
    // finished, so it is dropped before anything else can find it.
    app.flow.write()->reading_run.reset();
    if (batch_total(app) >= 2) {
        const std::string name = archive_name(app);
        std::string line;
        // Assumed to be a problem until one of the two "✓" branches clears it, so a new failing
        // branch is counted without further work.
        bool problem = true;
        if (!r.unsafe_paths.empty())
            line = translate_fmt("✗ {0}: zablokowano niebezpieczne ścieżki ({1})", {name, std::to_string(r.unsafe_paths.size())});
        else if (!r.mismatched.empty())
            line = translate_fmt("✗ {0}: NIEZGODNE SUMY KONTROLNE ({1})", {name, std::to_string(r.mismatched.size())});
        else if (!test && r.destination) {
            line = "✓ " + name + " → " + safe_path(*r.destination) + " (" + files_word(r.files);
            // Files that met taken names are written beside them: the line
            // says so, and the final page lists them.
            if (!r.renamed.empty())
                line +=
                    ", " + translate_fmt("{0} pod nową nazwą", {std::to_string(r.renamed.size())});
            line += ")";
            problem = false;
            keep_batch_renames(app, r);
        } else {
            // Reached by tests and by extractions whose report has no destination. The number is
            // that of verified files, not of all files in the archive.
            line = translate_fmt("✓ {0}: nienaruszone ({1})", {name, files_word(r.verified)});
            problem = false;
        }
        // set_folder is true for tests as well, with no folder: the final page then offers none,
        // in place of one left by an earlier archive.
        add_result_line(app, std::move(line), problem, test ? std::nullopt : r.destination, true);
        return;
    }
    app.flow.write()->batch.reset();
    // The path is copied so that the read guard ends with this statement; show_result_page takes
    // the flow for writing further down.
    std::optional<fs::path> archive = app.flow.read()->archive_path;
    const ResultPage page = extract_result_page(r, test, archive);
    show_result_page(app, page.success, page.title, page.lines, page.folder);
}

ResultPage pack_result_page(const PackReport& r) {
    Lines lines;
    lines.add(translate_fmt("Archiwum: {0}", {safe_path(r.output)}));
    // The loop starts at 1 because the line above already shows the output: for three parts it
    // adds two lines, indented under the first path.
    if (r.parts.size() >= 2)
        for (std::size_t i = 1; i < r.parts.size(); ++i) lines.add("         " + safe_path(r.parts[i]));
    lines.add("Format: " + std::string(display_name(r.format)));
    lines.add(translate_fmt("Zawartość: {0}, {1}", {files_word(r.files), folders_word(r.dirs)}));
    // An empty input would divide by zero, so it is shown as 100 %. Otherwise 200 bytes packed
    // into 50 give 25.0, which the replacement below turns into "25,0".
    const double percent =
        r.bytes_in == 0 ? 100.0 : static_cast<double>(r.bytes_out) * 100.0 / static_cast<double>(r.bytes_in);
    std::string size_line = translate_fmt("Rozmiar: {0} → {1} ({2}%)",
                                          {format_size(r.bytes_in), format_size(r.bytes_out), fmt::format("{:.1f}", percent)});
    // Every dot in the line becomes a decimal comma, wherever it came from. Do not add a file name
    // or other free text to this line, as its dots would change too.
    std::replace(size_line.begin(), size_line.end(), '.', ',');
    lines.add(std::move(size_line));
    lines.add(translate_fmt("Szyfrowanie: {0}", {r.encryption}));
    lines.add(time_line(r.seconds, r.bytes_in, r.threads));
    if (r.deleted > 0)
        lines.add(translate_fmt("Usunięto pliki źródłowe: {0} (po sprawdzeniu archiwum).", {std::to_string(r.deleted)}));
    if (!r.skipped.empty()) {
        lines.add("");
        lines.add(tr("Pominięto:"));
        for (const std::string& s : r.skipped) lines.add("  " + safe(s));
    }
    lines.block(tr("UWAGA - pliki zmieniły się w trakcie pakowania:"), r.changed);
    for (const std::string& w : r.warnings) lines.add(translate_fmt("UWAGA: {0}", {safe(w)}));
    return ResultPage{true, tr("Archiwum zapisane"), lines.take(), r.output};
}

void show_pack_result(AppState& app, const PackReport& r) {
    const ResultPage page = pack_result_page(r);
    show_result_page(app, page.success, page.title, page.lines, page.folder);
}

ResultPage check_result_page(const CheckReport& r) {
    Lines lines;
    lines.add(
        translate_fmt("{0}: zgodnych {1}, niezgodnych {2}, brakujących {3}",
                      {hash_algo_label(r.algorithm), std::to_string(r.count(CheckOutcome::ok)),
                       std::to_string(r.count(CheckOutcome::mismatched)),
                       std::to_string(r.count(CheckOutcome::missing))}));
    // Damage to the checksum file itself could otherwise hide a file that
    // it no longer names.
    if (r.malformed > 0)
        lines.add(translate_fmt("Pominięte wiersze o nieprawidłowym formacie: {0}",
                                {std::to_string(r.malformed)}));
    lines.add("");
    // A file of more names than the report keeps: its first names, then how
    // many more there are.
    const auto more = [&](CheckOutcome outcome) {
        // unlisted gives how many names of that outcome the report counted but did not keep. With
        // 12 left out the line reads "… i 12 innych"; with none it is omitted.
        if (const std::uint64_t n = r.unlisted(outcome); n > 0)
            lines.add(translate_fmt("… i {0} innych", {std::to_string(n)}));
    };
    const CheckColumn column = check_column();
    // Problems come first on purpose of order: Lines cuts the end of a long page, so the
    // mismatched and missing names are kept ahead of the matching ones.
    for (const std::string& n : r.mismatched) lines.add(column.mismatched + safe(n));
    more(CheckOutcome::mismatched);
    for (const std::string& n : r.missing) lines.add(column.missing + safe(n));
    more(CheckOutcome::missing);
    for (const std::string& n : r.ok) lines.add(column.ok + safe(n));
    more(CheckOutcome::ok);
    const bool good = r.all_ok();
    return ResultPage{good, good ? tr("Wszystkie pliki zgodne") : tr("Sumy kontrolne się nie zgadzają"), lines.take(),
                      std::nullopt};
}

void show_check_result(AppState& app, const CheckReport& r) {
    const ResultPage page = check_result_page(r);
    show_result_page(app, page.success, page.title, page.lines, page.folder);
}

ResultPage repair_result_page(const RepairReport& r, std::optional<fs::path> folder) {
    Lines lines;
    lines.add("Format: " + safe(r.format));
    lines.add(translate_fmt("Odzyskano w całości: {0} ({1})",
                            {files_word(r.recovered.size()), format_size(r.recovered_bytes)}));
    lines.block(tr("Odzyskano częściowo (uszkodzone fragmenty wypełniono zerami):"), r.damaged);
    lines.block(tr("Nie odzyskano:"), r.lost);
    lines.block(tr("Fragmenty danych bez nazw (spis plików był uszkodzony):"), r.fragments);
    for (const std::string& note : r.notes) lines.add(safe(note));
    // complete() alone decides both the title and success; partly recovered, lost and unnamed
    // pieces are listed above without being tested again here.
    const bool whole = r.complete();
    return ResultPage{whole, whole ? tr("Odzyskano wszystkie pliki") : tr("Odzyskano część danych"), lines.take(),
                      std::move(folder)};
}

void show_repair_result(AppState& app, const RepairReport& r) {
    // Read before show_result_page overwrites the field. The folder to show comes from the flow,
    // since the report is not asked for one.
    std::optional<fs::path> folder = app.flow.read()->result_path;
    const ResultPage page = repair_result_page(r, std::move(folder));
    show_result_page(app, page.success, page.title, page.lines, page.folder);
}

ResultPage hash_result_page(const std::vector<FileDigest>& rows) {
    Lines lines;
    bool errors = false;
    for (const FileDigest& row : rows) {
        // A file that could not be hashed takes one line and marks the whole page as failed, yet
        // the remaining rows are still listed with their sums.
        if (row.error) {
            errors = true;
            lines.add(translate_fmt("BŁĄD  {0}: {1}", {safe_path(row.path), safe(*row.error)}));
            continue;
        }
        lines.add(safe_path(row.path) + "  (" + format_size(row.size) + ")");
        // Two spaces, seven letters and three spaces make 12 columns, the same as the "  {:<9} "
        // of the other algorithms, so all digests start in one column.
        lines.add("  SHA-256   " + row.sha256.value_or(""));
        for (const auto& [algo, hex] : row.others) lines.add(fmt::format("  {:<9} {}", algo, hex));
    }
    ResultPage page;
    page.lines = lines.take();
    page.title = translate_fmt("Sumy kontrolne: {0}", {files_word(rows.size())});
    page.success = !errors;
    // This is the path of the first file itself, not of its folder, and it is taken even if that
    // row ended in an error. An empty list leaves the page without a path.
    if (!rows.empty()) page.folder = rows.front().path;
    return page;
}

ResultPage batch_result_page(const BatchRun& batch) {
    Lines lines;
    // Lines go in unchanged: the functions that made them already ran names and messages through
    // safe.
    for (const std::string& line : batch.lines) lines.add(line);
    if (!batch.renamed.empty()) {
        lines.add("");
        lines.add(tr(RENAMED_HEADING));
        // Already made safe when kept.
        for (const std::string& item : batch.renamed) lines.add("  " + item);
    }
    ResultPage page;
    page.lines = lines.take();
    page.success = !batch.problems;
    page.title =
        batch.problems
            ? tr("Zakończono z problemami")
            : translate_fmt("Gotowe: {0}",
                            {plural(batch.total, "archiwum", "archiwa", translate("archiwów"))});
    page.folder = batch.folder;
    return page;
}

void show_hash_result(AppState& app, const std::vector<FileDigest>& rows) {
    const ResultPage page = hash_result_page(rows);
    show_result_page(app, page.success, page.title, page.lines, page.folder);
}

// Decides where a failure goes, and the order of the tests matters: first the offer to lift the
// limits, then tasks with a page of their own (password, preview, shipment), then a running batch,
// and last the general failure page.
void show_task_error(AppState& app, const CoreError& error, std::string_view task_name) {
    // Takes the request out of the flow at once, so on every path below the flow no longer holds
    // it and a later failure cannot repeat an old run by mistake.
    std::optional<ReadingRequest> run = std::exchange(app.flow.write()->reading_run, std::nullopt);
    // An extraction that kept what it wrote before it stopped says so in its
    // note: its folder has something to show.
    std::optional<fs::path> kept_in;
    // The destination is copied here because extract points into run, which the restart below
    // moves away. Without a note the folder stays unset and the page offers nothing to open.
    if (const ExtractRequest* extract = run ? std::get_if<ExtractRequest>(&*run) : nullptr;
        extract && !error.note().empty())
        kept_in = extract->destination;
    // The same run again, or the same open, without the limits.
    if ((task_name == "extract" || task_name == "verify") && run && lift_bomb_limits(app, error)) {
        start_reading(app, std::move(*run));
        return;
    }
    if (task_name == "open" && lift_bomb_limits(app, error)) {
        open_archive_again(app);
        return;
    }
    const ErrorKind kind = error.kind();
    const std::string message = safe(error.message());
    // password_required brings the page up without a message, because no password has been refused
    // yet; the other two kinds explain what was wrong.
    if (task_name == "open" && (kind == ErrorKind::password_required || kind == ErrorKind::wrong_password ||
                                kind == ErrorKind::factor_required)) {
        // The password page is the opening flow's; it asks again, for the
        // same archive, so Enter simply retries.
        std::optional<std::string> text;
        if (kind == ErrorKind::wrong_password)
            text = tr("Nieprawidłowe hasło.");
        else if (kind == ErrorKind::factor_required)
            text = message;
        show_password_page(app, std::move(text));
        return;
    }
    if (task_name == "preview") {
        show_preview_error(app, error);
        return;
    }
    if (task_name == "send") {
        // start_send stored this copy for the result page before the work began. After a failure
        // there is no shipment it could open, so it must not stay in memory.
        app.flow.write()->shipment_password.reset();
        std::vector<std::string> lines{message, "",
                                       tr("Folder wyniku został usunięty - nic nie zostało przygotowane do wysłania.")};
        if (kind == ErrorKind::tampered)
            lines.push_back(tr("Przesyłka nie przeszła sprawdzenia. Spróbuj ponownie; jeśli błąd się powtórzy, sprawdź dysk."));
        show_result_page(app, false,
                         kind == ErrorKind::cancelled ? std::string("Przerwano") : tr("Nie udało się przygotować przesyłki"),
                         lines, std::nullopt);
        return;
    }
    const bool in_batch = app.flow.read()->batch.has_value();
    // A failing archive becomes one "✗" line of the batch instead of a page. When nothing was
    // kept, the false flag lets the batch hold on to the folder of an earlier archive.
    if (in_batch && kind != ErrorKind::cancelled) {
        const bool kept = kept_in.has_value();
        add_result_line(app, "✗ " + archive_name(app) + ": " + message, true, std::move(kept_in),
                        kept);
        return;
    }
    if (kind == ErrorKind::cancelled) {
        // Cancelling ends the whole batch, not just the current archive, and the user gets the
        // cancelled page in place of the batch's final one.
        app.flow.write()->batch.reset();
        std::vector<std::string> lines{tr("Operacja została przerwana na Twoje polecenie.")};
        // What an extraction wrote before it was stopped stays, and is told.
        if (!error.note().empty()) lines.push_back(safe(error.note()));
        show_result_page(app, false, "Przerwano", lines, std::move(kept_in));
        return;
    }
    std::string title;
    if (task_name == "pack")
        title = tr("Nie udało się spakować");
    else if (task_name == "open")
        title = tr("Nie udało się otworzyć archiwum");
    else if (task_name == "verify")
        title = tr("Archiwum nie przeszło kontroli");
    else if (task_name == "repair")
        title = tr("Nie udało się naprawić archiwum");
    else if (task_name == "extract")
        title = tr("Nie udało się rozpakować");
    else
        title = tr("Operacja nie powiodła się");
    std::vector<std::string> lines{message};
    // The hint depends on the kind of error, not on the task: damage suggests the repair tool, a
    // detected change warns against trusting the content, and a limit explains why the work
    // stopped. Other kinds show the message alone.
    if (kind == ErrorKind::corrupted)
        lines.push_back(tr("Archiwum uszkodzone (np. błąd nośnika, niepełne pobranie). Spróbuj: Narzędzia → Napraw uszkodzone archiwum."));
    else if (kind == ErrorKind::tampered)
        lines.push_back(tr("Wykryto zmianę treści: archiwum zmieniono po jego utworzeniu. Nie ufaj temu materiałowi."));
    else if (kind == ErrorKind::limit)
        lines.push_back(tr("Rozpakowanie zatrzymano, żeby nie zapełnić dysku (możliwa „bomba zip”)."));
    show_result_page(app, false, title, lines, std::move(kept_in));
}

}  // namespace varlo::gui
