// Start-up and exit of the program. The window shell is reached only through the interfaces
// below, so that this module stays free of the toolkit and can be driven by a fake in tests.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarn/app/dispatcher.hpp"
#include "quarn/common/app_handle.hpp"
#include "quarn/common/result.hpp"

namespace quarn::app {

// One window of the application configuration.
struct WindowEntry {
  std::string label;
  std::string url;  // the start page, relative to the page's own origin
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  std::array<std::uint8_t, 4> background{255, 255, 255, 255};  // RGBA
  // Where the web view keeps its profile; the setup step always sets it.
  std::optional<std::filesystem::path> data_dir;
};

enum class RunEvent { exit_requested, exit };

// What the setup step may ask of the shell once its event loop is ready.
class SetupContext {
 public:
  virtual ~SetupContext() = default;
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
  virtual const std::vector<WindowEntry>& window_entries() const = 0;
  // The name of the configuration the window list comes from, for messages.
  virtual std::string config_name() const = 0;
  virtual Status create_window(const WindowEntry& entry) = 0;
  // Kept alive until the shell is torn down.
  virtual void manage(std::shared_ptr<void> state) = 0;
};

using CommandHandler = std::function<bool(const std::string& name, json args, Reply reply)>;
using SetupStep = std::function<Status(SetupContext&)>;
using RunEventHandler = std::function<void(AppHandle&, RunEvent)>;

// The window shell, configured and run by start-up in a fixed order.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual void add_file_dialog_service() = 0;
  virtual void add_notification_service() = 0;
  virtual void set_setup(SetupStep step) = 0;
  // Receives the application handle commands get, and the serial command thread.
  virtual void set_command_handler(
      std::function<CommandHandler(AppHandle&, runtime::SerialExecutor&)> make) = 0;
  // Builds the application configuration and the embedded asset table; start-up calls it on
  // a thread of its own with a large stack.
  virtual Status build_configuration() = 0;
  virtual Status build() = 0;
  // Runs the event loop; returns when it ends. A failed setup step ends it with that message.
  virtual Status run(RunEventHandler on_event) = 0;
};

struct Startup {
  std::function<std::unique_ptr<Shell>()> make_shell;
  std::function<Result<std::filesystem::path>()> locate_companion;
  std::function<Result<std::filesystem::path>()> resolve_profile_dir;
  std::function<void(const std::filesystem::path&)> store_resource_dir;
  // Narrows the modes of the program's own folder and databases left by an older build.
  std::function<void()> narrow_data_modes;
  // Audio preview's sweep of folders left by processes that are gone, and this process's
  // clean-up (given the handle when the shell still has one).
  std::function<void()> sweep_audio_sessions;
  // Starts the removal of import and download leftovers of processes that are gone; it must
  // not hold up the window, so it only hands the work on.
  std::function<void()> sweep_leftovers;
  std::function<void(AppHandle*)> cleanup_audio_session;
  const CommandTable* commands = nullptr;
};

// The program's own wiring of the above, around the given shell.
Startup default_startup(std::function<std::unique_ptr<Shell>()> make_shell);

// Returns the process's exit code.
int run(std::span<char* const> args, const Startup& startup, std::ostream& out, std::ostream& err);

// The stack size of the configuration thread.
inline constexpr std::size_t CONFIG_THREAD_STACK = 8u * 1024u * 1024u;

}  // namespace quarn::app
