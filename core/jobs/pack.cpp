#include "core/jobs/pack.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include <fmt/format.h>

#include "core/base/util.h"
#include "core/container/volumes.h"
#include "core/engine/sink.h"
#include "core/formats/mod.h"
#include "core/formats/table.h"
#include "core/formats/write.h"
#include "core/jobs/wipe.h"
#include "core/platform/beneath.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"

namespace varlo {

namespace {

using platform::NodeType;

}  // namespace

// ---------------------------------------------------------------------------
// Pack driver

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

CoreError exists_error(const fs::path& path) {
    return CoreError::invalid_input(fmt::format("Plik {} juz istnieje.", display_path(path)));
}

// What the table has no writer for is refused before anything is read.
Status refuse_unbuilt(const PackOptions& options) {
    if (!is_writable(options.format))
        return CoreError::unsupported(
            fmt::format("tworzenie archiwów {}", display_name(options.format)));
    return {};
}

// The option checks that need nothing but the options, in their fixed order.
Status check_pack_options(const PackOptions& options) {
    const FormatAbilities can = format_row(options.format).abilities;
    if (options.sfx_stub) {
        if (!can.self_extracting)
            return CoreError::invalid_input(
                "Archiwum samorozpakowujące się można utworzyć tylko w formacie .varlo.");
        if (options.volume_size != 0)
            return CoreError::invalid_input(
                "Archiwum samorozpakowującego się nie da się podzielić na części.");
    } else if ((options.key_file || options.fido) && !can.second_factors) {
        return CoreError::invalid_input(
            "Plik-klucz i klucz FIDO2 działają tylko w formacie .varlo.");
    }
    // Splitting refuses parts this small; asked now, before anything is written.
    if (options.volume_size != 0 && options.volume_size < MIN_PART_SIZE)
        return CoreError::invalid_input("Część musi mieć co najmniej 64 KiB.");
    return refuse_unbuilt(options);
}

// The absolute output path.
Result<fs::path> output_path(const fs::path& output) {
    if (output.empty()) return CoreError::io_condition("cannot make an empty path absolute");
    VARLO_TRY(fs::path container, absolute_path(output));
    return container;
}

// An existing output is replaced only with `overwrite`; never a folder.
// The foreign formats' writer has always said it with its Polish letters.
Status check_existing_output(const fs::path& container, bool overwrite, ArchiveFormat format) {
    if (auto existing = platform::query_metadata(container)) {
        if (!overwrite && format != ArchiveFormat::varlo)
            return CoreError::invalid_input(
                fmt::format("Plik {} już istnieje.", display_path(container)));
        if (!overwrite) return exists_error(container);
        // An archive cannot take a folder's place: refused now rather than
        // after the whole archive was written.
        if (existing->type == NodeType::dir)
            return CoreError::invalid_input(fmt::format(
                "{} jest folderem - archiwum nie może go zastąpić.", display_path(container)));
    }
    return {};
}

// The files this job makes or may have made beside its output: the
// output, the container of a self-extracting job, the temporary names (also
// numbered ones an earlier run left) and the parts of a split. None of them
// is ever an input: packed, then replaced or split, it would be removed as a
// source, archive and sources gone together.
std::vector<fs::path> job_outputs(const fs::path& output, const fs::path& container) {
    std::vector<fs::path> out{output, container};
    std::vector<fs::path> temporary{
        platform::with_extension(container, std::string(TEMP_ARCHIVE_EXTENSION))};
    if (container != output)
        temporary.push_back(platform::with_extension(output, std::string(SFX_TEMP_EXTENSION)));
    out.insert(out.end(), temporary.begin(), temporary.end());
    auto names = platform::list_directory_names(output.parent_path());
    if (!names) return out;
    for (const std::string& name : *names) {
        const fs::path path = output.parent_path() / name;
        if (const auto part = parse_part_suffix(path); part && part->base == container) {
            out.push_back(path);
            continue;
        }
        // "<stem> (n).<ext>": the free name an earlier run took for its temporary file.
        const auto open = name.rfind(" (");
        const auto close = name.rfind(")");
        if (open == std::string::npos || close == std::string::npos || close < open + 3) continue;
        const std::string digits = name.substr(open + 2, close - open - 2);
        if (digits.size() > 4 || !std::all_of(digits.begin(), digits.end(), [](char c) {
                return c >= '0' && c <= '9';
            }))
            continue;
        for (const fs::path& plain : temporary)
            if (numbered_name(plain, static_cast<std::uint32_t>(std::stoul(digits))) == path)
                out.push_back(path);
    }
    return out;
}

// Before any source is removed, the archive just written is read back by
// its writer and must hold every file that was packed.
Status verify_before_removal(const PackReport& report, const PackOptions& options,
                             const fs::path& written, const ProgressFn& progress,
                             const CancelFlag& cancel) {
    if (options.delete_sources == DeleteSources::keep) return {};
    if (progress)
        progress(Progress{{}, 0, report.bytes_in, report.threads, ProgressPhase::verifying});
    const std::shared_ptr<const FormatWriter> writer = format_row(options.format).writer;
    if (!writer) return verification_failed();
    if (std::optional<Status> own_way = writer->verify_written(written, options, report, cancel))
        return std::move(*own_way);
    Result<OpenedArchive> opened = [&] {
        // Released as soon as the archive is open.
        Credentials credentials;
        credentials.key_file = options.key_file;
        credentials.window = options.parent_window;
        credentials.fido = options.fido;
        credentials.fido_backend = options.fido_backend;
        if (options.password)
            credentials.password = SecretBuffer::from_slice(options.password->span());
        return open_any(written, credentials);
    }();
    if (!opened) return std::move(opened).error();
    VARLO_TRY(const ExtractReport tested, test_archive(*opened, options.threads, progress, cancel));
    if (!tested.mismatched.empty() || !tested.unsafe_paths.empty() || tested.files != report.files)
        return verification_failed();
    return {};
}

// The program takes the output's place; the container it was made from goes.
Status make_self_extracting(PackReport& report, const PackOptions& options,
                            const fs::path& container, const fs::path& output) {
    if (options.overwrite && platform::path_exists(output)) {
        std::error_code ec;
        fs::remove(output, ec);
        if (ec) return platform::io_error(ec);
    }
    VARLO_CHECK(build_sfx(*options.sfx_stub, container, output));
    std::error_code ec;
    fs::remove(container, ec);
    if (ec) return platform::io_error(ec);
    VARLO_TRY(const platform::FileMeta meta, platform::query_metadata(output));
    report.output = output;
    report.bytes_out = meta.size;
    return {};
}

Status split_into_parts_step(PackReport& report, const PackOptions& options,
                             const fs::path& archive_path, const ProgressFn& progress,
                             const CancelFlag& cancel) {
    if (options.volume_size == 0) return {};
    if (progress)
        progress(Progress{{}, 0, report.bytes_out, report.threads, ProgressPhase::splitting});
    VARLO_TRY(std::vector<fs::path> parts,
              split_into_parts(archive_path, options.volume_size, cancel));
    if (parts.size() >= 2) {
        report.output = parts.front();
        report.parts = std::move(parts);
    }
    return {};
}

void remove_sources_step(PackReport& report, const PackOptions& options,
                         const std::vector<fs::path>& inputs, const std::vector<InputItem>& items,
                         const std::vector<PackedItem>& packed) {
    if (options.delete_sources == DeleteSources::keep) return;
    RemovalResult removed =
        remove_sources(inputs, options.delete_sources, report.changed, items, packed);
    report.deleted = removed.removed;
    report.warnings.insert(report.warnings.end(), removed.warnings.begin(), removed.warnings.end());
    not_removed_notes(report.warnings, removed.notes);
}

bool has_program_head(std::span<const std::uint8_t> bytes) {
    const bool pe = bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z';
    const bool elf = bytes.size() >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' &&
                     bytes[3] == 'F';
    return pe || elf;
}

Result<std::vector<std::uint8_t>> read_whole(const fs::path& path) {
    // A FIFO or device in the stub's place must not hang the job.
    VARLO_TRY(platform::FileHandle file, platform::open_read_nowait(path));
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> piece(1u << 16);
    for (;;) {
        VARLO_TRY(const std::size_t got, file.read_some(piece.data(), piece.size()));
        if (got == 0) break;
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
    }
    return bytes;
}

// Copies the stub and then the container into the new file, flushed to disk.
Status write_program(platform::FileHandle& out, std::span<const std::uint8_t> stub,
                     const fs::path& container, const fs::path& written) {
    VARLO_CHECK(in_file(out.write_all(stub), written));
    VARLO_TRY(platform::FileHandle in, in_file(platform::open_read_sequential(container), container));
    std::vector<std::uint8_t> buf(COPY_PIECE);
    for (;;) {
        VARLO_TRY(const std::size_t got,
                  in_file(in.read_some(buf.data(), buf.size()), container));
        if (got == 0) break;
        VARLO_CHECK(in_file(out.write_all(std::span(buf).first(got)), written));
    }
    VARLO_CHECK(in_file(out.sync(), written));
    VARLO_CHECK(in.close());
    return in_file(out.close(), written);
}

}  // namespace

Status build_sfx(const fs::path& stub, const fs::path& container, const fs::path& output) {
    if (platform::path_exists(output)) return exists_error(output);
    auto bytes = read_whole(stub);
    if (!bytes)
        return CoreError::invalid_input(
            fmt::format("Brak modulu SFX {}: {}", display_path(stub), io_text(bytes.error())));
    if (!has_program_head(*bytes)) return CoreError::invalid_input("Niepoprawny modul SFX.");
    // A finished self-extracting program is no stub: it would carry two archives.
    MemorySource stub_source(*bytes);
    VARLO_TRY(const auto carried, find_embedded_archive(stub_source, bytes->size()));
    if (carried) return CoreError::invalid_input("Niepoprawny modul SFX.");

    // Created new and executable; removed on every failure up to the rename.
    VARLO_TRY(TempArchive temp, create_temp_beside(output, SFX_TEMP_EXTENSION, platform::FileAccess::program));
    TempFileGuard guard(temp.path);
    VARLO_CHECK(write_program(temp.file, *bytes, container, temp.path));
    guard.keep();
    VARLO_CHECK(platform::rename_no_replace(temp.path, output));
    (void)platform::sync_dir(output.parent_path());

    VARLO_TRY(const auto found, find_embedded_archive(output));
    if (!found) {
        std::error_code ignored;
        fs::remove(output, ignored);
        return CoreError::corrupted("utworzony SFX nie zawiera poprawnego archiwum");
    }
    return {};
}

Result<PackReport> pack_archive(const std::vector<fs::path>& inputs, const fs::path& output,
                                const PackOptions& options, const ProgressFn& progress,
                                const CancelFlag& cancel) {
    const auto start = std::chrono::steady_clock::now();
    VARLO_TRY(const fs::path target, output_path(output));
    VARLO_CHECK(check_pack_options(options));
    const std::shared_ptr<const FormatWriter> writer = format_row(options.format).writer;
    // A self-extracting job writes its container beside the program first.
    const bool sfx = options.sfx_stub.has_value();
    if (sfx) {
        if (!options.overwrite && platform::path_exists(target))
            return CoreError::invalid_input(
                fmt::format("Plik {} już istnieje.", display_path(target)));
        VARLO_CHECK(check_existing_output(target, true, options.format));
    }
    const fs::path container =
        sfx ? platform::with_extension(target, std::string(SFX_CONTAINER_EXTENSION)) : target;
    VARLO_CHECK(check_existing_output(container, options.overwrite, options.format));
    VARLO_CHECK(writer->check(options));
    const std::uint64_t threads = writer->plan_threads(options, resolve_threads(options.threads));
    // The walk leaves out this job's own temporary name; the file itself is
    // made only once the writer has begun (create_temp_archive).
    const fs::path temp = platform::with_extension(container, std::string(TEMP_ARCHIVE_EXTENSION));

    // What the writer can do before the inputs are known (a password's
    // key derivation) runs while they are collected.
    const std::unique_ptr<EarlyWrite> early = writer->start_early(options);
    if (progress) progress(Progress{{}, 0, 0, threads, ProgressPhase::scanning});
    std::vector<std::string> skipped;
    std::vector<fs::path> leave_out = options.leave_out;
    for (fs::path& p : job_outputs(target, container)) leave_out.push_back(std::move(p));
    VARLO_TRY(const std::vector<InputItem> items,
              collect_inputs(inputs, container, temp, skipped, leave_out));
    std::uint64_t total = 0;
    for (const InputItem& item : items) total += item.size;

    const WriteJob job{items,    options, threads, total,      container,
                       progress, cancel,  start,   early.get()};
    VARLO_TRY(std::unique_ptr<WriteSession> session, writer->begin(job));
    // A folder that is missing or closed to writing: the error names the archive asked for.
    VARLO_TRY(TempArchive created, in_file(create_temp_archive(container), container));
    TempFileGuard guard(created.path);
    VARLO_TRY(WrittenArchive written, session->write(std::move(created.file)));
    session.reset();
    // Asked while the writer finished the archive (its closing structures,
    // the flush to the disk), where it no longer looks: still a cancellation,
    // and the archive never takes the output's place.
    if (is_cancelled(cancel)) return CoreError::cancelled();
    PackReport& report = written.report;
    report.output = container;
    report.format = options.format;
    report.skipped = std::move(skipped);
    report.skipped.insert(report.skipped.end(), written.skipped.begin(), written.skipped.end());

    // From here on the temporary file holds a complete archive: a failed
    // rename leaves it for the user.
    guard.keep();
    VARLO_TRY(const std::optional<std::string> warning,
              put_in_place(created.path, container, options.overwrite));
    if (warning) report.warnings.push_back(*warning);

    // The archive stands at the output path now. A job cancelled in a step
    // after it (or while a step did not look at the flag) still leaves
    // nothing: what it made is removed, as is the archive of a split that
    // failed. A verification that fails keeps the archive for a look.
    const auto finish_step = [&](Status done, bool undo_any_failure) -> Status {
        if (done && !is_cancelled(cancel)) return {};
        CoreError error = done ? CoreError::cancelled() : std::move(done).error();
        if (undo_any_failure || error.kind() == ErrorKind::cancelled) {
            std::error_code ignored;  // nothing more can be done about a failure here
            for (const fs::path& part : report.parts) fs::remove(part, ignored);
            fs::remove(report.output, ignored);
        }
        return error;
    };
    // The container of a self-extracting job never outlives the job.
    TempFileGuard sfx_container(sfx ? container : fs::path());
    VARLO_CHECK(finish_step(verify_before_removal(report, options, container, progress, cancel),
                            false));
    if (sfx) {
        VARLO_CHECK(finish_step(make_self_extracting(report, options, container, target), false));
        sfx_container.keep();
    } else {
        VARLO_CHECK(finish_step(
            split_into_parts_step(report, options, container, progress, cancel), true));
    }
    // Sources once removed are not brought back: no cancellation is looked at after this.
    remove_sources_step(report, options, inputs, items, written.packed);

    report.seconds = seconds_since(start);
    return report;
}

}  // namespace varlo
