// An in-memory credential store for tests of the store's logic, with failures that can be set
// per operation and service.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "quarn/app/secure_store.hpp"

namespace quarn::test {

// Entries live in a map keyed by service and account. Each operation first looks for a failure set
// for its kind and service, and only then touches the map, so a failing call leaves the entries as
// they were.
class MemoryKeyring final : public secure_store::KeyringProvider {
 public:
  enum class Op { get, set, remove };
  using Key = std::pair<std::string, std::string>;

  Result<std::optional<std::string>> get_password(std::string_view service,
                                                  std::string_view account) override {
    if (auto f = failure(Op::get, service)) return fail(*f);
    auto it = entries.find(Key(service, account));
    // A missing entry is a success holding no value, which callers can tell apart from a failed
    // read.
    if (it == entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status set_password(std::string_view service, std::string_view account,
                      std::string_view secret) override {
    if (auto f = failure(Op::set, service)) return fail(*f);
    // Counts only writes that went through, because a set failure has already returned.
    ++writes;
    entries[Key(service, account)] = std::string(secret);
    return ok();
  }
  Result<bool> delete_credential(std::string_view service, std::string_view account) override {
    if (auto f = failure(Op::remove, service)) return fail(*f);
    return entries.erase(Key(service, account)) > 0;
  }

  // The failure applies to every account of the service and stays until its map entry is removed.
  // A second call for the same pair replaces the message.
  void fail_on(Op op, std::string_view service, std::string message) {
    failures[{op, std::string(service)}] = std::move(message);
  }
  // Reads the map directly, so a test can inspect what is stored even while reads are set to fail.
  std::optional<std::string> entry(std::string_view service, std::string_view account) const {
    auto it = entries.find(Key(service, account));
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }

  std::map<Key, std::string> entries;
  std::map<std::pair<Op, std::string>, std::string> failures;
  int writes = 0;

 private:
  std::optional<std::string> failure(Op op, std::string_view service) const {
    auto it = failures.find({op, std::string(service)});
    if (it == failures.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace quarn::test
