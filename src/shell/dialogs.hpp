// The file dialogs the page opens: the desktop's own chooser, answered when the user is done.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn/app/run.hpp"
#include "quarn/common/json.hpp"

namespace quarn::shell {

// A GTK pattern matching an extension in any letter case.
std::string any_case_pattern(std::string_view extension);

// What a dialog is asked for, read from the page's options; a mistyped member throws.
struct DialogOptions {
  bool directory = false;
  bool multiple = false;
  std::string title;
  // The buttons' labels as the page gives them, in its language; empty for GTK's own.
  std::string accept_label;
  std::string cancel_label;
  std::string default_path;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};
DialogOptions read_dialog_options(bool save, const json& options);

// Opens an open or save chooser over `parent` (may be null) from the page's options and
// answers with the chosen path, the list of them, or null when cancelled.
void open_file_dialog(GtkWindow* parent, bool save, const json& options, app::Reply answer);

}  // namespace quarn::shell
