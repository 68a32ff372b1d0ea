#include "gui/task_worker.h"

#include <algorithm>

#include <fmt/format.h>
#include <type_traits>

#include "core/base/util.h"
#include "core/container/factors.h"
#include "core/container/volumes.h"
#include "core/jobs/checksums.h"
#include "core/jobs/pack.h"
#include "core/services/i18n.h"
#include "gui/linkscan.h"

namespace varlo::gui {

namespace {

constexpr std::size_t FINGERPRINT_BUFFER = 4 << 20;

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

WindowRows::WindowRows(TaskState& state, WindowPoster& poster)
    : state_(state), poster_(poster), tick_([this](const Progress& p) {
          if (progress_) (*progress_)(p);
          if (walked_) wake(waited_long_enough());
      }) {}

Status WindowRows::begin(const OpenedArchive& archive) {
    walked_ = archive.entries().empty();
    woken_before_ = false;
    // A try before this one may have handed rows before it failed.
    state_.restart_rows();
    return {};
}

Status WindowRows::row(const ListingRow& row, std::size_t) {
    // Between rows too: a small archive's walk may read no more after the
    // Cancel.
    if (is_cancelled(state_.cancel())) return CoreError::cancelled();
    const std::size_t waiting = state_.add_row(row);
    if (waiting == 1) waiting_since_ = std::chrono::steady_clock::now();
    // The first rows show at once; after them a wake-up brings many, so a
    // million rows wake the window a few dozen times, not a million.
    if (waiting != 0) wake(!woken_before_ || waited_long_enough());
    return {};
}

ListLimits WindowRows::limits(ListLimits base) {
    base.cancel = &state_.cancel();
    progress_ = base.progress;
    base.progress = &tick_;
    return base;
}

void WindowRows::flush() {
    if (walked_) wake(true);
}

void WindowRows::wake(bool due) {
    // Posted outside the slot's lock: the window takes the rows under it.
    if (!due || !state_.wake_for_rows()) return;
    woken_before_ = true;
    poster_.post(WindowMessage::rows_arrived);
}

bool WindowRows::waited_long_enough() const {
    return std::chrono::steady_clock::now() - waiting_since_ >= ROW_WAKE_INTERVAL;
}

Result<OpenedOutcome> try_open_with(const Credentials& factors, const fs::path& archive,
                                    std::optional<SecretBuffer> candidate, const ListLimits& limits,
                                    WindowRows* rows) {
    Credentials c;
    c.key_file = factors.key_file;
    c.window = factors.window;
    c.fido = factors.fido;
    c.fido_backend = factors.fido_backend;
    if (candidate) c.password = SecretBuffer::from_slice(candidate->span());
    auto opened =
        rows ? list_any(archive, c, rows->limits(limits), *rows) : open_any(archive, c, limits);
    if (!opened) return std::move(opened).error();
    // The last rows show while the fingerprint is taken.
    if (rows) rows->flush();
    // The rows before a cut are not the archive's contents: the open fails
    // with where it breaks off, as the command line's listing does.
    VARLO_CHECK(listing_whole(*opened));
    OpenedOutcome out;
    out.opened = std::make_shared<OpenedArchive>(std::move(*opened));
    out.password = std::move(candidate);
    out.rows_walked = rows && rows->walked();
    return out;
}

TaskOutcome open_with_candidates(OpenRequest& request, const ProgressFn& progress, WindowRows* rows,
                                 const CancelFlag* cancel) {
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
    // A listing that decodes the whole archive (a compressed tar's) takes
    // as long as a test of it: its bar moves as an extraction's does.
    ListLimits limits = request.limits;
    limits.cancel = cancel;
    limits.progress = progress ? &progress : nullptr;

    std::optional<Result<OpenedOutcome>> result;
    if (typed || request.candidates.empty()) {
        if (typed) deriving();
        auto r = try_open_with(factors, request.archive, std::move(typed), limits, rows);
        if (r || r.error().kind() != ErrorKind::password_required) result.emplace(std::move(r));
    }
    if (!result) {
        result.emplace(CoreError::password_required());
        for (SecretBuffer& candidate : request.candidates) {
            deriving();
            auto r = try_open_with(factors, request.archive, std::move(candidate), limits, rows);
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

TaskOutcome run_request(TaskRequest& request, TaskState& state, WindowPoster* poster) {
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
                if (!r.show_rows || !poster)
                    return open_with_candidates(r, progress, nullptr, &cancel);
                WindowRows rows(state, *poster);
                return open_with_candidates(r, progress, &rows, &cancel);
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
                // A checksum file of millions of lines takes a while: Cancel
                // stops it between files, as it stops the hashing of files.
                auto rep = check_checksum_file(r.sums_file, 0, cancel);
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
    TaskOutcome outcome = run_request(request, *state, poster);
    // The request's passwords are wiped as it goes out of scope here.
    request = LinksRequest{};
    state->store_outcome(std::move(outcome));
    if (poster) poster->post(WindowMessage::task_done);
}

}  // namespace varlo::gui
