/*
 * Shows the native open, save and folder choosers and answers the page with what was picked.
 * open_file_dialog reads the page's options, builds the dialog and returns without waiting for the
 * user. The answer is sent later by the "response" handler, which turns the selection into JSON
 * through dialog_choice. In between, a request on the heap keeps the dialog and the reply alive,
 * and the handler takes it over and frees it.
 */
#include "dialogs.hpp"

#include <cctype>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "gobject_ref.hpp"
#include "quarn/common/text.hpp"
#include "quarn/platform/known_folders.hpp"

namespace quarn::shell {
namespace {

namespace fs = std::filesystem;

struct DialogRequest {
  GRef<GtkFileChooserNative> dialog;
  app::Reply answer;
  bool multiple;
};

// Cancelling is not a failure: it gives null. An accepted choice is an array when several may be
// picked, even if it holds one path, and a bare string otherwise.
Result<ordered_json> dialog_choice(GtkFileChooser* chooser, gint response, bool multiple) {
  if (response != GTK_RESPONSE_ACCEPT) return ordered_json(nullptr);
  ordered_json chosen = ordered_json::array();
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  // A bad name is only noted in the loop, so that the list and its strings are freed before the
  // failure is returned.
  bool valid = true;
  for (GSList* n = names; n != nullptr; n = n->next) {
    const std::string name = static_cast<const char*>(n->data);
    // A path that is not UTF-8 cannot cross to the page unaltered, so it is refused.
    if (!text::is_valid_utf8(name)) valid = false;
    chosen.push_back(name);
  }
  g_slist_free_full(names, g_free);
  if (!valid) return fail("The chosen path is not valid UTF-8");
  if (chosen.empty()) return ordered_json(nullptr);
  if (multiple) return chosen;
  return chosen.front();
}

// Where a chooser opens when the page names no folder: saves in the Downloads folder, the
// others in the home folder. Without it GTK opens on "Recent", where a folder chooser has
// nothing to accept.
fs::path start_folder(bool save) {
  if (save) {
    std::error_code ec;
    // The folder may be unset or no longer exist; either way the home folder is used instead. The
    // error code keeps is_directory from throwing.
    if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        downloads != nullptr && fs::is_directory(downloads, ec)) {
      return downloads;
    }
  }
  auto home = platform::home_dir();
  // An empty path means that no folder was found, and the callers then set none.
  return home ? *home : fs::path();
}

}  // namespace

// Filter patterns match case exactly, so each letter becomes a set of both its forms: "mp3" gives
// "*.[mM][pP]3".
std::string any_case_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    // isalpha and its relatives are undefined for negative values, which a plain char can hold for
    // bytes above 127.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // Brackets make a pattern character stand for itself, so "?" becomes "[?]". This works for
      // "]" too, since right after the opening bracket it is literal.
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// Absent members take the defaults given here, while a scalar member of the wrong type makes
// value() throw. Filters are treated more leniently: a list that is not an array, an entry that is
// not an object and an extension that is not a string are skipped.
DialogOptions read_dialog_options(bool save, const json& options) {
  DialogOptions out;
  out.directory = options.value("directory", false);
  // A save dialog yields a single name, so the page's wish for several is dropped and
  // dialog_choice answers with a string.
  out.multiple = !save && options.value("multiple", false);
  out.title = options.value("title", "");
  out.accept_label = options.value("acceptLabel", "");
  out.cancel_label = options.value("cancelLabel", "");
  out.default_path = options.value("defaultPath", "");
  if (auto list = options.find("filters"); list != options.end() && list->is_array()) {
    for (const auto& f : *list) {
      if (!f.is_object()) continue;
      std::vector<std::string> patterns;
      for (const auto& ext : f.value("extensions", json::array())) {
        if (ext.is_string()) patterns.push_back(any_case_pattern(ext.get<std::string>()));
      }
      out.filters.emplace_back(f.value("name", ""), std::move(patterns));
    }
  }
  return out;
}

void open_file_dialog(GtkWindow* parent, bool save, const json& options, app::Reply answer) {
  // Everything is read before any dialog exists, so a mistyped member leaves nothing behind.
  const auto [directory, multiple, title, accept_label, cancel_label, default_path, filters] =
      read_dialog_options(save, options);
  // In the default labels the underscore marks the letter that works as the button's keyboard
  // shortcut.
  const std::string accept = !accept_label.empty() ? accept_label : save ? "_Save" : "_Open";
  const std::string cancel = !cancel_label.empty() ? cancel_label : "_Cancel";
  // Saving wins over directory: with both set, the page gets a save dialog.
  const GtkFileChooserAction action =
      save ? GTK_FILE_CHOOSER_ACTION_SAVE
           : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  auto request = std::make_unique<DialogRequest>(DialogRequest{
      adopt(gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent, action,
                                        accept.c_str(), cancel.c_str())),
      std::move(answer), multiple});
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(request->dialog.get());
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const auto& [name, patterns] : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();  // the chooser sinks the floating reference
    gtk_file_filter_set_name(filter, name.c_str());
    for (const auto& pattern : patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  const fs::path p(default_path);
  if (save) {
    // A bare file name would otherwise be saved in the program's working folder.
    const fs::path folder = p.has_parent_path() ? p.parent_path() : start_folder(true);
    if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    // The name field takes no folder, so "/tmp/a.txt" is split: the dialog opens in /tmp and
    // suggests a.txt.
    if (!p.empty()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  } else if (std::error_code ec; !p.empty() && fs::is_directory(p, ec)) {
    // An existing folder is opened so that its contents show. Given as a file name below, it would
    // be selected inside its parent instead.
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
  } else if (!p.empty()) {
    gtk_file_chooser_set_filename(chooser, p.c_str());
  } else if (const fs::path home = start_folder(false); !home.empty()) {
    gtk_file_chooser_set_current_folder(chooser, home.c_str());
  }
  // Taken now because request is empty once release() has run, and the dialog still has to be
  // shown after that.
  GtkNativeDialog* dialog = GTK_NATIVE_DIALOG(request->dialog.get());
  // The request, and with it the dialog, lives until the user answers.
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer raw) {
                     // Takes back the ownership released at the connection, so the request and its
                     // hold on the dialog end with this handler, after the answer has been given.
                     std::unique_ptr<DialogRequest> req(static_cast<DialogRequest*>(raw));
                     req->answer(dialog_choice(GTK_FILE_CHOOSER(d), response, req->multiple));
                   }),
                   request.release());
  gtk_native_dialog_set_modal(dialog, TRUE);
  gtk_native_dialog_show(dialog);
}

}  // namespace quarn::shell
