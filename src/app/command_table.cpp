#include "quarn/app/command_table.hpp"

#include "commands/commands.hpp"

namespace quarn::app {

ArgSpec arg(std::string key, ArgType type) {
  return ArgSpec{std::move(key), type, {}, {}};
}

ArgSpec record_arg(std::string key, std::string record, RecordReader reader) {
  return ArgSpec{std::move(key), ArgType::record, std::move(record), std::move(reader)};
}

Answer Answer::json_writer(Writer write) {
  Answer out;
  out.value_ = ordered_json(nullptr);
  out.writer_ = std::move(write);
  return out;
}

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

const CommandSpec* CommandTable::find(std::string_view name) const {
  for (const auto& c : commands_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

namespace {

bool is_optional(ArgType type) {
  return type == ArgType::optional_text || type == ArgType::optional_u64;
}

Result<std::any> take(const ArgSpec& spec, const json& value) {
  using namespace json_read;
  auto wrap = [](auto result) -> Result<std::any> {
    if (!result) return fail(result.error());
    return std::any(std::move(*result));
  };
  switch (spec.type) {
    case ArgType::text:
      return wrap(as_string(value));
    case ArgType::i64:
      return wrap(as_i64(value));
    case ArgType::u64:
      return wrap(as_u64(value));
    case ArgType::u32:
      return wrap(as_u32(value));
    case ArgType::boolean:
      return wrap(as_bool(value));
    case ArgType::text_list:
      return wrap(as_string_list(value));
    case ArgType::text_list_map: {
      if (!value.is_object()) return fail("invalid type: " + type_name(value) + ", expected a map");
      std::map<std::string, std::vector<std::string>> out;
      for (auto it = value.begin(); it != value.end(); ++it) {
        QUARN_TRY(auto list, as_string_list(it.value()));
        out.emplace(it.key(), std::move(list));
      }
      return std::any(std::move(out));
    }
    case ArgType::record:
      return spec.reader(value);
    case ArgType::optional_text: {
      if (value.is_null()) return std::any(std::optional<std::string>());
      QUARN_TRY(auto text, as_string(value));
      return std::any(std::optional<std::string>(std::move(text)));
    }
    case ArgType::optional_u64: {
      if (value.is_null()) return std::any(std::optional<std::uint64_t>());
      QUARN_TRY(auto n, as_u64(value));
      return std::any(std::optional<std::uint64_t>(n));
    }
  }
  return fail("unsupported argument type");
}

}  // namespace

Result<Args> decode_args(const CommandSpec& spec, const json& args) {
  Args out;
  for (const auto& a : spec.args) {
    auto failure = [&](const std::string& reason) {
      return fail("invalid args `" + a.key + "` for command `" + spec.name + "`: " + reason);
    };
    const json* value = nullptr;
    if (args.is_object()) {
      auto it = args.find(a.key);
      if (it != args.end()) value = &*it;
    }
    if (value == nullptr) {
      if (is_optional(a.type)) {
        out.put(a.key, take(a, json(nullptr)).value());
        continue;
      }
      return failure("command " + spec.name + " missing required key " + a.key);
    }
    auto taken = take(a, *value);
    if (!taken) return failure(taken.error());
    out.put(a.key, std::move(*taken));
  }
  return out;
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
