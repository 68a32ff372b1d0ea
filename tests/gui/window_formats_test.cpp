// The window's entries beside the table of formats: every format has one,
// and the window's format buttons, its file dialogs' patterns and desktop
// integration's extensions come from the rows and their entries.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/formats/table.h"
#include "gui/ui.h"
#include "gui/ui_integration.h"
#include "gui/window_formats.h"

namespace varlo::gui {
namespace {

TEST(WindowFormatsTest, EveryFormatOfTheTableHasItsWindowEntry) {
    for (const FormatRow& row : format_rows()) {
        SCOPED_TRACE(std::string(row.label));
        const std::optional<WindowFormat> entry = find_window_format(row.format);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->format, row.format);
        // Only what the table can write is offered, and with a caption.
        if (entry->offered) {
            EXPECT_TRUE(row.writer);
            EXPECT_FALSE(entry->caption.empty());
        }
    }
    // The pack options page has room for every offered format.
    EXPECT_LE(offered_formats().size(), FORMAT_CHOICE_ROOM);
}

TEST(WindowFormatsTest, TheBuiltFormatsAsTheWindowShowsThem) {
    using F = ArchiveFormat;
    EXPECT_EQ(offered_formats(), (std::vector<ArchiveFormat>{F::varlo, F::zip, F::seven_z,
                                                             F::tar_gz, F::tar_xz, F::tar_zst}));
    EXPECT_EQ(
        format_choices(),
        (std::vector<ControlId>{
            ctl::first_format_choice, ControlId(ctl::first_format_choice + 1),
            ControlId(ctl::first_format_choice + 2), ControlId(ctl::first_format_choice + 3),
            ControlId(ctl::first_format_choice + 4), ControlId(ctl::first_format_choice + 5)}));
    const std::pair<ControlId, std::string_view> captions[] = {
        {ctl::first_format_choice, ".varlo"},
        {ControlId(ctl::first_format_choice + 1), "ZIP"},
        {ControlId(ctl::first_format_choice + 2), "7z"},
        {ControlId(ctl::first_format_choice + 3), "tar.gz"},
        {ControlId(ctl::first_format_choice + 4), "tar.xz"},
        {ControlId(ctl::first_format_choice + 5), "tar.zst"}};
    const std::vector<ControlSpec> table = control_table();
    const auto at = std::find_if(table.begin(), table.end(), [](const ControlSpec& c) {
        return c.id == ctl::first_format_choice;
    });
    ASSERT_NE(at, table.end());
    ASSERT_EQ(at[-1].id, ctl::options_format_label);
    for (std::size_t i = 0; i < std::size(captions); ++i) {
        EXPECT_EQ(at[static_cast<std::ptrdiff_t>(i)].id, captions[i].first);
        EXPECT_EQ(at[static_cast<std::ptrdiff_t>(i)].caption, captions[i].second);
        EXPECT_EQ(at[static_cast<std::ptrdiff_t>(i)].kind, ControlKind::button);
        EXPECT_FALSE(at[static_cast<std::ptrdiff_t>(i)].translated);
        EXPECT_EQ(control_spec(captions[i].first)->caption, captions[i].second);
    }
    EXPECT_EQ(at[6].id, ctl::options_hide_names);
    EXPECT_FALSE(control_spec(ctl::options_hide_names)->caption.empty());
    EXPECT_FALSE(is_format_choice(ctl::options_format_label));
    EXPECT_FALSE(is_format_choice(ctl::options_hide_names));

    const std::vector<FileFilter> filters = archive_filters();
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(filters[0].patterns,
              (std::vector<std::string>{"*.varlo", "*.zip", "*.7z",   "*.rar",  "*.tar",
                                        "*.gz",    "*.tgz", "*.bz2",  "*.tbz2", "*.xz",
                                        "*.txz",   "*.zst", "*.tzst", "*.iso",  "*.cab",
                                        "*.lzh",   "*.arj", "*.cpio", "*.001",  "*.exe"}));
    EXPECT_EQ(filters[1].patterns, std::vector<std::string>{"*"});

    // Every extension a format is known by: the identifying ones of the
    // system tar's formats and the tar family's short ones among them.
    const std::vector<std::string_view> known = known_format_extensions();
    for (std::string_view ext :
         {"varlo", "tar.gz", "tgz", "tbz2", "txz", "tzst", "lzh", "lha", "arj", "cpio"})
        EXPECT_NE(std::find(known.begin(), known.end(), ext), known.end()) << ext;
    // The notes and the password the window refuses itself.
    EXPECT_TRUE(window_format(F::tar_gz).refuses_password);
    EXPECT_TRUE(window_format(F::tar).refuses_password);
    EXPECT_FALSE(window_format(F::tar_bz2).refuses_password);
    EXPECT_FALSE(window_format(F::zip).refuses_password);
    EXPECT_EQ(window_format(F::tar_bz2).note, window_format(F::tar_zst).note);
    EXPECT_TRUE(window_format(F::rar).note.empty());
}

}  // namespace
}  // namespace varlo::gui
