// Stand-ins for the window's collaborators: a ControlHost that records every
// control as plain data, flows that record what the shell asked of them, a
// canvas that records what was drawn, and a fixed colour preference.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gui/ui.h"

namespace varlo::gui::testing {

struct FakeControl {
    ControlId id = 0;
    ControlKind kind = ControlKind::label;
    std::string text;
    bool visible = false;
    Rect rect{0, 0, 10, 10};
    std::optional<FontRole> font;
    bool masked = false;
    std::optional<Colours> colours;
    std::size_t item_count = 0;
    std::map<int, int> column_widths;
    std::vector<ListColumn> columns;
    std::size_t text_limit = 0;
    int invalidations = 0;
};

class FakeHost final : public ControlHost {
public:
    std::vector<FakeControl> controls;
    std::set<ControlId> failing;  // ids whose creation fails
    Size client{1000, 800};
    std::uint32_t screen_dpi = 96;
    std::optional<Theme> theme;
    ControlHandle focus_handle = 0;
    int surface_invalidations = 0;
    std::vector<Rect> invalidated_rects;

    FakeControl* control(ControlId id);

    ControlHandle create(ControlId id, ControlKind kind, std::string_view caption,
                         std::span<const ListColumn> columns, bool single_select) override;
    void show(ControlHandle h, bool visible) override { at(h).visible = visible; }
    void move(ControlHandle h, int x, int y, int width, int height) override {
        at(h).rect = {x, y, x + width, y + height};
    }
    Rect geometry(ControlHandle h) override { return h ? at(h).rect : Rect{}; }
    std::string text(ControlHandle h) override { return at(h).text; }
    void set_text(ControlHandle h, std::string_view utf8) override { at(h).text = std::string(utf8); }
    void set_text_wiping(ControlHandle h, std::span<const std::uint8_t> bytes) override {
        at(h).text.assign(bytes.begin(), bytes.end());
    }
    SecretBuffer read_secret(ControlHandle h) override { return SecretBuffer::from_slice(at(h).text); }
    void set_echo(ControlHandle h, bool masked) override { at(h).masked = masked; }
    void set_text_limit(ControlHandle h, std::size_t units) override { at(h).text_limit = units; }
    void set_font(ControlHandle h, FontRole role) override { at(h).font = role; }
    void set_colours(ControlHandle h, Rgb text, Rgb background) override { at(h).colours = Colours{text, background}; }
    void set_item_count(ControlHandle h, std::size_t rows) override { at(h).item_count = rows; }
    void set_column_width(ControlHandle h, int column, int width) override { at(h).column_widths[column] = width; }
    void invalidate(ControlHandle h) override { ++at(h).invalidations; }
    void focus(ControlHandle h) override { focus_handle = h; }
    ControlHandle focused() override { return focus_handle; }
    Size client_size() override { return client; }
    std::uint32_t dpi() override { return screen_dpi; }
    void use_theme(const Theme& t) override { theme = t; }
    void invalidate_surface() override { ++surface_invalidations; }
    void invalidate_surface(const Rect& r) override { invalidated_rects.push_back(r); }

private:
    FakeControl& at(ControlHandle h) { return controls.at(h - 1); }
};

class FakeFlows final : public Flows {
public:
    // The class every text rates, unless a test says otherwise.
    std::function<PasswordStrength(std::string_view)> rate = [](std::string_view t) {
        return static_cast<PasswordStrength>(t.empty() ? 0 : std::min<std::size_t>(t.size(), 4));
    };
    std::vector<std::string> rated;
    std::vector<Rect> sampling_fields;
    int profile_fills = 0;
    int send_edits = 0;

    PasswordStrength password_strength(std::string_view text) override {
        rated.emplace_back(text);
        return rate(text);
    }
    void fill_profile_list(AppState&) override { ++profile_fills; }
    void on_send_password_edited(AppState&) override { ++send_edits; }
    void set_sampling_field(AppState&, const Rect& field) override { sampling_fields.push_back(field); }
};

class FixedColourScheme final : public SystemColourScheme {
public:
    explicit FixedColourScheme(bool dark) : dark(dark) {}
    bool prefers_dark() override { return dark; }
    bool dark;
};

struct DrawCall {
    enum Kind { fill, round, text, polyline, picture, icon } kind;
    Rect rect;
    int corner = 0;
    std::optional<Rgb> fill_colour;
    std::optional<Rgb> outline;
    PenStyle style = PenStyle::solid;
    std::string text_value;
    FontRole font = FontRole::body;
    unsigned format = 0;
};

class RecordingCanvas final : public Canvas {
public:
    std::vector<DrawCall> calls;

    void fill_rect(const Rect& r, Rgb colour) override {
        calls.push_back({DrawCall::fill, r, 0, colour, std::nullopt, PenStyle::solid, {}, FontRole::body, 0});
    }
    void round_rect(const Rect& r, int corner, std::optional<Rgb> fill, std::optional<Rgb> outline,
                    PenStyle style) override {
        calls.push_back({DrawCall::round, r, corner, fill, outline, style, {}, FontRole::body, 0});
    }
    void text(const Rect& r, std::string_view utf8, FontRole font, Rgb colour, unsigned format) override {
        calls.push_back({DrawCall::text, r, 0, colour, std::nullopt, PenStyle::solid, std::string(utf8), font, format});
    }
    void polyline(std::span<const Point>, int width, Rgb colour) override {
        calls.push_back({DrawCall::polyline, {}, width, colour, std::nullopt, PenStyle::solid, {}, FontRole::body, 0});
    }
    void picture(const Rect& dest, const Picture&) override {
        calls.push_back({DrawCall::picture, dest, 0, std::nullopt, std::nullopt, PenStyle::solid, {}, FontRole::body, 0});
    }
    void program_icon(const Rect& dest) override {
        calls.push_back({DrawCall::icon, dest, 0, std::nullopt, std::nullopt, PenStyle::solid, {}, FontRole::body, 0});
    }
};

// A window state on a FakeHost with every control made and the theme applied.
struct FakeWindow {
    FakeHost host;
    FakeFlows flows;
    AppState app{default_settings(), build_theme(false, 96), ThemeChoice::light};

    FakeWindow() {
        app.host = &host;
        app.flows = &flows;
        create_controls(app);
        apply_theme(app);
    }
    FakeControl& at(ControlId id) { return *host.control(id); }
};

}  // namespace varlo::gui::testing
