/*
 * Runs the program's start-up against a fake shell and checks its order, output, exit codes and
 * cleanup. Harness builds a Startup whose functions record their calls and whose factory makes a
 * FakeShell; run() then drives that shell through configuration, build and loop. The fake's loop
 * makes the command handler, runs the installed setup step and sends the two exit events. Harness
 * and shell write to one shared log, so its order shows how the steps interleave. The shell
 * belongs to run(), so tests that look inside it do so from the cleanup hook, while it still
 * exists.
 */
#include "quarn/app/run.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quarn::app {
namespace {

namespace fs = std::filesystem;

// Does nothing. What counts is that its address is not null, which lets the harness tell a cleanup
// with a handle from one without.
class NullHandle : public AppHandle {
 public:
  void emit(std::string_view, const ordered_json&) override {}
  void allow_asset(const fs::path&) override {}
  void forbid_asset(const fs::path&) override {}
  bool is_asset_allowed(const fs::path&) const override { return false; }
};

// Records what start-up asks of it; run() plays the setup step and the two exit events.
class FakeShell : public Shell, public SetupContext {
 public:
  // Refers to the harness's vector, so the record can still be read after run() has destroyed the
  // shell.
  std::vector<std::string>& log;
  // The three Status members are what the matching steps return. They start as success, and a test
  // turns one into a failure through Harness::configure.
  Status config_result = ok();
  Status build_result = ok();
  std::optional<fs::path> resources;
  std::vector<WindowEntry> entries;
  Status window_result = ok();
  std::vector<WindowEntry> created;
  std::size_t config_stack = 0;
  bool config_on_other_thread = false;
  // Taken when the shell is constructed, on the thread that calls run(), and compared in
  // build_configuration().
  std::thread::id main_thread = std::this_thread::get_id();
  NullHandle handle;
  runtime::SerialExecutor serial;
  CommandHandler commands;
  // Kept until run(), because the maker needs the handle and the serial executor, which the fake
  // supplies only there.
  std::function<CommandHandler(AppHandle&, runtime::SerialExecutor&)> make_commands;
  SetupStep setup;
  // Declared last and so destroyed first: when releasing this state triggers a cleanup, the other
  // members are still alive.
  std::vector<std::shared_ptr<void>> managed;

  explicit FakeShell(std::vector<std::string>& l) : log(l) {}

  void add_file_dialog_service() override { log.push_back("dialogs"); }
  void add_notification_service() override { log.push_back("notifications"); }
  void set_setup(SetupStep step) override {
    log.push_back("setup installed");
    setup = std::move(step);
  }
  void set_command_handler(
      std::function<CommandHandler(AppHandle&, runtime::SerialExecutor&)> make) override {
    log.push_back("commands installed");
    make_commands = std::move(make);
  }
  // Measures the thread it is called on: pthread_getattr_np fills attr with the attributes of the
  // running thread, including its real stack size. The attribute object has to be destroyed after
  // use.
  Status build_configuration() override {
    log.push_back("configuration");
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &config_stack);
    pthread_attr_destroy(&attr);
    config_on_other_thread = std::this_thread::get_id() != main_thread;
    return config_result;
  }
  Status build() override {
    log.push_back("build");
    return build_result;
  }
  // The handler is made before the setup step runs. If setup fails, its error is returned at once
  // and neither exit event is sent.
  Status run(RunEventHandler on_event) override {
    log.push_back("loop");
    commands = make_commands(handle, serial);
    QUARN_TRY_STATUS(setup(*this));
    on_event(handle, RunEvent::exit_requested);
    on_event(handle, RunEvent::exit);
    return ok();
  }

  std::optional<fs::path> resource_dir() const override { return resources; }
  const std::vector<WindowEntry>& window_entries() const override { return entries; }
  std::string config_name() const override { return "quarn.conf.json"; }
  // The log notes the attempt, while created takes the entry only on success. A failed window thus
  // appears in the log but not in created.
  Status create_window(const WindowEntry& entry) override {
    log.push_back("window");
    if (window_result) created.push_back(entry);
    return window_result;
  }
  void manage(std::shared_ptr<void> state) override { managed.push_back(std::move(state)); }
};

// The data folder is deliberately one that start-up has to replace with the chosen profile folder.
// If it survived into the created window, the profile would not have been applied.
WindowEntry main_entry() {
  WindowEntry e;
  e.label = "main";
  e.url = "index.html";
  e.title = "quarn";
  e.width = 1120;
  e.height = 780;
  e.data_dir = fs::path("/entry/own/folder");
  return e;
}

// The functions made by startup() capture this harness by address, so it must stay in place and
// outlive the run.
struct Harness {
  std::vector<std::string> log;
  // Points into the shell that run() owns, so it may be followed only while run() is active.
  // Afterwards shell_made tells whether a shell was asked for.
  FakeShell* shell = nullptr;
  bool shell_made = false;
  std::vector<std::string> cleanups;  // "handle" or "none", in order
  std::vector<fs::path> stored_resources;
  Result<fs::path> companion = fs::path("/opt/companion/RirarEvovorozi");
  Result<fs::path> profile = fs::path("/data/ex.quarn.desktop");
  std::function<void(FakeShell&)> configure = [](FakeShell&) {};
  // Empty unless a test sets it. Start-up then leaves the step out, as the log of the in-order
  // test shows.
  std::function<void()> sweep_leftovers;
  CommandTable table;
  std::ostringstream out, err;

  // sweep_leftovers is copied here, so a test must set it before this call. The companion, the
  // profile and configure are read through the harness only when start-up asks for them.
  Startup startup() {
    Startup s;
    s.make_shell = [this]() -> std::unique_ptr<Shell> {
      shell_made = true;
      auto made = std::make_unique<FakeShell>(log);
      // Set before configure runs, so a test can add to the default entry or clear it.
      made->entries = {main_entry()};
      configure(*made);
      shell = made.get();
      return made;
    };
    s.locate_companion = [this] { return companion; };
    s.resolve_profile_dir = [this] {
      log.push_back("profile");
      return profile;
    };
    s.store_resource_dir = [this](const fs::path& p) { stored_resources.push_back(p); };
    s.sweep_audio_sessions = [this] { log.push_back("sweep"); };
    s.sweep_leftovers = sweep_leftovers;
    s.cleanup_audio_session = [this](AppHandle* h) { cleanups.push_back(h ? "handle" : "none"); };
    s.commands = &table;
    return s;
  }

  // argv points into args, which is this function's own copy and lives until run() has returned.
  int run_with(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return quarn::app::run(argv, startup(), out, err);
  }
};

// The switch counts at any position but only as a whole argument in this exact case.
// "--selftest-locator=1" is therefore an ordinary start: a shell is made and nothing goes to
// standard output.
TEST(Run, SelfTestSwitchIsMatchedExactly) {
  struct Case {
    std::vector<std::string> args;
    bool self_test;
  };
  const std::vector<Case> cases = {
      {{"quarn", "--selftest-locator"}, true},
      {{"quarn", "--verbose", "other", "--selftest-locator"}, true},
      {{"--selftest-locator"}, true},  // the program path itself is scanned too
      {{"quarn", "--SELFTEST-LOCATOR"}, false},
      {{"quarn", "--selftest-locator=1"}, false},
      {{"quarn", "-selftest-locator"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Harness h;
    const int code = h.run_with(c.args);
    EXPECT_EQ(h.shell_made, !c.self_test);
    if (c.self_test) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(h.out.str(), "SELFTEST_LOCATOR_OK: /opt/companion/RirarEvovorozi\n");
      EXPECT_EQ(h.err.str(), "");
    } else {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(h.out.str(), "");
    }
  }
}

// The self-test answers before any shell is made. A failure therefore leaves no logged step and no
// audio cleanup behind, only the message and exit code 1.
TEST(Run, SelfTestFailureGoesToStandardErrorAndTouchesNothing) {
  Harness h;
  h.companion = fail("RirarEvovorozi sidecar binary was not found.");
  EXPECT_EQ(h.run_with({"quarn", "--selftest-locator"}), 1);
  EXPECT_EQ(h.out.str(), "");
  EXPECT_EQ(h.err.str(), "SELFTEST_LOCATOR_ERR: RirarEvovorozi sidecar binary was not found.\n");
  EXPECT_FALSE(h.shell_made);
  EXPECT_TRUE(h.log.empty());
  EXPECT_TRUE(h.cleanups.empty());
}

// The first six log entries come from preparing the shell. "loop" marks the fake's run(), and the
// sweep, the profile and the window follow it because they belong to the setup step.
TEST(Run, StartsInOrderAndCleansUpOnEveryExit) {
  Harness h;
  h.configure = [](FakeShell& s) { s.resources = fs::path("/usr/lib/quarn"); };
  // An argument that start-up does not know, such as this one, does not change the sequence.
  EXPECT_EQ(h.run_with({"quarn", "--automation"}), 0);
  EXPECT_EQ(h.err.str(), "");
  EXPECT_EQ(h.log, (std::vector<std::string>{"dialogs", "notifications", "setup installed",
                                             "commands installed", "configuration", "build", "loop",
                                             "sweep", "profile", "window"}));
  EXPECT_EQ(h.stored_resources, std::vector<fs::path>{"/usr/lib/quarn"});
  // Exit requested and exit with the handle, after the loop without, and once more when the
  // shell drops its state.
  EXPECT_EQ(h.cleanups, (std::vector<std::string>{"handle", "handle", "none", "none"}));
}

// The sweep of import and download leftovers is started in the setup step, before the window,
// and the program's own wiring only hands it to the task pool.
TEST(Run, SetupStartsTheLeftoverSweep) {
  Harness h;
  h.sweep_leftovers = [&h] { h.log.push_back("leftovers"); };
  EXPECT_EQ(h.run_with({"quarn"}), 0);
  EXPECT_EQ(h.log, (std::vector<std::string>{"dialogs", "notifications", "setup installed",
                                             "commands installed", "configuration", "build", "loop",
                                             "sweep", "leftovers", "profile", "window"}));
  // Only the presence of the program's own sweep is checked. The test does not call it.
  const Startup wired = default_startup([]() -> std::unique_ptr<Shell> { return nullptr; });
  EXPECT_TRUE(static_cast<bool>(wired.sweep_leftovers));
}

// The fake has no resource folder by default. Start-up then skips storing one and still ends with
// 0.
TEST(Run, NoResourceFolderIsNoFailure) {
  Harness h;
  EXPECT_EQ(h.run_with({"quarn"}), 0);
  EXPECT_TRUE(h.stored_resources.empty());
}

// With two entries configured, one window is made from the first. It keeps the label and size of
// that entry but gets the harness's profile folder as its data folder.
TEST(Run, WindowComesFromTheFirstEntryWithTheChosenProfileAndConfigUsesABigStack) {
  Harness h;
  WindowEntry seen;
  std::size_t stack = 0;
  bool other_thread = false;
  h.configure = [](FakeShell& s) {
    WindowEntry second = main_entry();
    second.label = "second";
    s.entries.push_back(second);
  };
  Startup startup = h.startup();
  // Inspect the shell just before it is destroyed, through the cleanup at the end.
  startup.cleanup_audio_session = [&](AppHandle*) {
    // The hook runs several times. From the first exit event on, created holds the window, and
    // even the call made while the shell drops its managed state finds created alive, since
    // managed is destroyed before it.
    if (h.shell != nullptr && !h.shell->created.empty()) {
      seen = h.shell->created.front();
      stack = h.shell->config_stack;
      other_thread = h.shell->config_on_other_thread;
    }
  };
  std::vector<std::string> args = {"quarn"};
  std::vector<char*> argv{args[0].data()};
  EXPECT_EQ(quarn::app::run(argv, startup, h.out, h.err), 0);
  EXPECT_EQ(seen.label, "main");
  EXPECT_EQ(seen.width, 1120);
  EXPECT_EQ(seen.data_dir, std::optional<fs::path>("/data/ex.quarn.desktop"));
  EXPECT_TRUE(other_thread);
  // At least, not exactly: the system may give a thread more stack than was asked for.
  EXPECT_GE(stack, CONFIG_THREAD_STACK);
}

// Each case breaks one step, in the order start-up reaches them. All end with exit code 101 and
// one line on standard error. A configuration failure has wording of its own, while the later ones
// share the prefix "error while running quarn desktop".
TEST(Run, FatalStartFailures) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> arrange;
    std::string err;
    // Whether creating a window was attempted, not whether it worked.
    bool window;
  };
  const std::vector<Case> cases = {
      {"configuration fails",
       [](Harness& h) { h.configure = [](FakeShell& s) { s.config_result = fail("boom"); }; },
       "the generated application configuration failed during creation: boom\n", false},
      {"shell cannot be built",
       [](Harness& h) { h.configure = [](FakeShell& s) { s.build_result = fail("no display"); }; },
       "error while running quarn desktop: no display\n", false},
      {"profile folder cannot be chosen",
       [](Harness& h) { h.profile = fail("Unable to resolve LOCALAPPDATA directory for quarn"); },
       "error while running quarn desktop: Failed to resolve webview profile data directory: "
       "Unable to resolve LOCALAPPDATA directory for quarn\n",
       false},
      {"no window entry", [](Harness& h) { h.configure = [](FakeShell& s) { s.entries.clear(); }; },
       "error while running quarn desktop: Window configuration missing in quarn.conf.json\n",
       false},
      {"window cannot be created",
       [](Harness& h) {
         // The one case that gets as far as the window: create_window logs its call before it
         // returns the failure.
         h.configure = [](FakeShell& s) { s.window_result = fail("Not a directory"); };
       },
       "error while running quarn desktop: Failed to build webview window: Not a directory\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.arrange(h);
    EXPECT_EQ(h.run_with({"quarn"}), 101);
    EXPECT_EQ(h.err.str(), c.err);
    EXPECT_EQ(h.out.str(), "");
    const bool tried_window = std::find(h.log.begin(), h.log.end(), "window") != h.log.end();
    EXPECT_EQ(tried_window, c.window);
  }
}

// members() ties the JSON member "value" to the field, which is how the command's arguments are
// read into this struct.
struct EchoArgs {
  std::string value;
  static constexpr auto members() {
    return std::tuple{json_read::field("value", &EchoArgs::value)};
  }
};

// The handler exists only while the shell runs, so the calls are made from the cleanup hook during
// the exit events.
TEST(Run, CommandHandlerRoutesThroughTheTable) {
  Harness h;
  std::thread::id ran_on;
  h.table.add(command<EchoArgs>("echo", Kind::sync, WITH_HANDLE,
                                [&ran_on](const EchoArgs& a, CallContext& ctx) -> Result<json> {
                                  ran_on = std::this_thread::get_id();
                                  if (ctx.handle == nullptr) return fail("no handle");
                                  return json(a.value);
                                }));
  std::promise<Result<json>> answer;
  // Also serves as a guard. It starts true and the unknown command turns it false, so the second
  // exit event returns early. Without that, "echo" would run twice and set the promise twice,
  // which throws.
  bool unknown_found = true;
  Startup startup = h.startup();
  startup.cleanup_audio_session = [&](AppHandle* handle) {
    // Cleanups after the loop come without a handle and are passed over.
    if (handle == nullptr || h.shell == nullptr || !h.shell->commands) return;
    if (!unknown_found) return;
    unknown_found = h.shell->commands("missing", json::object(), [](const app::Answer&) {});
    h.shell->commands("echo", json{{"value", "hello"}},
                      [&](const app::Answer& a) { answer.set_value(a.value()); });
  };
  std::vector<std::string> args = {"quarn"};
  std::vector<char*> argv{args[0].data()};
  EXPECT_EQ(quarn::app::run(argv, startup, h.out, h.err), 0);
  EXPECT_FALSE(unknown_found);
  // Waits for the answer. The command writes ran_on before the promise is set, so reading it after
  // get() needs no lock.
  auto reply = answer.get_future().get();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, json("hello"));
  // A sync command runs on the serial executor's thread, not on the one that called the handler.
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace quarn::app
