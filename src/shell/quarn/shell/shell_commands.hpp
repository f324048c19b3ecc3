// The commands the shell itself answers ("plugin:{service}|{command}"): a table shaped like the
// application's, holding only the services this shell was given. The toolkit stays outside:
// a command reaches the dialog and the notification through ShellServices.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/app/run.hpp"
#include "quarn/common/json.hpp"

namespace quarn::shell {

// The events one window listens to, by listener id.
struct EventListeners {
  std::map<std::int64_t, std::string> by_id;
  bool listens_to(std::string_view event) const;
};

// What the shell offers the calling window.
class ShellServices {
 public:
  virtual ~ShellServices() = default;
  // Answers with the chosen path, the list of them, or null when the choice was cancelled.
  virtual void open_dialog(bool save, const json& options, app::Reply answer) = 0;
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

struct ShellCall {
  const json& args;
  EventListeners& listeners;
  ShellServices& services;
  app::Reply answer;
};

struct ShellCommandSpec {
  std::string name;
  std::function<void(ShellCall&)> run;
};

// The program's identity as the shell's own app queries give it.
struct PackageInfo {
  std::string name;
  std::string version;
};

struct ShellOffer {
  bool dialogs = false;
  bool notifications = false;
  // When given, the app service answers its name and version queries with it.
  std::optional<PackageInfo> package{};
};

class ShellCommandTable {
 public:
  void add(ShellCommandSpec spec);
  const ShellCommandSpec* find(std::string_view name) const;
  const std::vector<ShellCommandSpec>& all() const { return commands_; }

 private:
  std::vector<ShellCommandSpec> commands_;
};

// The event commands always, the dialog and notification commands when offered. Listener ids
// are unique across the table's windows.
ShellCommandTable shell_command_table(ShellOffer offer);

}  // namespace quarn::shell
