/*
 * Maps command names to their specs and carries the answers that commands give. A caller finds a
 * spec by name and has its JSON arguments decoded by the spec's own bind. An Answer holds either a
 * ready JSON value or a writer that produces the reply as text on demand. The shared table is
 * filled group by group on first use and is read-only afterwards.
 */
#include "quarn/app/command_table.hpp"

#include "commands/commands.hpp"

namespace quarn::app {

Answer Answer::json_writer(Writer write) {
  Answer out;
  out.value_ = ordered_json(nullptr);
  out.writer_ = std::move(write);
  return out;
}

// With a writer set, each call runs it again and parses its text, so asking twice does the work
// twice.
Result<ordered_json> Answer::value() const {
  if (!writer_) return value_;
  TextOut written;
  QUARN_TRY_STATUS(writer_(written));
  try {
    return ordered_json::parse(written.text);
  } catch (const std::exception& ex) {
    return fail(std::string("The written reply is not JSON: ") + ex.what());
  }
}

void CommandTable::add(CommandSpec spec) {
  commands_.push_back(std::move(spec));
}

// The first match wins, so a second spec added under the same name is never found; null means no
// such command.
const CommandSpec* CommandTable::find(std::string_view name) const {
  for (const auto& c : commands_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

namespace command_args {

// NONE is static because a reference to it is returned; null or array arguments read as an empty
// object.
const json& object_or_none(const json& args) {
  static const json NONE = json::object();
  return args.is_object() ? args : NONE;
}

std::unexpected<Error> invalid(std::string_view command, std::string_view key,
                               std::string_view reason) {
  return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
              "`: " + std::string(reason));
}

std::unexpected<Error> missing(std::string_view command, std::string_view key) {
  return invalid(command, key,
                 "command " + std::string(command) + " missing required key " + std::string(key));
}

}  // namespace command_args

Result<Call> decode_args(const CommandSpec& spec, const json& args) {
  return spec.bind(args);
}

Result<ordered_json> reply(const Status& status) {
  if (!status) return fail(status.error());
  return ordered_json(nullptr);
}

const CommandTable& command_table() {
  static const CommandTable TABLE = [] {
    CommandTable t;
    add_credential_commands(t);
    add_library_commands(t);
    add_library_content_commands(t);
    add_scan_commands(t);
    add_lazer_commands(t);
    add_archive_commands(t);
    add_upload_commands(t);
    add_share_commands(t);
    add_download_commands(t);
    add_catalog_commands(t);
    add_audio_commands(t);
    return t;
  }();
  return TABLE;
}

}  // namespace quarn::app
