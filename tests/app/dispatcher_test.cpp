// The dispatcher's decoding rules and messages, and its threads, over a table of fake commands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "quarn/app/command_table.hpp"
#include "quarn/app/dispatcher.hpp"
#include "quarn/common/runtime.hpp"

namespace quarn::app {
namespace {

using namespace std::chrono_literals;

// The commands in these tests only compare the handle with null, so its methods do nothing, and no
// path counts as allowed.
class FakeHandle final : public AppHandle {
 public:
  void emit(std::string_view, const ordered_json&) override {}
  void allow_asset(const std::filesystem::path&) override {}
  void forbid_asset(const std::filesystem::path&) override {}
  bool is_asset_allowed(const std::filesystem::path&) const override { return false; }
};

using json_read::field;

struct Point {
  std::int64_t x;
  std::int64_t y;
};

// Reads the nested object of the `point` argument under a stricter rule than the arguments around
// it: `{"x": 1, "y": 2, "z": 3}` is refused for `z`, while an undeclared key beside `point` is
// ignored. Both members are required, so `{"x": 1}` fails with "missing field `y`".
Result<Point> read_point(const json& value) {
  QUARN_TRY(auto reader, json_read::ObjectReader::open(value, json_read::Unknown::refuse));
  Point p{};
  QUARN_TRY(p.x, reader.required_i64("x"));
  QUARN_TRY(p.y, reader.required_i64("y"));
  QUARN_TRY_STATUS(reader.finish());
  return p;
}

// Turns an empty optional into null. The test is on presence and not on the value, so a limit of 0
// is answered as 0.
json optional_json(const auto& value) {
  return value ? json(*value) : json(nullptr);
}

// One argument of every type; the handler answers what it was given.
struct EveryType {
  std::string name;
  std::int64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t page = 0;
  bool flag = false;
  std::vector<std::string> items;
  std::map<std::string, std::vector<std::string>> difficulties;
  // Point has no default initialisers of its own, so the braces are what set both coordinates to
  // zero.
  Point point{};
  std::optional<std::string> note;
  std::optional<std::uint64_t> limit;
  // The order of this tuple matters: it decides which bad argument is reported first and the order
  // of the arguments in the table's description. Each field ties a JSON key to a member, whose C++
  // type decides what is accepted. `point` also needs a reader, since Point is a type of these
  // tests.
  static constexpr auto members() {
    return std::tuple{field("name", &EveryType::name),
                      field("offset", &EveryType::offset),
                      field("size", &EveryType::size),
                      field("page", &EveryType::page),
                      field("flag", &EveryType::flag),
                      field("items", &EveryType::items),
                      field("difficulties", &EveryType::difficulties),
                      field("point", &EveryType::point, record_arg("Point", read_point)),
                      field("note", &EveryType::note),
                      field("limit", &EveryType::limit)};
  }
};

// Answers the decoded members rather than the raw JSON, so a comparison with the input checks the
// decoding. The point is flattened into an array: x 1 and y 2 come back as [1, 2].
json echo_every_type(const EveryType& a) {
  return json{{"name", a.name},
              {"offset", a.offset},
              {"size", a.size},
              {"page", a.page},
              {"flag", a.flag},
              {"items", a.items},
              {"difficulties", a.difficulties},
              {"point", {a.point.x, a.point.y}},
              {"note", optional_json(a.note)},
              {"limit", optional_json(a.limit)}};
}

// No member is optional, so each key is required. `path` stands first and `name` last, which the
// tests use to see the first missing key named and to fail after the other two keys were given.
struct RegisterArgs {
  std::string path;
  std::string kind;
  std::string name;
  static constexpr auto members() {
    return std::tuple{field("path", &RegisterArgs::path), field("kind", &RegisterArgs::kind),
                      field("name", &RegisterArgs::name)};
  }
};

// The JSON keys differ from the member names, and the error messages and callers use the keys.
// With both members optional, even an empty object decodes.
struct LimitsArgs {
  std::optional<std::uint64_t> upload;
  std::optional<std::uint64_t> download;
  static constexpr auto members() {
    return std::tuple{field("uploadBytesPerSecond", &LimitsArgs::upload),
                      field("downloadBytesPerSecond", &LimitsArgs::download)};
  }
};

struct StepArgs {
  std::int64_t n = 0;
  static constexpr auto members() { return std::tuple{field("n", &StepArgs::n)}; }
};

class DispatcherTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so the commands are added after the dispatcher
  // was built over the table. The tests rely on it finding commands added that late.
  DispatcherTest() {
    table.add(command("queue_tasks", Kind::sync,
                      [](const NoArgs&, CallContext&) -> Result<json> { return json::array(); }));
    table.add(command<EveryType>(
        "echo", Kind::sync,
        [](const EveryType& a, CallContext&) -> Result<json> { return echo_every_type(a); }));
    table.add(command<EveryType>(
        "echo_async", Kind::async,
        [](const EveryType& a, CallContext&) -> Result<json> { return echo_every_type(a); }));
    table.add(command<RegisterArgs>("register", Kind::sync,
                                    [this](const RegisterArgs&, CallContext&) -> Result<json> {
                                      // Counts handler runs, so a test can tell a refused call
                                      // from one that ran. It is atomic because the handler runs
                                      // away from the thread that reads it.
                                      ++registered;
                                      return json(nullptr);
                                    }));
    table.add(command<LimitsArgs>("limits", Kind::sync,
                                  [](const LimitsArgs& a, CallContext&) -> Result<json> {
                                    // The braces build a two-element array, since neither element
                                    // is a pair that starts with a string. With no limits given
                                    // the answer is [null, null].
                                    return json{optional_json(a.upload), optional_json(a.download)};
                                  }));
    table.add(command("fails", Kind::sync, [](const NoArgs&, CallContext&) -> Result<json> {
      return fail("Installation not found");
    }));
    table.add(command("throws", Kind::async, [](const NoArgs&, CallContext&) -> Result<json> {
      throw std::runtime_error("bad state");
    }));
    // One handler serves both commands below, so their answers can differ only through the
    // WITH_HANDLE flag.
    const auto has_handle = [](const NoArgs&, CallContext& c) -> Result<json> {
      return c.handle != nullptr;
    };
    table.add(command("with_handle", Kind::sync, WITH_HANDLE, has_handle));
    table.add(command("without_handle", Kind::sync, has_handle));
  }

  // Dispatches and waits for the one reply, noting whether it came back on the calling thread
  // before dispatch had returned.
  Result<json> call(const std::string& name, const json& args) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<json>> reply;
    bool inline_reply = false;
    const auto caller = std::this_thread::get_id();
    // Stays true until dispatch has returned. A reply from another thread may arrive before that,
    // so this flag alone does not show an inline reply; the thread id is compared as well.
    std::atomic<bool> dispatching = true;
    const bool handled = dispatcher.dispatch(name, args, [&](const Answer& a) {
      Result<json> r = a.value();
      std::lock_guard lock(m);
      inline_reply = dispatching && std::this_thread::get_id() == caller;
      reply.emplace(std::move(r));
      // Sent while the lock is held, so the waiting thread cannot see the reply, return and
      // destroy `cv` before this call is done.
      cv.notify_all();
    });
    dispatching = false;
    // An unknown name gets no reply, so waiting for one would only run into the time-out. The
    // error carries the not-found message instead.
    if (!handled) return fail(not_found_message(name));
    std::unique_lock lock(m);
    // The predicate is checked before the first sleep, so a reply that came before this line is
    // not missed. A reply that never comes fails the test after ten seconds instead of hanging it.
    if (!cv.wait_for(lock, 10s, [&] { return reply.has_value(); })) return fail("no reply");
    // Checked here so that each test that goes through `call` also checks that the reply did not
    // come from inside dispatch.
    EXPECT_FALSE(inline_reply) << name << " replied before dispatch returned";
    return std::move(*reply);
  }
  Result<json> call_text(const std::string& name, std::string_view args) {
    // Arguments arrive as JSON text, so numbers take the forms the parser gives them.
    auto parsed = json_read::parse_strict(args);
    // The prefix keeps a typing error in a test's JSON apart from a refusal by the dispatcher.
    if (!parsed) return fail("bad fixture: " + parsed.error());
    return call(name, *parsed);
  }

  // Declaration order is construction order: the dispatcher is built from the four members above
  // it, so it has to follow them. Destruction runs backwards, so the dispatcher goes first and the
  // table, which holds the handlers, goes last.
  CommandTable table;
  FakeHandle handle;
  runtime::SerialExecutor serial;
  runtime::TaskPool pool;
  Dispatcher dispatcher{table, serial, pool, &handle};
  std::atomic<int> registered = 0;
};

TEST_F(DispatcherTest, NamesAreMatchedExactly) {
  EXPECT_EQ(call("queue_tasks", json::object()).value(), json::array());
  for (const std::string name : {"Queue_Tasks", "queue_tasks ", " queue_tasks", "queue", ""}) {
    // An unknown name is reported by the return value alone, so a call of this callback is itself
    // a failure.
    EXPECT_FALSE(dispatcher.dispatch(name, json::object(), [](const Answer&) {
      ADD_FAILURE() << "an unknown command replied";
    })) << name;
  }
  // The name is quoted as it came, untrimmed, so its trailing space and the one before "not found"
  // make two.
  EXPECT_EQ(not_found_message("queue_tasks "), "Command queue_tasks  not found");
  EXPECT_EQ(not_found_message("Queue_Tasks"), "Command Queue_Tasks not found");
}

// The values sit at telling places: 4294967295 is the largest u32, a limit of 0 must not be taken
// for an absent one, and `unused` is a key the record does not declare, which must not cause a
// refusal.
constexpr std::string_view VALID = R"({
  "name": "n", "offset": -5, "size": 7, "page": 4294967295, "flag": true,
  "items": ["a", "b"], "difficulties": {"set": ["x.osu"]}, "point": {"x": 1, "y": 2},
  "note": "hi", "limit": 0, "unused": {"anything": [1, 2]}
})";

// The valid arguments with one member replaced (or removed, when value is empty).
std::string with(std::string_view key, std::string_view value) {
  json args = json::parse(VALID);
  if (value.empty()) {
    args.erase(std::string(key));
  } else {
    // The value is JSON text, so a string needs its own quotes: `5` gives an integer and `"5"`
    // with its quotes gives a string.
    args[std::string(key)] = json::parse(value);
  }
  // Writing the text out again settles the form of the numbers: `1e3` was parsed as floating point
  // and becomes `1000.0`, the form the refusal quotes.
  return args.dump();
}

TEST_F(DispatcherTest, DecodesEveryArgumentType) {
  // `unused` is absent here because the echo is built from the record. Numbers compare by value
  // whether held as signed or unsigned, so the plain 7 matches a decoded u64.
  const json expected = {{"name", "n"},
                         {"offset", -5},
                         {"size", 7},
                         {"page", 4294967295U},
                         {"flag", true},
                         {"items", {"a", "b"}},
                         {"difficulties", {{"set", {"x.osu"}}}},
                         {"point", {1, 2}},
                         {"note", "hi"},
                         {"limit", 0}};
  EXPECT_EQ(call_text("echo", VALID).value(), expected);
  EXPECT_EQ(call_text("echo_async", VALID).value(), expected);
}

TEST_F(DispatcherTest, AcceptsIntegersAcrossTheirWholeRange) {
  struct Case {
    const char* key;
    const char* value;
    json expected;
  };
  const Case cases[] = {
      {"offset", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"offset", "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"size", "18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"size", "-0", 0},
      {"page", "0", 0},
      {"limit", "18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    auto reply = call_text("echo", with(c.key, c.value));
    // Stops the test here on a refusal, because the next line reads the answer, which a failed
    // reply does not have.
    ASSERT_TRUE(reply) << c.key << "=" << c.value << ": " << reply.error();
    EXPECT_EQ((*reply)[c.key], c.expected) << c.key << "=" << c.value;
  }
  // Integers built in code rather than parsed are held as signed values.
  json args = json::parse(VALID);
  // The parser holds non-negative integers as unsigned, but an int literal is stored as signed.
  // The u64 and u32 arguments have to take both forms.
  args["size"] = 5;
  args["page"] = 6;
  EXPECT_EQ(call("echo", args).value()["page"], 6);
}

TEST_F(DispatcherTest, RejectsArgumentsWithTheKeyCommandAndReason) {
  struct Case {
    const char* key;
    const char* value;   // empty: the key is left out
    std::string reason;  // for a missing key, the reason names the command and key
  };
  // Two kinds of refusal are told apart. 9223372036854775808 is one past the i64 maximum but still
  // parses as an integer, so it is an invalid value. 18446744073709551616 is one past the u64
  // maximum, so the parser can only hold it as floating point, and it becomes an invalid type. A
  // fault inside `point` carries the inner key, as in "`x`: invalid type".
  const Case cases[] = {
      {"name", "", ""},
      {"point", "", ""},
      {"name", "null", "invalid type: null, expected a string"},
      {"name", "5", "invalid type: integer `5`, expected a string"},
      {"offset", "\"5\"", "invalid type: string \"5\", expected i64"},
      {"offset", "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"offset", "null", "invalid type: null, expected i64"},
      {"size", "-1", "invalid value: integer `-1`, expected u64"},
      {"size", "1.0", "invalid type: floating point `1.0`, expected u64"},
      {"size", "1e3", "invalid type: floating point `1000.0`, expected u64"},
      {"size", "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"page", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"page", "-1", "invalid value: integer `-1`, expected u32"},
      {"page", "2.5", "invalid type: floating point `2.5`, expected u32"},
      {"flag", "1", "invalid type: integer `1`, expected a boolean"},
      {"flag", "\"true\"", "invalid type: string \"true\", expected a boolean"},
      {"items", "\"a\"", "invalid type: string \"a\", expected a sequence"},
      {"items", "[\"a\", 1]", "invalid type: integer `1`, expected a string"},
      {"difficulties", "[]", "invalid type: sequence, expected a map"},
      {"difficulties", "{\"set\": \"x.osu\"}",
       "invalid type: string \"x.osu\", expected a sequence"},
      {"point", "{\"x\": 1}", "missing field `y`"},
      {"point", "{\"x\": 1, \"y\": 2, \"z\": 3}", "unknown field `z`"},
      {"point", "{\"x\": 1.5, \"y\": 2}", "`x`: invalid type: floating point `1.5`, expected i64"},
      {"note", "5", "invalid type: integer `5`, expected a string"},
      {"limit", "-1", "invalid value: integer `-1`, expected u64"},
      {"limit", "\"5\"", "invalid type: string \"5\", expected u64"},
  };
  // Run for both kinds of command, since the refusal must read the same whichever way the handler
  // would have been run.
  for (const std::string command : {"echo", "echo_async"}) {
    for (const auto& c : cases) {
      auto reply = call_text(command, with(c.key, c.value));
      ASSERT_FALSE(reply) << command << " " << c.key << "=" << c.value;
      // For `size` given -1 to `echo` this builds "invalid args `size` for command `echo`: invalid
      // value: integer `-1`, expected u64". With `name` left out, the part after the colon is
      // "command echo missing required key name".
      EXPECT_EQ(reply.error(),
                "invalid args `" + std::string(c.key) + "` for command `" + command + "`: " +
                    (c.value[0] == '\0' ? "command " + command + " missing required key " + c.key
                                        : c.reason))
          << c.key << "=" << c.value;
    }
  }
}

TEST_F(DispatcherTest, TheFirstBadArgumentInTableOrderDecides) {
  json args = json::parse(VALID);
  // Also out of range, and set before `offset`, yet not reported, because `offset` stands earlier
  // in the record's list. Removing `limit` is no fault, as it is optional.
  args["page"] = -1;
  args["offset"] = "x";
  args.erase("limit");
  EXPECT_EQ(call("echo", args).error(),
            "invalid args `offset` for command `echo`: invalid type: string \"x\", expected i64");
}

TEST_F(DispatcherTest, OptionalArgumentsTakeAbsenceAndNullAlike) {
  const json none = {nullptr, nullptr};
  EXPECT_EQ(call("limits", json::object()).value(), none);
  EXPECT_EQ(call("limits", {{"uploadBytesPerSecond", nullptr}, {"downloadBytesPerSecond", nullptr}})
                .value(),
            none);
  // Each limit is decoded on its own: the absent upload stays null beside a download of 10.
  EXPECT_EQ(call("limits", {{"downloadBytesPerSecond", 10}}).value(), json({nullptr, 10}));
  auto echoed = call_text("echo", with("note", "null"));
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ((*echoed)["note"], nullptr);
  EXPECT_EQ(call_text("echo", with("limit", "")).value()["limit"], nullptr);
}

TEST_F(DispatcherTest, NothingRunsWhenAnArgumentFails) {
  // Only `name`, the last key in the record, is missing, so the two good arguments before it must
  // not be enough to start the handler.
  auto reply = call("register", {{"path", "/games/osu"}, {"kind", "stable"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            "invalid args `name` for command `register`: command register missing required key "
            "name");
  EXPECT_EQ(registered, 0);
  // The same call with the name added has to raise the count to 1, which shows that the zero above
  // was not due to a counter that never moves.
  ASSERT_TRUE(call("register", {{"path", "/games/osu"}, {"kind", "stable"}, {"name", "osu"}}));
  EXPECT_EQ(registered, 1);
}

TEST_F(DispatcherTest, FailuresAndEscapedExceptionsBecomeOneMessage) {
  EXPECT_EQ(call("fails", json::object()).error(), "Installation not found");
  // The text of the escaped exception arrives as an ordinary error with nothing put before it,
  // just like a failure the handler returns.
  EXPECT_EQ(call("throws", json::object()).error(), "bad state");
}

// A handler reads the members of its argument record, so a key it does not declare, or a value
// read as another type, is refused by the compiler rather than found at run time.
template <typename Args>
concept ReadsMisspeltName = requires(const Args& a) { a.nmae; };
// The misspelt member has to be tried inside a template: there a bad expression makes the concept
// false, while in ordinary code it would stop the build.
static_assert(!ReadsMisspeltName<RegisterArgs>);
static_assert(!std::is_convertible_v<decltype(RegisterArgs::name), std::int64_t>);

// The table's description of each argument comes from the record that is read.
TEST_F(DispatcherTest, TheTableDescribesTheArgumentsTheRecordReads) {
  const CommandSpec* echo = table.find("echo");
  ASSERT_NE(echo, nullptr);
  std::vector<std::pair<std::string, ArgType>> args;
  for (const auto& a : echo->args) args.emplace_back(a.key, a.type);
  const std::vector<std::pair<std::string, ArgType>> expected = {
      {"name", ArgType::text},
      {"offset", ArgType::i64},
      {"size", ArgType::u64},
      {"page", ArgType::u32},
      {"flag", ArgType::boolean},
      {"items", ArgType::text_list},
      {"difficulties", ArgType::text_list_map},
      {"point", ArgType::record},
      {"note", ArgType::optional_text},
      {"limit", ArgType::optional_u64}};
  EXPECT_EQ(args, expected);
  // Index 7 counts from zero and is `point`. The name is the one given to `record_arg`, not one
  // taken from the C++ type.
  EXPECT_EQ(echo->args[7].record, "Point");
}

// Arguments that are not an object count as none given: a command that takes none still runs,
// and one that takes some names its first key as missing.
TEST_F(DispatcherTest, ArgumentsThatAreNoObjectCountAsNoneGiven) {
  // Covers null, an array, a string and a number. `limits` succeeds with each, since both of its
  // arguments may be absent.
  for (const json& args : {json(nullptr), json::array(), json("path"), json(3)}) {
    EXPECT_EQ(call("queue_tasks", args).value(), json::array()) << args;
    EXPECT_EQ(call("limits", args).value(), json({nullptr, nullptr})) << args;
    EXPECT_EQ(call("register", args).error(),
              "invalid args `path` for command `register`: command register missing required key "
              "path")
        << args;
  }
  EXPECT_EQ(registered, 0);
}

TEST_F(DispatcherTest, OnlyCommandsThatAskForItGetTheApplicationHandle) {
  // The fixture's dispatcher holds a real handle for both calls, so the false on the next line
  // means it was withheld and not that there was none.
  EXPECT_EQ(call("with_handle", json::object()).value(), true);
  EXPECT_EQ(call("without_handle", json::object()).value(), false);
}

TEST(DispatcherThreads, SynchronousCommandsRunOneAtATimeInArrivalOrder) {
  runtime::SerialExecutor serial;
  runtime::TaskPool pool;
  CommandTable table;
  std::mutex m;
  std::vector<std::int64_t> order;
  std::atomic<int> active = 0;
  std::atomic<int> most_active = 0;
  table.add(
      command<StepArgs>("step", Kind::sync, [&](const StepArgs& a, CallContext&) -> Result<json> {
        const int now = ++active;
        int seen = most_active;
        // Raises the maximum to `now` unless it is already as high. A failed exchange reloads
        // `seen`, so the loop checks again against the newer value. Two overlapping handlers would
        // make `active` 2 and leave a maximum of 2.
        while (now > seen && !most_active.compare_exchange_weak(seen, now)) {
        }
        // Long enough that an overlapping command would be caught in the act.
        std::this_thread::sleep_for(a.n % 4 == 0 ? 2ms : 100us);
        {
          std::lock_guard lock(m);
          order.push_back(a.n);
        }
        --active;
        return json(a.n);
      }));
  Dispatcher dispatcher(table, serial, pool, nullptr);

  constexpr int COUNT = 60;
  std::atomic<int> replies = 0;
  // Sized in advance, so callbacks can write their slots while the loop below is still
  // dispatching, with no reallocation under them.
  std::vector<json> answers(COUNT);
  for (int i = 0; i < COUNT; ++i) {
    ASSERT_TRUE(dispatcher.dispatch("step", {{"n", i}}, [&, i](const Answer& a) {
      // Each reply writes only its own slot, so no lock is needed. `i` is captured by value
      // because the loop changes it. The count is raised after the write, so a reader that sees
      // all 60 replies also sees all the answers.
      answers[i] = a.value().value();
      ++replies;
    }));
  }
  // Gives up after 1000 waits of 10 ms, about ten seconds, so a lost reply fails the check below
  // instead of hanging the test.
  for (int waited = 0; replies < COUNT && waited < 1000; ++waited)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(replies, COUNT);
  EXPECT_EQ(most_active, 1);
  std::vector<std::int64_t> expected(COUNT);
  for (int i = 0; i < COUNT; ++i) {
    expected[i] = i;
    EXPECT_EQ(answers[i], i);
  }
  // `order` is read without the lock, which is sound only because each handler had finished before
  // its reply was counted.
  EXPECT_EQ(order, expected);
}

TEST(DispatcherThreads, AsynchronousCommandsRunBesideABusySynchronousOne) {
  runtime::SerialExecutor serial;
  runtime::TaskPool pool;
  CommandTable table;
  std::mutex m;
  std::condition_variable cv;
  // Guarded by `m`. Since it is a flag and not just a signal, a release that comes before the wait
  // begins is not lost.
  bool released = false;
  // The synchronous command holds the serial thread until an asynchronous one releases it;
  // were both on one thread, it would wait out its time-out.
  table.add(
      command("wait_for_release", Kind::sync, [&](const NoArgs&, CallContext&) -> Result<json> {
        std::unique_lock lock(m);
        // Waiting gives up the lock, which lets the other handler take it. The result is the
        // predicate's last value: true once released, false if ten seconds pass first.
        return cv.wait_for(lock, 10s, [&] { return released; });
      }));
  table.add(command("release", Kind::async, [&](const NoArgs&, CallContext&) -> Result<json> {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
    return json(nullptr);
  }));
  Dispatcher dispatcher(table, serial, pool, nullptr);
  runtime::OneShot<Result<json>> waited;
  runtime::OneShot<Result<json>> release;
  // Dispatched first, so that the serial thread can already be held when the release is asked for.
  ASSERT_TRUE(dispatcher.dispatch("wait_for_release", json::object(),
                                  [&](const Answer& a) { waited.set(a.value()); }));
  ASSERT_TRUE(dispatcher.dispatch("release", json::object(),
                                  [&](const Answer& a) { release.set(a.value()); }));
  // True can only mean that the release ran while the synchronous command was waiting or before it
  // began; a time-out would answer false.
  EXPECT_EQ(waited.wait().value(), true);
  EXPECT_EQ(release.wait().value(), nullptr);
}

}  // namespace
}  // namespace quarn::app
