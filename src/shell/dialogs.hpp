// The file dialogs the page opens: the desktop's own chooser, answered when the user is done.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>

#include "quarn/app/run.hpp"
#include "quarn/common/json.hpp"

namespace quarn::shell {

// A GTK pattern matching an extension in any letter case.
std::string any_case_pattern(std::string_view extension);

// Opens an open or save chooser over `parent` (may be null) from the page's options and
// answers with the chosen path, the list of them, or null when cancelled.
void open_file_dialog(GtkWindow* parent, bool save, const json& options, app::Reply answer);

}  // namespace quarn::shell
