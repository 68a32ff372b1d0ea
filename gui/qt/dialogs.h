// The dialogs and boxes of the real window: Qt's own file dialog (it can
// return several folders, which the desktop's dialogs cannot), plain-text
// message boxes, and the desktop's file manager and default programs.
#pragma once

#include <functional>
#include <memory>

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "core/platform/thread.h"
#include "gui/host.h"

namespace varlo::gui::qt {

// A path's bytes as a file URL, every byte outside the unreserved set escaped.
QByteArray file_url(const std::filesystem::path& path);

// Qt's own texts (the standard buttons of message boxes, the file dialog's
// labels and buttons) in the language: Qt's catalogue of it (qtbase_XX.qm
// from Qt's translations folder) replaces the one installed before. Qt's
// texts are English without a catalogue.
void use_toolkit_language(Language language);

class QtDialogs final : public Dialogs {
public:
    // Dialogs and owned boxes sit over `owner`; the threads that wait for the
    // desktop's opener belong to `background` (by default a group of their own).
    explicit QtDialogs(QWidget* owner, std::shared_ptr<platform::ThreadGroup> background =
                                           std::make_shared<platform::ThreadGroup>());
    ~QtDialogs() override;
    QtDialogs(const QtDialogs&) = delete;
    QtDialogs& operator=(const QtDialogs&) = delete;

    std::vector<std::filesystem::path> file_dialog(const FileDialogRequest& request) override;
    void message_box(BoxIcon icon, std::string_view title, std::string_view text, bool owned) override;
    bool about_box(std::string_view title, std::string_view text, std::string_view button) override;
    bool ask_yes_no(std::string_view title, std::string_view text,
                    DefaultAnswer preferred) override;
    void show_in_file_manager(const std::filesystem::path& path, bool select_item,
                              std::function<void()> no_handler) override;
    void open_with_default(const std::filesystem::path& path,
                           std::function<void()> no_handler) override;
    Result<SecretBuffer> ask_secret(std::string_view title, std::string_view prompt) override;
    void use_language(Language language) override { use_toolkit_language(language); }

    // Where answers of the desktop's opener come back to; shared with the
    // threads that wait for it.
    struct Answers;

private:
    QPointer<QWidget> owner_;
    std::shared_ptr<platform::ThreadGroup> background_;
    std::shared_ptr<Answers> answers_;
};

}  // namespace varlo::gui::qt
