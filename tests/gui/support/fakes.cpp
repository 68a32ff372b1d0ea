#include "tests/gui/support/fakes.h"

namespace varlo::gui::testing {

FakeControl* FakeHost::control(ControlId id) {
    for (FakeControl& c : controls)
        if (c.id == id) return &c;
    return nullptr;
}

ControlHandle FakeHost::create(ControlId id, ControlKind kind, std::string_view caption,
                               std::span<const ListColumn> columns, bool) {
    if (failing.count(id)) return 0;
    FakeControl c;
    c.id = id;
    c.kind = kind;
    c.text = std::string(caption);
    c.masked = kind == ControlKind::password;
    c.columns.assign(columns.begin(), columns.end());
    controls.push_back(std::move(c));
    return controls.size();
}

}  // namespace varlo::gui::testing
