#include "gui/task_worker.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>
#include <type_traits>

#include "core/base/util.h"
#include "core/container/factors.h"
#include "core/container/volumes.h"
#include "core/jobs/pack.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"
#include "core/platform/os_error.h"
#include "core/services/i18n.h"
#include "gui/linkscan.h"

namespace varlo::gui {

namespace {

constexpr std::size_t FINGERPRINT_BUFFER = 4 << 20;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

CoreError unreadable_sums(const fs::path& path, std::string_view why) {
    return CoreError::invalid_input(fmt::format("Nie można odczytać {}: {}", utf8_lossy(path.native()), why));
}

// The whole checksum file as UTF-8 text. Only a regular file of at most
// 256 MiB is read: a FIFO or device in its place would block the task, and
// a huge file would be held in memory whole.
Result<std::string> read_sums_text(const fs::path& path) {
    auto file = platform::open_read_nowait(path);
    if (!file) return unreadable_sums(path, file.error().message());
    auto meta = platform::query_metadata(*file);
    if (!meta) return unreadable_sums(path, meta.error().message());
    if (meta->type != platform::NodeType::file) return unreadable_sums(path, platform::os_error_text(EINVAL));
    if (meta->size > MAX_CHECKSUM_FILE_SIZE) return unreadable_sums(path, platform::os_error_text(EFBIG));
    // One byte more than measured shows a file that grew meanwhile.
    std::string bytes(static_cast<std::size_t>(meta->size) + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        auto n = file->read_some(bytes.data() + got, bytes.size() - got);
        if (!n) return unreadable_sums(path, n.error().message());
        if (*n == 0) break;
        got += *n;
    }
    if (got > MAX_CHECKSUM_FILE_SIZE) return unreadable_sums(path, platform::os_error_text(EFBIG));
    bytes.resize(got);
    if (!is_valid_utf8(bytes)) return unreadable_sums(path, "stream did not contain valid UTF-8");
    return bytes;
}

}  // namespace

ExtractLimits window_extract_limits(ConflictPolicy conflict) {
    ExtractLimits l;
    l.threads = 0;
    l.max_ratio = 1000;
    l.ratio_floor = 1073741824;
    l.max_entries = 2000000;
    l.max_total = 0;
    l.conflict = conflict;
    return l;
}

std::optional<HashAlgo> sums_algo_from_name(std::string_view name) {
    const std::string lower = ascii_lower(name);
    static constexpr std::pair<std::string_view, HashAlgo> RULES[] = {
        {"sha512", HashAlgo::sha512}, {"sha3", HashAlgo::sha3},     {"b3", HashAlgo::blake3},
        {"blake3", HashAlgo::blake3}, {"sha256", HashAlgo::sha256},
    };
    for (const auto& [needle, algo] : RULES)
        if (lower.find(needle) != std::string::npos) return algo;
    return std::nullopt;
}

SumsList parse_sums_text(std::string_view text, std::optional<HashAlgo> named) {
    SumsList out;
    out.algorithm = named;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_white_space(line);
        if (line.empty() || line.front() == '#') {
            if (end == text.size()) break;
            continue;
        }
        // sha256sum marks a line whose name it escaped with a leading backslash.
        const bool escaped = line.front() == '\\';
        if (escaped) line.remove_prefix(1);
        const auto keep = [&](std::string digest, std::string_view path) {
            std::optional<std::string> name =
                escaped ? unescape_checksum_name(path) : std::optional<std::string>(path);
            if (name)
                out.entries.push_back({std::move(digest), std::move(*name), escaped});
            else
                ++out.malformed;
        };
        bool tagged = false;
        if (const std::size_t close = line.rfind(") = "); close != std::string_view::npos) {
            const std::string_view left = line.substr(0, close);
            if (const std::size_t open = left.find(" ("); open != std::string_view::npos) {
                tagged = true;
                const std::string_view tag = left.substr(0, open);
                if (!out.algorithm)
                    if (auto a = parse_hash_algo(tag)) out.algorithm = a;
                keep(ascii_lower(trim_white_space(line.substr(close + 4))), left.substr(open + 2));
            }
        }
        if (!tagged) {
            std::size_t ws = 0;
            while (ws < line.size() && !is_space(line[ws])) ++ws;
            const std::string_view digest = line.substr(0, ws);
            bool hex = ws < line.size();
            for (char c : digest) hex = hex && hex_digit_value(c) >= 0;
            if (!hex) {
                ++out.malformed;
            } else {
                std::string_view path = line.substr(ws + 1);
                while (!path.empty() && is_space(path.front())) path.remove_prefix(1);
                while (!path.empty() && path.front() == '*') path.remove_prefix(1);
                keep(ascii_lower(digest), path);
            }
        }
        if (end == text.size()) break;
    }
    return out;
}

Result<CheckReport> check_sums_file(const fs::path& sums_file) {
    VARLO_TRY(const std::string text, read_sums_text(sums_file));
    const fs::path base = sums_file.has_parent_path() ? sums_file.parent_path() : fs::path(".");
    const std::string name = utf8_lossy(sums_file.filename().native());
    SumsList list = parse_sums_text(text, name.empty() ? std::nullopt : sums_algo_from_name(name));
    CheckReport report;
    report.malformed = list.malformed;
    report.algorithm = list.algorithm.value_or(
        !list.entries.empty() && list.entries.front().digest.size() == 128 ? HashAlgo::sha512 : HashAlgo::sha256);
    // Hashing does not look at the cancel flag: the check reports every entry.
    const CancelFlag never{false};
    VARLO_CHECK(check_checksum_entries(list.entries, base, report, 0, never));
    return report;
}

std::string archive_fingerprint(const fs::path& archive, const ProgressFn& progress) {
    auto reader = VolumeReader::open(archive);
    if (!reader) return {};
    // A large archive takes a while: the progress page shows the bytes.
    Progress p;
    p.current = utf8_lossy(archive.filename().native());
    p.total = reader->total();
    p.threads = 1;
    p.phase = ProgressPhase::hashing;
    if (progress) progress(p);
    StreamDigest digest(StreamDigest::Algo::sha256);
    std::vector<std::uint8_t> buf(FINGERPRINT_BUFFER, 0);
    for (;;) {
        auto n = reader->read(buf);
        if (!n) return {};
        if (*n == 0) break;
        digest.update({buf.data(), *n});
        p.done += *n;
        if (progress) progress(p);
    }
    return digest.finish_hex();
}

Result<OpenedOutcome> try_open_with(const Credentials& factors, const fs::path& archive,
                                    std::optional<SecretBuffer> candidate) {
    Credentials c;
    c.key_file = factors.key_file;
    c.window = factors.window;
    c.fido = factors.fido;
    c.fido_backend = factors.fido_backend;
    if (candidate) c.password = SecretBuffer::from_slice(candidate->span());
    auto opened = open_any(archive, c);
    if (!opened) return std::move(opened).error();
    OpenedOutcome out;
    out.opened = std::make_shared<const OpenedArchive>(std::move(*opened));
    out.password = std::move(candidate);
    return out;
}

TaskOutcome open_with_candidates(OpenRequest& request, const ProgressFn& progress) {
    // A key is derived only when a password is tried; an archive without one
    // is only read, and the page keeps saying that the task prepares.
    const auto deriving = [&] {
        if (!progress) return;
        Progress p;
        p.current = utf8_lossy(request.archive.filename().native());
        p.phase = ProgressPhase::deriving_key;
        progress(p);
    };
    Credentials factors;
    factors.key_file = request.credentials.key_file;
    factors.fido = request.credentials.fido;
    factors.fido_backend = request.credentials.fido_backend;
    std::optional<SecretBuffer> typed = std::move(request.credentials.password);
    request.credentials.password.reset();

    std::optional<Result<OpenedOutcome>> result;
    if (typed || request.candidates.empty()) {
        if (typed) deriving();
        auto r = try_open_with(factors, request.archive, std::move(typed));
        if (r || r.error().kind() != ErrorKind::password_required) result.emplace(std::move(r));
    }
    if (!result) {
        result.emplace(CoreError::password_required());
        for (SecretBuffer& candidate : request.candidates) {
            deriving();
            auto r = try_open_with(factors, request.archive, std::move(candidate));
            if (r) {
                result.emplace(std::move(r));
                break;
            }
            const CoreError& e = r.error();
            // A password that does not fit is skipped; in an archive with a
            // key file or FIDO2 key that shows as the wrong-factors error.
            // An unreadable key file or a failing authenticator ends the search.
            if (e.kind() == ErrorKind::password_required || e.kind() == ErrorKind::wrong_password ||
                is_wrong_factors(e))
                continue;
            result.emplace(std::move(r));
            break;
        }
    }
    request.candidates.clear();  // untried ones are wiped by their owners

    if (!*result) {
        CoreError e = std::move(*result).error();
        if (e.kind() == ErrorKind::corrupted && parse_part_suffix(request.archive)) {
            auto parts = list_parts(request.archive);
            const std::uint64_t n = parts ? parts->size() + 1 : 1;
            e = CoreError::corrupted(
                translate_fmt("brak części nr {0} (albo część jest uszkodzona)", {std::to_string(n)}));
        }
        return FailedOutcome{std::move(e)};
    }
    OpenedOutcome out = std::move(**result);
    out.archive_sha256 = archive_fingerprint(request.archive, progress);
    return out;
}

TaskOutcome run_request(TaskRequest& request, TaskState& state) {
    const ProgressFn progress = [&state](const Progress& p) { state.store_progress(p); };
    const CancelFlag& cancel = state.cancel();
    const auto failed = [](CoreError e) -> TaskOutcome { return FailedOutcome{std::move(e)}; };
    return std::visit(
        [&](auto& r) -> TaskOutcome {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, LinksRequest>) {
                return run_link_analysis(r.files, cancel);
            } else if constexpr (std::is_same_v<T, PackRequest>) {
                auto rep = pack_archive(r.inputs, r.output, r.options, progress, cancel);
                if (!rep) return failed(std::move(rep).error());
                return PackedOutcome{std::move(*rep)};
            } else if constexpr (std::is_same_v<T, OpenRequest>) {
                return open_with_candidates(r, progress);
            } else if constexpr (std::is_same_v<T, ExtractRequest>) {
                if (!r.opened) return failed(CoreError::invalid_input("brak otwartego archiwum"));
                auto rep = extract_any(*r.opened, r.destination, r.limits, progress, cancel);
                r.opened.reset();
                if (!rep) return failed(std::move(rep).error());
                return ExtractedOutcome{std::move(*rep)};
            } else if constexpr (std::is_same_v<T, VerifyRequest>) {
                if (!r.opened) return failed(CoreError::invalid_input("brak otwartego archiwum"));
                auto rep = extract_any(*r.opened, std::nullopt, r.limits, progress, cancel);
                if (!rep) return failed(std::move(rep).error());
                return VerifiedOutcome{std::move(*rep)};
            } else if constexpr (std::is_same_v<T, HashRequest>) {
                // A large file is hashed for a long while: the page shows its
                // bytes, and Cancel stops it at the next piece read.
                auto rows = hash_files(r.files, r.algorithms, 0, cancel, progress);
                if (!rows) return failed(std::move(rows).error());
                return HashedOutcome{std::move(*rows)};
            } else if constexpr (std::is_same_v<T, CheckRequest>) {
                auto rep = check_sums_file(r.sums_file);
                if (!rep) return failed(std::move(rep).error());
                return CheckedOutcome{std::move(*rep)};
            } else if constexpr (std::is_same_v<T, RepairRequest>) {
                auto rep = repair_archive(r.archive, r.credentials, r.output_folder, progress, cancel,
                                          window_extract_limits(ConflictPolicy::rename));
                r.credentials.password.reset();
                if (!rep) return failed(std::move(rep).error());
                return RepairedOutcome{std::move(*rep)};
            } else if constexpr (std::is_same_v<T, PreviewRequest>) {
                auto previewed = run_preview(r, progress, cancel);
                r.opened.reset();
                if (!previewed) return failed(std::move(previewed).error());
                return std::move(*previewed);
            } else {
                auto rep = prepare_shipment(r.inputs, r.options, progress, cancel);
                r.options.password.reset();
                if (!rep) return failed(std::move(rep).error());
                return SentOutcome{std::move(*rep)};
            }
        },
        request);
}

Result<SecretBuffer> TaskState::ask_pin(bool retry, WindowPoster* poster) {
    if (!poster) return CoreError::cancelled();
    {
        std::lock_guard lock(mutex_);
        pin_question_ = retry;
        pin_answer_.reset();
    }
    poster->post(WindowMessage::fido_pin);
    // The window answers every question it takes up; the cancel flag (the
    // user's, or the window's on closing) ends the wait as it rises.
    const CancelWake wake(cancel_, [this] {
        std::lock_guard lock(mutex_);
        pin_answered_.notify_all();
    });
    std::unique_lock lock(mutex_);
    while (!pin_answer_) {
        if (cancel_.load(std::memory_order_seq_cst)) {
            pin_question_.reset();
            return CoreError::cancelled();
        }
        pin_answered_.wait(lock);
    }
    Result<SecretBuffer> answer = std::move(*pin_answer_);
    pin_answer_.reset();
    return answer;
}

std::optional<bool> TaskState::pin_question() const {
    std::lock_guard lock(mutex_);
    return pin_question_;
}

void TaskState::answer_pin(Result<SecretBuffer> answer) {
    {
        std::lock_guard lock(mutex_);
        if (!pin_question_) return;  // the answer is wiped as it goes out of scope
        pin_question_.reset();
        pin_answer_.emplace(std::move(answer));
    }
    pin_answered_.notify_all();
}

void run_task(TaskRequest request, const std::shared_ptr<TaskState>& state, WindowPoster* poster) {
    TaskOutcome outcome = run_request(request, *state);
    // The request's passwords are wiped as it goes out of scope here.
    request = LinksRequest{};
    state->store_outcome(std::move(outcome));
    if (poster) poster->post(WindowMessage::task_done);
}

}  // namespace varlo::gui
