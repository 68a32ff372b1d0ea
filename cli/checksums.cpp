#include "cli/checksums.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/util.h"
#include "core/jobs/checksums.h"

namespace varlo {

namespace {

// The algorithm's name in the check command's JSON report: the serialized
// name, except that SHA3 says its digest length.
std::string_view check_json_name(HashAlgo algo) {
    return algo == HashAlgo::sha3 ? "sha3_256" : to_name(algo);
}

void print_hash_rows(CliOutput& out, const std::vector<FileDigest>& rows, bool failed) {
    if (out.json()) {
        nlohmann::json files = nlohmann::json::array();
        for (const FileDigest& row : rows) {
            nlohmann::json others = nlohmann::json::array();
            for (const auto& [label, hex] : row.others) others.push_back({label, hex});
            files.push_back({
                {"path", utf8_lossy(row.path.native())},
                {"size", row.size},
                {"sha256", row.sha256 ? nlohmann::json(*row.sha256) : nlohmann::json()},
                {"others", std::move(others)},
                {"error", row.error ? nlohmann::json(*row.error) : nlohmann::json()},
            });
        }
        emit_json_line(out, {{"event", "result"},
                             {"ok", !failed},
                             {"command", "hash"},
                             {"files", std::move(files)}});
        return;
    }
    std::string text;
    for (const FileDigest& row : rows) {
        const std::string name = escape_name(row.path.native());
        if (row.sha256) {
            text += fmt::format("SHA-256   {}  {}\n", *row.sha256, name);
            for (const auto& [label, hex] : row.others) text += fmt::format("{:<9} {}\n", label, hex);
        } else if (row.error) {
            text += fmt::format("BLAD  {}: {}\n", name, *row.error);
        }
    }
    out.print(text);
}

}  // namespace

Result<std::uint32_t> cmd_hash(CommandContext& ctx) {
    const CliOptions& o = ctx.options;
    if (o.positional.empty()) return CoreError::invalid_input("Podaj pliki lub foldery.");
    const std::vector<std::filesystem::path> inputs(o.positional.begin(), o.positional.end());
    // A checksum file that could not name every file is refused before any is read.
    if (o.write) VARLO_CHECK(inputs_below_checksum_folder(inputs, *o.write));
    VARLO_TRY(std::vector<FileDigest> rows, hash_files(inputs, o.algos, o.threads, ctx.cancel));
    if (o.write) {
        // The first --algo is the one written; the others are only printed.
        const HashAlgo algo = o.algos.empty() ? HashAlgo::sha256 : o.algos.front();
        VARLO_CHECK(write_checksum_file(*o.write, rows, algo));
    }
    const bool failed =
        std::any_of(rows.begin(), rows.end(), [](const FileDigest& r) { return r.error.has_value(); });
    print_hash_rows(ctx.out, rows, failed);
    return failed ? 5u : 0u;
}

Result<std::uint32_t> cmd_check(CommandContext& ctx) {
    VARLO_TRY(const OsString* word, one_positional(ctx.options));
    VARLO_TRY(const CheckReport report,
              check_checksum_file(std::filesystem::path(*word), ctx.options.threads, ctx.cancel));
    const bool all_ok = report.mismatched.empty() && report.missing.empty() && !report.ok.empty();
    if (ctx.out.json()) {
        emit_json_line(ctx.out, {{"event", "result"},
                                 {"ok", all_ok},
                                 {"command", "check"},
                                 {"report",
                                  {{"algorithm", check_json_name(report.algorithm)},
                                   {"ok", report.ok},
                                   {"mismatched", report.mismatched},
                                   {"missing", report.missing},
                                   {"malformed", report.malformed}}}});
    } else {
        // Grouped, not in the file's order: what failed stands together at the end.
        // The names come from a file anyone may have written: none is shown longer
        // than a person can take in.
        const auto shown = [](const std::string& name) {
            return escape_name(name, SHOWN_NAME_CHARS);
        };
        std::string text;
        for (const auto& name : report.ok) text += fmt::format("{:<10}{}\n", "OK", shown(name));
        for (const auto& name : report.mismatched)
            text += fmt::format("NIEZGODNY {}\n", shown(name));
        for (const auto& name : report.missing)
            text += fmt::format("{:<10}{}\n", "BRAK", shown(name));
        text += fmt::format("{}: zgodnych {}, niezgodnych {}, brakujacych {}\n",
                            hash_algo_label(report.algorithm), report.ok.size(),
                            report.mismatched.size(), report.missing.size());
        // Damage to the checksum file itself could otherwise hide a file
        // that it no longer names.
        if (report.malformed > 0)
            text += fmt::format("UWAGA: pominieto {} o nieprawidlowym formacie\n",
                                plural(report.malformed, "wiersz", "wiersze", "wierszy"));
        ctx.out.print(text);
    }
    return all_ok ? 0u : 3u;
}

}  // namespace varlo
