// The layer check (scripts/check-layers) of the core and the front ends, run
// over small trees made here and over the repository itself.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/peer_tool.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;

// The check's exit status and everything it printed.
std::pair<int, std::string> check_layers(const fs::path& root) {
    // The script comes from the source tree, while root chooses the tree it inspects, so the same
    // check serves the small made trees and the repository itself.
    const std::string script = std::string(VARLO_SOURCE_DIR) + "/scripts/check-layers";
    // The braces group the command so that 2>&1 covers it and error messages land in the returned
    // text beside the normal output. The shell needs the blank after the opening brace and the
    // semicolon before the closing one. Both paths are quoted, so a blank inside either does not
    // split it into two arguments.
    return test::run_tool("{ python3 " + test::shell_quote(script) + " --root " +
                          test::shell_quote(root.string()) + " 2>&1; }");
}

// One file of a made tree. The lists of these serve in two roles: the sound tree, and the files a
// failing case lays over it.
struct SourceFile {
    // Relative to the root of the tree and written with forward slashes, in the form the check's
    // messages are expected to show.
    std::string path;
    // The whole content. Its line breaks matter, because the expected messages give the number of
    // the line that holds the include.
    std::string text;
};

// A tree whose includes all go from a layer to itself or a lower one, with
// an extraction target of one header and one source.
std::vector<SourceFile> sound_tree() {
    // The counts expected from a passing run follow from these rows, so a new file or include
    // changes them. For example, table.h includes format.h and table.cpp includes zipf.h and
    // arj.h, which makes "registry -> formats: 3"; table.cpp including its own header stays within
    // the registry. The include of zipf.h in arj.cpp is one half of cycles that failing cases
    // close. cli/pack.cpp includes core/jobs/pack.h, which is not in the tree, and the edge from
    // cli to jobs is still expected.
    return {
        {"core/CMakeLists.txt",
         "set(VARLO_EXTRACT_HEADERS\n    ${CMAKE_CURRENT_SOURCE_DIR}/engine/sink.h)\n"
         "set(VARLO_EXTRACT_SOURCES\n    ${CMAKE_CURRENT_SOURCE_DIR}/engine/sink.cpp)\n"},
        {"core/base/error.h", "#pragma once\n"},
        {"core/platform/files.h", "#include \"core/base/error.h\"\n"},
        {"core/container/header.h",
         "#include \"core/base/error.h\"\n#include \"core/platform/files.h\"\n"},
        {"core/engine/sink.cpp",
         "#include \"core/engine/sink.h\"\n#include \"core/container/header.h\"\n"},
        {"core/engine/sink.h", "#include <vector>\n#include \"core/base/error.h\"\n"},
        {"core/jobs/pack.cpp",
         "#include \"core/engine/sink.h\"\n#include \"core/formats/table.h\"\n"},
        {"core/formats/table.h", "#include \"core/formats/format.h\"\n"},
        {"core/formats/table.cpp",
         "#include \"core/formats/table.h\"\n#include \"core/formats/zipf.h\"\n"
         "#include \"core/formats/arj.h\"\n"},
        {"core/formats/format.h", "#include \"core/engine/sink.h\"\n"},
        {"core/formats/zipf.h", "#include <core/formats/format.h>\n"},
        {"core/formats/zipf.cpp", "#include \"core/formats/zipf.h\"\n"},
        {"core/formats/arj.h", "#include \"core/formats/format.h\"\n"},
        {"core/formats/arj.cpp",
         "#include \"core/formats/arj.h\"\n#include \"core/formats/zipf.h\"\n"},
        {"core/services/send.h", "#include \"core/engine/sink.h\"\n"},
        {"core/services/send.cpp",
         "#include \"core/services/send.h\"\n#include \"core/base/error.h\"\n"},
        // The front ends: each on the core and itself, the theme data shared.
        {"cli/commands.h", "#include \"cli/command.h\"\n"},
        {"cli/commands.cpp",
         "#include \"cli/commands.h\"\n#include \"cli/pack.h\"\n#include "
         "\"core/formats/table.h\"\n"},
        {"cli/command.h", "#include \"core/base/error.h\"\n"},
        {"cli/pack.h", "#include \"cli/command.h\"\n"},
        {"cli/pack.cpp", "#include \"cli/pack.h\"\n#include \"core/jobs/pack.h\"\n"},
        {"gui/theme.h", "#include <array>\n"},
        {"gui/ui.h", "#include \"gui/theme.h\"\n#include \"core/services/send.h\"\n"},
        {"gui/ui.cpp", "#include \"gui/ui.h\"\n"},
        // Written relative to the including file.
        {"gui/qt/window.cpp", "#include \"window.h\"\n#include \"../ui.h\"\n"},
        {"gui/qt/window.h", "#include \"gui/ui.h\"\n"},
        {"sfx/main.cpp",
         "#include \"sfx/main.h\"\n#include \"core/engine/sink.h\"\n#include "
         "\"core/container/header.h\"\n"},
        {"sfx/main.h", "#include \"core/base/error.h\"\n"},
        {"sfx/front_qt.cpp", "#include \"main.h\"\n#include \"gui/theme.h\"\n"},
    };
}

// Lays the files below root. A second call with another list edits the first tree: a path found in
// both lists ends with the later text, and the other files stay as they were.
void write_tree(const fs::path& root, const std::vector<SourceFile>& files) {
    // No folder is made here, so this relies on write_file making the missing ones. The path has
    // to be relative, because joining an absolute path to root would drop root.
    for (const SourceFile& f : files) test::write_file(root / f.path, f.text);
}

// Pins down what a passing run prints as well as its verdict. A file belongs to one layer even
// when its folder suggests another: gui/ holds five files, but theme.h is counted under theme,
// which leaves 4 for gui. In the same way core/formats/ holds seven, of which table.h and
// table.cpp go to the registry and 5 remain.
TEST(LayerCheckTest, SoundTreePassesAndPrintsItsLayersAndEdges) {
    test::TempDir dir;
    write_tree(dir.path(), sound_tree());
    const auto [status, out] = check_layers(dir.path());
    EXPECT_EQ(status, 0) << out;
    // Each text is looked up as a substring anywhere in the output, so neither the order of the
    // lines nor further lines between them matter. An edge without an entry here, such as jobs to
    // engine, is not checked.
    for (const char* line : {"1. base: core/base/ (1 files)",
                             "2. platform: core/platform/ (1 files)",
                             "core/platform/: files.h",
                             "3. container: core/container/ (1 files)",
                             "4. engine: core/engine/ (2 files)",
                             "5. formats: core/formats/ (5 files)",
                             "6. registry: core/formats/table., core/formats/mod. (2 files)",
                             "7. jobs: core/jobs/ (1 files)",
                             "8. services: core/services/ (2 files)",
                             "jobs -> registry: 1",
                             "registry -> formats: 3",
                             "formats -> engine: 1",
                             "services -> engine: 1",
                             "services -> base: 1",
                             "engine -> container: 1",
                             "extraction target (base, platform, container and itself only): "
                             "core/engine/sink.cpp core/engine/sink.h",
                             "engine -> base: 1",
                             "container -> platform: 1",
                             "container -> base: 1",
                             "platform -> base: 1",
                             "9. theme: gui/theme. (1 files)",
                             "10. cli: cli/ (5 files)",
                             "11. gui: gui/ (4 files)",
                             "gui/qt/: window.cpp window.h",
                             "12. sfx: sfx/ (3 files)",
                             "cli -> registry: 1",
                             "cli -> jobs: 1",
                             "gui -> theme: 1",
                             "gui -> services: 1",
                             "sfx -> theme: 1",
                             "sfx -> engine: 1",
                             "sfx -> container: 1",
                             "Layer check passed"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

// Each case spoils the sound tree with one or two files and names the messages that must follow.
// Starting from a tree that passes ties the failure to the files of the case.
TEST(LayerCheckTest, EveryWayOutOfTheLayersFails) {
    struct Case {
        const char* name;
        // Files written over the sound tree. A path that is already there is replaced as a whole,
        // so includes of the old text that are not repeated here are gone.
        std::vector<SourceFile> extra;
        // Texts that must all occur in the output. A case has two when a forbidden include also
        // closes a cycle, as when arj.cpp includes table.h while table.cpp includes arj.h.
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"a lower layer includes a higher one",
         {{"core/base/util.cpp",
           "#include \"core/base/error.h\"\n#include \"core/services/send.h\"\n"}},
         {"core/base/util.cpp:2: includes core/services/send.h: base may not include services (a "
          "higher layer)"}},
        // The platform layer stands on the base: the base may not lean
        // back on it, in a source or a header, however the line is written.
        {"the base includes the platform layer",
         {{"core/base/util.cpp",
           "#include \"core/base/error.h\"\n#include \"core/platform/files.h\"\n"}},
         {"core/base/util.cpp:2: includes core/platform/files.h: base may not include platform (a "
          "higher layer)"}},
        {"a base header includes the platform layer relative to itself",
         {{"core/base/util.h", "#include <string>\n#include \"../platform/files.h\"\n"}},
         {"core/base/util.h:2: includes ../platform/files.h (core/platform/files.h): base may not "
          "include platform (a higher layer)"}},
        {"two headers include each other",
         {{"core/base/error.h", "#include \"core/platform/files.h\"\n"}},
         {"include cycle: core/base/error -> core/platform/files -> core/base/error "
          "(core/base/error.h:1 includes core/platform/files.h; core/platform/files.h:1 includes "
          "core/base/error.h"}},
        // No file includes itself round, yet each module needs the other.
        {"two modules include each other through their sources",
         {{"core/formats/zipf.cpp",
           "#include \"core/formats/zipf.h\"\n#include \"core/formats/arj.h\"\n"}},
         {"include cycle: core/formats/arj -> core/formats/zipf -> core/formats/arj "
          "(core/formats/arj.cpp:2 includes core/formats/zipf.h; core/formats/zipf.cpp:2 "
          "includes core/formats/arj.h"}},
        {"a lower layer includes a higher one in angle brackets",
         {{"core/base/util.cpp", "#include <vector>\n#include <core/services/settings.h>\n"}},
         {"core/base/util.cpp:2: includes core/services/settings.h: base may not include "
          "services (a higher layer)"}},
        {"a format includes the pack driver",
         {{"core/formats/zipf.h", "#include \"core/jobs/pack.h\"\n"}},
         {"core/formats/zipf.h:1: includes core/jobs/pack.h: formats may not include jobs (a "
          "higher layer)"}},
        {"a format includes the registry",
         {{"core/formats/arj.cpp", "#include \"core/formats/table.h\"\n"}},
         {"core/formats/arj.cpp:1: includes core/formats/table.h: formats may not include "
          "registry (a higher layer)",
          "include cycle: core/formats/arj -> core/formats/table -> core/formats/arj"}},
        {"the extraction target reaches the rest of the engine",
         {{"core/engine/sink.cpp", "#include \"core/engine/archive.h\"\n"},
          {"core/engine/archive.h", "#pragma once\n"}},
         {"core/engine/sink.cpp:1: includes core/engine/archive.h: the extraction "
          "target may include only base, platform, container and itself"}},
        {"the extraction target names a file that is not there",
         {{"core/CMakeLists.txt",
           "set(VARLO_EXTRACT_HEADERS\n    ${CMAKE_CURRENT_SOURCE_DIR}/engine/gone.h)\n"
           "set(VARLO_EXTRACT_SOURCES\n    ${CMAKE_CURRENT_SOURCE_DIR}/engine/sink.cpp)\n"}},
         {"the extraction target names core/engine/gone.h, which is missing"}},
        {"a file in no layer",
         {{"core/misc/extra.h", "#pragma once\n"}},
         {"core/misc/extra.h: in no layer"}},
        {"the core includes a front end",
         {{"core/base/json.h", "#include \"gui/ui.h\"\n"}},
         {"core/base/json.h:1: includes gui/ui.h, which is outside the core"}},
        // A quoted name is found beside the including file first, as the
        // compiler finds it.
        {"a format includes the registry beside it by its bare name",
         {{"core/formats/zipf.cpp", "#include \"zipf.h\"\n#include \"table.h\"\n"}},
         {"core/formats/zipf.cpp:2: includes table.h (core/formats/table.h): formats may not "
          "include registry (a higher layer)",
          "include cycle: core/formats/arj -> core/formats/zipf -> core/formats/table -> "
          "core/formats/arj (core/formats/arj.cpp:2 includes core/formats/zipf.h; "
          "core/formats/zipf.cpp:2 includes table.h (core/formats/table.h);"}},
        {"a lower layer climbs back up by a relative path",
         {{"core/engine/sink.h", "#include \"../services/send.h\"\n"}},
         {"core/engine/sink.h:1: includes ../services/send.h (core/services/send.h): engine may "
          "not include services (a higher layer)"}},
        {"one front end includes another",
         {{"cli/pack.cpp", "#include \"cli/pack.h\"\n#include \"gui/ui.h\"\n"}},
         {"cli/pack.cpp:2: includes gui/ui.h: cli may not include gui (another front end)"}},
        {"the stub reaches past what it links",
         {{"sfx/main.cpp", "#include \"sfx/main.h\"\n#include \"core/formats/table.h\"\n"}},
         {"sfx/main.cpp:2: includes core/formats/table.h: sfx may include only base, platform, "
          "container and the extraction target"}},
        {"the theme data includes the core",
         {{"gui/theme.h", "#include \"core/base/error.h\"\n"}},
         {"gui/theme.h:1: includes core/base/error.h: theme may include nothing of the core"}},
        // A module is its header and source, in the front ends as in the core.
        {"two command modules include each other",
         {{"cli/command.h", "#include \"cli/commands.h\"\n"}},
         {"include cycle: cli/command -> cli/commands -> cli/command (cli/command.h:1 includes "
          "cli/commands.h; cli/commands.h:1 includes cli/command.h"}},
        {"window modules go round through a relative include",
         {{"gui/ui.cpp", "#include \"gui/ui.h\"\n#include \"qt/window.h\"\n"}},
         {"include cycle: gui/qt/window -> gui/ui -> gui/qt/window (gui/qt/window.cpp:2 "
          "includes ../ui.h (gui/ui.h); gui/ui.cpp:2 includes qt/window.h (gui/qt/window.h)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so a file added by an earlier one, such as
        // core/misc/extra.h, cannot fail the next.
        test::TempDir dir;
        write_tree(dir.path(), sound_tree());
        // This has to come after the sound tree. In the other order the sound core/base/error.h,
        // for one, would overwrite the version that closes the cycle.
        write_tree(dir.path(), c.extra);
        const auto [status, out] = check_layers(dir.path());
        // Exactly 1 is asked for, not just any failure: the Python interpreter ends with 2 when it
        // cannot open the script.
        EXPECT_EQ(status, 1) << out;
        // The status alone is not enough, because an uncaught Python exception also ends with 1.
        // This text shows that the check reached its verdict.
        EXPECT_NE(out.find("Layer check FAILED"), std::string::npos) << out;
        for (const std::string& line : c.expected)
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
}

// Runs the check on the real sources. Only the verdict is compared, since file and include counts
// change with ordinary work; on a failure the output is shown, so the offending include can be
// read from the test log.
TEST(LayerCheckTest, TheRepositoryCoreKeepsItsLayers) {
    const auto [status, out] = check_layers(VARLO_SOURCE_DIR);
    EXPECT_EQ(status, 0) << out;
    // Guards against a run that ends with 0 without having printed a verdict.
    EXPECT_NE(out.find("Layer check passed"), std::string::npos) << out;
}

}  // namespace
}  // namespace varlo
