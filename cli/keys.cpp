#include "cli/keys.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "core/base/secret.h"
#include "core/base/util.h"
#include "core/container/passphrase.h"
#include "core/platform/file_write.h"
#include "core/platform/files.h"

namespace varlo {

namespace {

constexpr std::size_t KEY_FILE_LEN = 64;

CoreError exists_error(const std::filesystem::path& path) {
    return CoreError::invalid_input(fmt::format("Plik {} juz istnieje.", path.string()));
}

}  // namespace

double passphrase_entropy_bits(std::uint64_t words) {
    const auto n = std::clamp<std::uint64_t>(words, PASSPHRASE_MIN_WORDS, PASSPHRASE_MAX_WORDS);
    return static_cast<double>(n) * std::log2(static_cast<double>(passphrase_words().size()));
}

Result<std::uint32_t> cmd_keygen(CommandContext& ctx) {
    VARLO_TRY(const OsString* word, one_positional(ctx.options));
    const std::filesystem::path path(*word);
    // Anything at the path (file, folder, link, even one that leads nowhere)
    // is kept as it is.
    if (platform::path_exists(path)) return exists_error(path);

    SecretBuffer key = SecretBuffer::zeroed(KEY_FILE_LEN);
    VARLO_CHECK(fill_random(key.span()));

    // Created exclusively, never through a link, readable by the owner only:
    // whatever appears at the path after the check above is not replaced.
    if (Status written =
            platform::write_new_file(path, key.span(), platform::FileAccess::owner_only);
        !written) {
        if (platform::is_condition(written.error(), platform::IoCondition::exists))
            return exists_error(path);
        return std::move(written).error();
    }
    key.release();

    if (ctx.out.json()) {
        emit_json_line(
            ctx.out,
            {{"event", "result"}, {"ok", true}, {"command", "keygen"}, {"path", path.string()}});
    } else {
        ctx.out.print(fmt::format(
            "Utworzono plik-klucz: {}\n"
            "Przechowuj go osobno od archiwow (np. na pendrivie). Bez niego archiwum sie nie "
            "otworzy.\n",
            escape_name(path.string())));
    }
    return 0u;
}

Result<std::uint32_t> cmd_passphrase(CommandContext& ctx) {
    VARLO_TRY(SecretBuffer passphrase,
              generate_passphrase(static_cast<std::size_t>(ctx.options.words)));
    // Only the passphrase goes to standard output, also with --json.
    ctx.out.print(passphrase.view());
    ctx.out.print("\n");
    ctx.out.print_err(
        fmt::format("\nEntropia: {:.0f} bitow\n", passphrase_entropy_bits(ctx.options.words)));
    return 0u;
}

}  // namespace varlo
