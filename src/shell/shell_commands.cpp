/*
 * Builds the table of commands the shell answers itself. shell_command_table chooses the entries
 * from the offer; a caller finds one by name and runs it on a ShellCall, and the handler replies
 * through call.answer, at once or, for dialogs, when the choice arrives. Listener ids come from
 * one counter held by the table's listen entry, while the listeners themselves live in the map
 * that the call refers to.
 */
#include "quarn/shell/shell_commands.hpp"

#include <memory>

#include "quarn/app/path_scope.hpp"

namespace quarn::shell {

bool EventListeners::listens_to(std::string_view event) const {
  for (const auto& [id, name] : by_id) {
    if (name == event) return true;
  }
  return false;
}

void ShellCommandTable::add(ShellCommandSpec spec) {
  commands_.push_back(std::move(spec));
}

const ShellCommandSpec* ShellCommandTable::find(std::string_view name) const {
  for (const auto& spec : commands_) {
    // The first match wins, so adding a second command under the same name has no effect on
    // lookups.
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

namespace {

void listen(ShellCall& call, std::int64_t& next_id) {
  auto event = call.args.find("event");
  if (event == call.args.end() || !event->is_string()) {
    return call.answer(fail("invalid args `event` for command `listen`"));
  }
  // Taken after the argument check, so a refused call uses up no id.
  const std::int64_t id = next_id++;
  call.listeners.by_id[id] = event->get<std::string>();
  call.answer(ordered_json(id));
}

void unlisten(ShellCall& call) {
  auto id = call.args.find("eventId");
  if (id == call.args.end() || !id->is_number_integer()) {
    return call.answer(fail("invalid args `eventId` for command `unlisten`"));
  }
  // Erasing an unknown id does nothing and is still answered with null, so unlistening twice does
  // no harm.
  call.listeners.by_id.erase(id->get<std::int64_t>());
  call.answer(ordered_json(nullptr));
}

// What the user picked becomes a granted place before the page hears of it: a folder picked in
// a folder dialog with what lies beneath it, a picked file by itself.
void grant_choice(const ordered_json& chosen, path_scope::Pick pick) {
  const auto grant = [pick](const ordered_json& path) {
    // A cancelled choice arrives as null and grants nothing.
    if (path.is_string()) path_scope::grant_pick(path.get<std::string>(), pick);
  };
  if (chosen.is_array()) {
    for (const auto& path : chosen) grant(path);
  } else {
    grant(chosen);
  }
}

void dialog(ShellCall& call, bool save) {
  const json options = call.args.value("options", json::object());
  if (!options.is_object()) {
    return call.answer(fail("invalid args `options` for command `dialog`"));
  }
  // A save dialog ignores "directory" and is always granted as a saved file.
  const bool folder = !save && options.value("directory", false);
  const auto pick = save     ? path_scope::Pick::save_file
                    : folder ? path_scope::Pick::folder
                             : path_scope::Pick::open_file;
  // The answer is moved into the callback, which keeps no reference to `call`, so the choice may
  // come after the call is gone. `call.answer` must not be used past this point.
  call.services.open_dialog(
      save, options, [pick, answer = std::move(call.answer)](app::Answer chosen) {
        // A failure, or an answer that still has a writer, holds no finished value to grant from
        // and is passed on as it is.
        if (const auto& value = chosen.held(); value && chosen.writer() == nullptr) {
          grant_choice(*value, pick);
        }
        answer(std::move(chosen));
      });
}

void notify(ShellCall& call) {
  const json options = call.args.value("options", json::object());
  if (!options.is_object()) {
    return call.answer(fail("invalid args `options` for command `notify`"));
  }
  call.services.notify(options.value("title", ""), options.value("body", ""));
  call.answer(ordered_json(nullptr));
}

}  // namespace

ShellCommandTable shell_command_table(ShellOffer offer) {
  ShellCommandTable table;
  // Shared by pointer, so copies of the listen command go on counting together: if two windows
  // each listen once, they get ids 1 and 2.
  auto next_id = std::make_shared<std::int64_t>(1);
  table.add({"plugin:event|listen", [next_id](ShellCall& call) { listen(call, *next_id); }});
  table.add({"plugin:event|unlisten", unlisten});
  if (offer.dialogs) {
    table.add({"plugin:dialog|open", [](ShellCall& call) { dialog(call, false); }});
    table.add({"plugin:dialog|save", [](ShellCall& call) { dialog(call, true); }});
  }
  if (offer.notifications) {
    table.add({"plugin:notification|is_permission_granted",
               [](ShellCall& call) { call.answer(ordered_json(true)); }});
    table.add({"plugin:notification|request_permission",
               [](ShellCall& call) { call.answer(ordered_json("granted")); }});
    table.add({"plugin:notification|notify", notify});
  }
  if (offer.package) {
    // The name is copied into the command because `offer` ends with this function.
    table.add({"plugin:app|name",
               [name = offer.package->name](ShellCall& call) { call.answer(ordered_json(name)); }});
    table.add({"plugin:app|version", [version = offer.package->version](ShellCall& call) {
                 call.answer(ordered_json(version));
               }});
  }
  return table;
}

}  // namespace quarn::shell
