/*
 * Takes the process from its arguments to its exit code, driving the window shell through its
 * interface. run() either answers the locator self-test without making a shell, or registers the
 * services, setup step and command handler, builds the configuration and the shell, and enters the
 * event loop. The shell later calls back into setup(), which prepares folders and opens the
 * window, and into the handler, which passes page calls to a shared Dispatcher. Those callbacks
 * refer to the caller's Startup, so it must outlive the shell.
 */
#include "quarn/app/run.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <cstring>
#include <ostream>
#include <string_view>

#include "quarn/app/profile_migration.hpp"
#include "quarn/audio/grants.hpp"
#include "quarn/common/runtime.hpp"
#include "quarn/common/test_switches.hpp"
#include "quarn/common/text.hpp"
#include "quarn/download/leftovers.hpp"
#include "quarn/lazer/companion_locator.hpp"
#include "quarn/library/database.hpp"

namespace quarn::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SELFTEST_SWITCH = "--selftest-locator";
// Returned when start-up or the event loop fails; a failed self-test returns 1 instead, so the two
// can be told apart.
constexpr int EXIT_FATAL = 101;

// Runs the audio clean-up, without a handle, when the shell lets go of its state.
struct AudioSessionGuard {
  std::function<void(AppHandle*)> cleanup;
  ~AudioSessionGuard() {
    // Calling an empty std::function throws, and a throw out of a destructor ends the process,
    // hence the test.
    if (cleanup) cleanup(nullptr);
  }
};

// Lives on the starting thread's stack and carries the shell in and the status out, so the starter
// must join before it reads the result or returns.
struct ConfigThread {
  Shell* shell;
  Status result;
};

void* build_configuration_thread(void* raw) {
  auto* job = static_cast<ConfigThread*>(raw);
  job->result = job->shell->build_configuration();
  return nullptr;
}

// Builds the configuration on a thread with an 8 MiB stack; false when no such thread could
// be started.
bool build_configuration_on_big_stack(Shell& shell, Status& result) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  ConfigThread job{&shell, ok()};
  pthread_t thread;
  // The stack size is set before the thread is created, and a refused size skips the creation. The
  // attributes are destroyed on either outcome, since a running thread no longer needs them.
  const bool started = pthread_attr_setstacksize(&attr, CONFIG_THREAD_STACK) == 0 &&
                       pthread_create(&thread, &attr, build_configuration_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return false;
  pthread_join(thread, nullptr);
  // Written after the join, when the other thread can no longer touch the job. On a false return
  // the caller's status is left as it was.
  result = std::move(job.result);
  return true;
}

// The housekeeping steps are optional and skipped when unset, but resolve_profile_dir must be set.
// The profile is resolved before the window is created because the web view needs its folder from
// the start. An error returned here ends the event loop and comes back through Shell::run().
Status setup(SetupContext& shell, const Startup& startup) {
  if (auto dir = shell.resource_dir(); dir && startup.store_resource_dir) {
    startup.store_resource_dir(*dir);
  }
  if (startup.narrow_data_modes) startup.narrow_data_modes();
  if (startup.sweep_audio_sessions) startup.sweep_audio_sessions();
  if (startup.sweep_leftovers) startup.sweep_leftovers();

  auto profile = startup.resolve_profile_dir();
  if (!profile) return fail("Failed to resolve webview profile data directory", profile.error());

  const auto& entries = shell.window_entries();
  if (entries.empty()) return fail("Window configuration missing in " + shell.config_name());
  // A copy, because the shell's list is read-only and the profile folder has to be filled in.
  // Further entries in the list open no window here.
  WindowEntry entry = entries.front();
  entry.data_dir = *profile;
  if (auto made = shell.create_window(entry); !made) {
    return fail("Failed to build webview window", made.error());
  }
  // The shell stores this as shared_ptr<void>, which still runs AudioSessionGuard's destructor
  // when the last reference goes. The guard holds its own copy of the function, so it does not
  // depend on the Startup.
  auto guard = std::make_shared<AudioSessionGuard>();
  guard->cleanup = startup.cleanup_audio_session;
  shell.manage(std::move(guard));
  return ok();
}

#ifdef QUARN_TEST_BUILD
struct TestValueArgs {
  std::string value;
  static constexpr auto members() {
    return std::tuple{json_read::field("value", &TestValueArgs::value)};
  }
};
struct TestFailArgs {
  std::string message;
  static constexpr auto members() {
    return std::tuple{json_read::field("message", &TestFailArgs::message)};
  }
};
struct TestPathArgs {
  std::string path;
  static constexpr auto members() {
    return std::tuple{json_read::field("path", &TestPathArgs::path)};
  }
};

// Commands the end-to-end tests use to see a call travel through the real bridge.
const CommandTable& test_build_command_table() {
  // Extends a copy of the normal table, built once; being static, it stays valid for the pointer
  // in Startup and the reference in Dispatcher.
  static const CommandTable TABLE = [] {
    CommandTable table = command_table();
    table.add(command<TestValueArgs>(
        "test_echo", Kind::sync, [](const TestValueArgs& a, CallContext&) -> Result<ordered_json> {
          return ordered_json(a.value);
        }));
    table.add(command<TestFailArgs>(
        "test_fail", Kind::async, [](const TestFailArgs& a, CallContext&) -> Result<ordered_json> {
          return fail(a.message);
        }));
    table.add(command<TestValueArgs>(
        "test_emit", Kind::async, WITH_HANDLE,
        [](const TestValueArgs& a, CallContext& ctx) -> Result<ordered_json> {
          ctx.handle->emit("upload-progress", ordered_json{{"value", a.value}});
          return ordered_json(nullptr);
        }));
    table.add(
        command<TestPathArgs>("test_allow_asset", Kind::sync, WITH_HANDLE,
                              [](const TestPathArgs& a, CallContext& ctx) -> Result<ordered_json> {
                                ctx.handle->allow_asset(a.path);
                                return ordered_json(ctx.handle->is_asset_allowed(a.path));
                              }));
    return table;
  }();
  return TABLE;
}
#endif

}  // namespace

Startup default_startup(std::function<std::unique_ptr<Shell>()> make_shell) {
  Startup s;
  s.make_shell = std::move(make_shell);
  s.locate_companion = [] { return lazer_library::rirar_evovorozi_path(); };
  s.resolve_profile_dir = []() -> Result<fs::path> {
    QUARN_TRY(fs::path profile, profile_migration::resolve_webview_data_dir());
    // The profile holds the page's storage, the session among it: the user's alone. The web
    // view would create it with the mask's mode.
    ::mkdir(profile.c_str(), 0700);
    // An existing folder makes mkdir fail and keeps its mode; the path is returned either way.
    return profile;
  };
  s.store_resource_dir = [](const fs::path& dir) { lazer_library::set_packaged_resource_dir(dir); };
  s.narrow_data_modes = [] { library::narrow_app_data_modes(library::app_data_dir()); };
  // Runs as soon as default_startup() is called, unlike the steps around it, which are stored for
  // run() and setup() to call.
  audio::connect_library_revocation();
  s.sweep_audio_sessions = [] { audio::clean_orphaned_sessions(audio::base_audio_grants_dir()); };
  s.sweep_leftovers = [] {
    // Songs folders can be large and on slow disks: the walk runs off the window's thread.
    runtime::TaskPool::shared().spawn([] { leftovers::sweep_all(); });
  };
  s.cleanup_audio_session = [](AppHandle* handle) {
    audio::cleanup_current_session_internal(handle);
  };
#ifdef QUARN_TEST_BUILD
  s.commands = &test_build_command_table();
  // Before any thread starts: the switches are what the environment says now.
  test_build::test_switches();
#else
  s.commands = &command_table();
#endif
  return s;
}

int run(std::span<char* const> args, const Startup& startup, std::ostream& out, std::ostream& err) {
  for (const char* a : args) {
    // The null test comes first because a string_view cannot be built from a null pointer. The
    // match is exact and may be at any position.
    if (a == nullptr || std::string_view(a) != SELFTEST_SWITCH) continue;
    auto found = startup.locate_companion();
    if (!found) {
      err << "SELFTEST_LOCATOR_ERR: " << found.error() << '\n' << std::flush;
      return 1;
    }
    // A Linux path is plain bytes and need not be UTF-8, so it is decoded before printing.
    out << "SELFTEST_LOCATOR_OK: " << text::decode_utf8_lossy(found->native()) << '\n'
        << std::flush;
    return 0;
  }

  std::unique_ptr<Shell> shell = startup.make_shell();
  shell->add_file_dialog_service();
  shell->add_notification_service();
  shell->set_setup([&startup](SetupContext& context) { return setup(context, startup); });
  const CommandTable* table = startup.commands != nullptr ? startup.commands : &command_table();
  shell->set_command_handler([table](AppHandle& handle, runtime::SerialExecutor& serial) {
    // std::function copies its target, so the dispatcher is shared: copies of the handler use the
    // same one. It keeps references to the handle and the serial executor, which must outlive the
    // handler.
    auto dispatcher =
        std::make_shared<Dispatcher>(*table, serial, runtime::TaskPool::shared(), &handle);
    return CommandHandler([dispatcher](const std::string& name, json args, Reply reply) {
      return dispatcher->dispatch(name, std::move(args), std::move(reply));
    });
  });

  Status config = ok();
  // Two failures are kept apart: false means the thread never ran, while a status error comes from
  // build_configuration() itself.
  if (!build_configuration_on_big_stack(*shell, config)) {
    err << "unable to create thread with 8MiB stack\n" << std::flush;
    return EXIT_FATAL;
  }
  if (!config) {
    err << "the generated application configuration failed during creation: " << config.error()
        << '\n'
        << std::flush;
    return EXIT_FATAL;
  }
  if (auto built = shell->build(); !built) {
    err << "error while running quarn desktop: " << built.error() << '\n' << std::flush;
    return EXIT_FATAL;
  }

  auto cleanup = [&startup] {
    if (startup.cleanup_audio_session) startup.cleanup_audio_session(nullptr);
  };
  // The event kind is ignored, so a normal exit may clean up on the request, on the exit, after
  // the loop and again from the guard. The clean-up must therefore bear being repeated, and a null
  // handle.
  auto ran = shell->run([&startup](AppHandle& handle, RunEvent) {
    // Both the exit request and the exit itself clean up; the exit is never held back.
    if (startup.cleanup_audio_session) startup.cleanup_audio_session(&handle);
  });
  // Comes before the error test so that a failed loop, such as one ended by setup(), is cleaned up
  // too.
  cleanup();
  if (!ran) {
    err << "error while running quarn desktop: " << ran.error() << '\n' << std::flush;
    return EXIT_FATAL;
  }
  return 0;
}

}  // namespace quarn::app
