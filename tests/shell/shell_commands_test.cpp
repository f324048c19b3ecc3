/*
 * Drives the shell's command table the way a window would, with a fake in place of the desktop
 * services. The helper call() looks a command up by name, runs it against one window's listeners
 * and hands back its single answer. FakeServices records what reaches it and answers dialogs with
 * a value set beforehand, so a test can check both the reply and the side effect. The last test
 * also follows a dialog's answer into path_scope, whose grants outlive a single table and are
 * therefore cleared around it.
 */
#include "quarn/shell/shell_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quarn/app/path_scope.hpp"
#include "quarn/shell/app_config.hpp"
#include "test_support.hpp"

namespace quarn::shell {
namespace {

// Answers a dialog before open_dialog returns. call() depends on this, because it reads the
// answers as soon as the command has run.
struct FakeServices final : ShellServices {
  void open_dialog(bool save, const json& options, app::Reply answer) override {
    // Recorded before answering, so the request can be inspected even when the prepared choice is
    // a failure.
    dialogs.push_back({save, options});
    answer(choice);
  }
  void notify(const std::string& title, const std::string& body) override {
    // Title and body are joined with a bar so that one string comparison covers both; an empty
    // notice is recorded as "|".
    notices.push_back(title + "|" + body);
  }
  struct Dialog {
    bool save;
    json options;
  };
  std::vector<Dialog> dialogs;
  std::vector<std::string> notices;
  // What the user picks in the next dialog.
  Result<ordered_json> choice = ordered_json("/chosen");
};

// Runs one command against a window's listeners; the answer it gave, which must be exactly one.
Result<ordered_json> call(const ShellCommandTable& table, std::string_view name, const json& args,
                          EventListeners& listeners, FakeServices& services) {
  const ShellCommandSpec* spec = table.find(name);
  EXPECT_NE(spec, nullptr) << name;
  // EXPECT_NE lets the function go on after a failure, so this check is what keeps the null
  // pointer from being used below.
  if (spec == nullptr) return fail("missing");
  // A vector keeps a second answer visible as a size of 2, where a single slot would just be
  // overwritten.
  std::vector<Result<ordered_json>> answers;
  // The callback refers to a local of this function, so it must not run after call() has returned.
  ShellCall shell_call{args, listeners, services,
                       [&](const app::Answer& outcome) { answers.push_back(outcome.value()); }};
  spec->run(shell_call);
  EXPECT_EQ(answers.size(), 1u) << name;
  return answers.empty() ? fail("no answer") : answers.front();
}

TEST(ShellCommands, OffersOnlyTheServicesTheShellWasGiven) {
  const std::vector<std::string> events = {"plugin:event|listen", "plugin:event|unlisten"};
  const std::vector<std::string> dialogs = {"plugin:dialog|open", "plugin:dialog|save"};
  const std::vector<std::string> notices = {"plugin:notification|is_permission_granted",
                                            "plugin:notification|request_permission",
                                            "plugin:notification|notify"};
  for (const bool with_dialogs : {false, true}) {
    for (const bool with_notices : {false, true}) {
      // No package is given here, so the app queries must be absent in all four combinations.
      const auto table = shell_command_table({with_dialogs, with_notices});
      std::vector<std::string> expected = events;
      if (with_dialogs) expected.insert(expected.end(), dialogs.begin(), dialogs.end());
      if (with_notices) expected.insert(expected.end(), notices.begin(), notices.end());
      std::vector<std::string> names;
      for (const auto& spec : table.all()) names.push_back(spec.name);
      // Compares order as well as content: with both services on, the table lists two event
      // commands, then two dialog commands, then three notification commands, seven in all.
      EXPECT_EQ(names, expected) << with_dialogs << with_notices;
      EXPECT_EQ(table.find("plugin:dialog|open") != nullptr, with_dialogs);
      EXPECT_EQ(table.find("plugin:notification|notify") != nullptr, with_notices);
    }
  }
}

// The app service's name and version queries answer from the configuration record the shell
// was built with; without one they are not offered.
TEST(ShellCommands, AppQueriesAnswerTheConfiguredNameAndVersion) {
  const AppConfig config = build_app_config({}, {});
  const auto table =
      shell_command_table({.package = PackageInfo{config.product_name, config.version}});
  FakeServices services;
  EventListeners listeners;
  // The expected texts are written out instead of taken from config, so a changed product name or
  // version in the configuration fails here.
  EXPECT_EQ(call(table, "plugin:app|name", json::object(), listeners, services).value(),
            ordered_json("quarn"));
  EXPECT_EQ(call(table, "plugin:app|version", json::object(), listeners, services).value(),
            ordered_json("0.1.0"));
  EXPECT_EQ(shell_command_table({}).find("plugin:app|name"), nullptr);
}

TEST(ShellCommands, ListenerIdsAreUniqueAcrossWindowsAndUnlistenDropsOne) {
  const auto table = shell_command_table({});
  FakeServices services;
  // Two listener sets stand for two windows that share one table.
  EventListeners first;
  EventListeners second;
  const auto a = call(table, "plugin:event|listen", {{"event", "scan"}}, first, services);
  const auto b = call(table, "plugin:event|listen", {{"event", "scan"}}, second, services);
  const auto c = call(table, "plugin:event|listen", {{"event", "done"}}, first, services);
  ASSERT_TRUE(a && b && c);
  // With ids counted per window, a and b would both be the first id of their window and this would
  // fail.
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_NE(*b, *c);
  EXPECT_TRUE(first.listens_to("scan"));
  EXPECT_TRUE(first.listens_to("done"));
  EXPECT_FALSE(second.listens_to("done"));

  // Another window's id leaves this window's listeners alone.
  EXPECT_EQ(call(table, "plugin:event|unlisten", {{"eventId", *b}}, first, services).value(),
            ordered_json(nullptr));
  // The foreign id is answered with null like a successful removal, so only this check shows that
  // nothing was dropped.
  EXPECT_TRUE(first.listens_to("scan"));
  EXPECT_EQ(call(table, "plugin:event|unlisten", {{"eventId", *a}}, first, services).value(),
            ordered_json(nullptr));
  EXPECT_FALSE(first.listens_to("scan"));
  EXPECT_TRUE(first.listens_to("done"));
}

TEST(ShellCommands, MalformedArgumentsAreRefusedWithoutReachingAService) {
  const auto table = shell_command_table({true, true});
  struct Case {
    std::string name;
    json args;
    std::string error;
  };
  // Each row breaks one rule: a missing event, a number as event, text as id, an id with a
  // fraction, then options that are a string or an array instead of an object. The fraction must
  // be refused, not cut to 1.
  const std::vector<Case> cases = {
      {"plugin:event|listen", json::object(), "invalid args `event` for command `listen`"},
      {"plugin:event|listen", {{"event", 3}}, "invalid args `event` for command `listen`"},
      {"plugin:event|unlisten",
       {{"eventId", "1"}},
       "invalid args `eventId` for command `unlisten`"},
      {"plugin:event|unlisten",
       {{"eventId", 1.5}},
       "invalid args `eventId` for command `unlisten`"},
      {"plugin:dialog|open", {{"options", "x"}}, "invalid args `options` for command `dialog`"},
      {"plugin:notification|notify",
       {{"options", json::array()}},
       "invalid args `options` for command `notify`"},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so a record left by one case can't be blamed on the next.
    FakeServices services;
    EventListeners listeners;
    const auto answer = call(table, c.name, c.args, listeners, services);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
    EXPECT_TRUE(services.dialogs.empty() && services.notices.empty()) << c.name;
    EXPECT_TRUE(listeners.by_id.empty()) << c.name;
  }
}

TEST(ShellCommands, DialogsAndNoticesReachTheServices) {
  const auto table = shell_command_table({true, true});
  FakeServices services;
  EventListeners listeners;
  EXPECT_EQ(call(table, "plugin:dialog|save", {{"options", {{"title", "t"}}}}, listeners, services)
                .value(),
            ordered_json("/chosen"));
  EXPECT_TRUE(call(table, "plugin:dialog|open", json::object(), listeners, services));
  // Stops the test here if a dialog is missing, since the lines below index both entries.
  ASSERT_EQ(services.dialogs.size(), 2u);
  EXPECT_TRUE(services.dialogs[0].save);
  EXPECT_EQ(services.dialogs[0].options, (json{{"title", "t"}}));
  EXPECT_FALSE(services.dialogs[1].save);
  // Options that were left out reach the service as an empty object, not as null.
  EXPECT_EQ(services.dialogs[1].options, json::object());

  EXPECT_EQ(call(table, "plugin:notification|notify",
                 {{"options", {{"title", "Done"}, {"body", "3 maps"}}}}, listeners, services)
                .value(),
            ordered_json(nullptr));
  // A notice without options is still shown, with an empty title and body.
  EXPECT_EQ(call(table, "plugin:notification|notify", json::object(), listeners, services).value(),
            ordered_json(nullptr));
  EXPECT_EQ(services.notices, (std::vector<std::string>{"Done|3 maps", "|"}));
  EXPECT_EQ(
      call(table, "plugin:notification|is_permission_granted", json::object(), listeners, services)
          .value(),
      ordered_json(true));
  EXPECT_EQ(
      call(table, "plugin:notification|request_permission", json::object(), listeners, services)
          .value(),
      ordered_json("granted"));
}

TEST(ShellCommands, WhatTheUserPicksInADialogBecomesAGrantedPlace) {
  // Grants belong to the whole process, so those of an earlier test could make a refused path
  // pass.
  path_scope::forget_grants_of_this_run();
  test::TempDir dir;
  std::filesystem::create_directories(dir / "folder" / "sub");
  std::filesystem::create_directories(dir / "plain");
  const auto table = shell_command_table({true, false});
  FakeServices services;
  EventListeners listeners;
  // Sets the answer first, then opens the dialog that returns it. The result is dropped because
  // only the grants matter here, and one of the picks fails on purpose.
  const auto pick = [&](const char* name, const json& options, Result<ordered_json> choice) {
    services.choice = std::move(choice);
    (void)call(table, name, {{"options", options}}, listeners, services);
  };
  const auto granted = [&](const std::string& name) {
    return static_cast<bool>(path_scope::check((dir / name).string()));
  };
  const auto path = [&](const std::string& name) { return (dir / name).string(); };

  // Neither a null answer nor a failed one may grant anything.
  pick("plugin:dialog|open", {{"directory", true}}, ordered_json(nullptr));
  pick("plugin:dialog|open", {{"directory", true}}, fail("The chosen path is not valid UTF-8"));
  EXPECT_FALSE(granted("folder"));

  // From here on each pick adds to the grants of the ones before, and the table below checks them
  // together.
  pick("plugin:dialog|open", {{"directory", true}}, ordered_json(path("folder")));
  pick("plugin:dialog|open", {{"multiple", true}},
       ordered_json::array({path("one.osz"), path("two.osk")}));
  pick("plugin:dialog|save", json::object(), ordered_json(path("new.json")));
  // A folder answered by a file dialog grants only itself.
  pick("plugin:dialog|open", json::object(), ordered_json(path("plain")));

  // A folder picked with "directory" set covers what lies below it, even paths that don't exist.
  // "folder-other" shares only the leading text, so comparing plain prefixes would wrongly let it
  // in. Picked files grant themselves and not their neighbours: "one.osz" passes, "three.osz" does
  // not. The empty name stands for the temporary folder itself, which holds every granted path and
  // still stays closed.
  struct Case {
    std::string name;
    bool granted;
  } cases[] = {
      {"folder", true},
      {"folder/sub/x.osz", true},
      {"folder-other", false},
      {"one.osz", true},
      {"two.osk", true},
      {"three.osz", false},
      {"new.json", true},
      {"old.json", false},
      {"plain", true},
      {"plain/x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(granted(c.name), c.granted) << c.name;
  // Keeps these grants from reaching tests that run later in the same process.
  path_scope::forget_grants_of_this_run();
}

}  // namespace
}  // namespace quarn::shell
