/*
 * Checks JSON reading from raw text up to typed records, and the writing of JSON text. Strict
 * parsing comes first, with its refusals of repeated members, trailing content and deep nesting.
 * Integer conversions and the member-by-member reader follow, and then the field tables that fill
 * Sample and Track, whose tests pin down the exact error texts and which fault is reported first.
 * The last tests cover quoting and escaping, where broken UTF-8 must come out replaced and never
 * raise an exception.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "deep_json.hpp"
#include "quarn/common/json.hpp"

namespace quarn {
namespace {

TEST(StrictJson, RefusesRepeatedMembersAtAnyDepth) {
  EXPECT_FALSE(json_read::parse_strict(R"({"a":1,"a":2})"));
  EXPECT_FALSE(json_read::parse_strict(R"({"x":{"b":1,"b":1}})"));
  EXPECT_FALSE(json_read::parse_strict(R"([{"b":1},{"c":2,"c":3}])"));
  // The same name in two different objects is fine, as repeats are judged within one object.
  auto parsed = json_read::parse_strict(R"({"a":{"b":1},"c":[{"b":2}]})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ((*parsed)["c"][0]["b"], 2);
}

TEST(StrictJson, RefusesTrailingContentAndBadText) {
  EXPECT_FALSE(json_read::parse_strict(R"({"a":1} x)"));
  EXPECT_FALSE(json_read::parse_strict(R"({"a":1}{})"));
  EXPECT_FALSE(json_read::parse_strict(""));
  // Whitespace around the value is the one kind of surrounding text that is allowed.
  EXPECT_TRUE(json_read::parse_strict(" {\"a\":1} \n"));
}

TEST(StrictJson, OrderedParseKeepsMemberOrder) {
  // The names are out of alphabetical order, so a reader that sorts its members would be caught.
  auto parsed = json_read::parse_strict_ordered(R"({"z":1,"a":2})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(to_json_text(*parsed), R"({"z":1,"a":2})");
}

TEST(StrictJson, OrderedParseRefusesRepeatedMembersPerObject) {
  for (const char* text : {R"({"a":1,"a":2})", R"({"x":{"b":1,"b":1}})",
                           R"([{"b":1},{"c":2,"c":3}])", R"({"a":{"b":1},"b":2,"a":3})"}) {
    EXPECT_FALSE(json_read::parse_strict_ordered(text)) << text;
  }
  // The same name in sibling and nested objects is no repeat.
  auto parsed = json_read::parse_strict_ordered(R"({"a":{"a":1},"b":[{"a":2},{"a":3}],"c":4})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(to_json_text(*parsed), R"({"a":{"a":1},"b":[{"a":2},{"a":3}],"c":4})");
}

TEST(StrictJson, OrderedParseOfAWideObject) {
  // Large enough that a reader searching members one by one would take tens of seconds.
  std::string text = "{";
  // The decrement happens in the condition, so the body sees 99,999 down to 0 and "m99999" is the
  // first member.
  for (int i = 100'000; i-- > 0;)
    text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  auto parsed = json_read::parse_strict_ordered(text + "\"last\":0}");
  ASSERT_TRUE(parsed) << parsed.error();
  // 100,000 numbered members and "last". The text built above ends in a comma, which is why both
  // uses of it append one more member.
  ASSERT_EQ(parsed->size(), 100'001u);
  EXPECT_EQ(parsed->begin().key(), "m99999");
  EXPECT_EQ((*parsed)["m7"], 7);
  // Repeats the very first member at the very end, so detection must reach across the whole object
  // and not just to recent neighbours.
  EXPECT_FALSE(json_read::parse_strict_ordered(text + "\"m99999\":0}"));
}

TEST(StrictJson, NestingIsCappedWithoutExhaustingTheStack) {
  struct Case {
    std::size_t levels;
    bool objects;
    bool accepted;
  };
  // MAX_DEPTH itself is accepted and one more level is refused, for arrays and objects alike. The
  // far deeper texts would overflow the stack of a parser that recursed without a limit.
  const Case cases[] = {
      {json_read::MAX_DEPTH, false, true},      {json_read::MAX_DEPTH, true, true},
      {json_read::MAX_DEPTH + 1, false, false}, {json_read::MAX_DEPTH + 1, true, false},
      {test::DEEP_LEVELS, false, false},        {test::DEEP_LEVELS, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.levels) + (c.objects ? " objects" : " arrays"));
    const std::string text = test::deep_json_text(c.levels, c.objects);
    const auto plain = json_read::parse_strict(text);
    const auto ordered = json_read::parse_strict_ordered(text);
    EXPECT_EQ(plain.has_value(), c.accepted);
    EXPECT_EQ(ordered.has_value(), c.accepted);
    if (c.accepted) continue;
    // Both parsers must give the same text and kind, so callers can treat them alike. The text
    // spells out the limit, so changing MAX_DEPTH means changing this line.
    EXPECT_EQ(plain.error(),
              Error("JSON nested too deeply (more than 64 levels)", ErrorKind::too_large));
    EXPECT_EQ(ordered.error(), plain.error());
  }
  // Wide is not deep.
  std::string wide = "[";
  // Ten thousand elements that reach only three levels, which shows that depth counts open
  // brackets and not brackets seen. The closing "[]]" supplies the element the last comma calls
  // for.
  for (int i = 0; i < 10'000; ++i) wide += "[[1]],";
  EXPECT_TRUE(json_read::parse_strict(wide + "[]]"));
}

TEST(StrictJson, DepthOfABuiltValueIsCheckedWithoutRecursing) {
  // These values are built in memory and never went through the parser, so its depth limit has not
  // been applied to them.
  EXPECT_TRUE(json_read::check_depth(test::deep_json_value(json_read::MAX_DEPTH)));
  EXPECT_TRUE(json_read::check_depth(json{{"a", {1, 2}}, {"b", "x"}}));
  const auto deep = json_read::check_depth(test::deep_json_value());
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().is(ErrorKind::too_large));
  EXPECT_FALSE(json_read::check_depth(test::deep_json_value(json_read::MAX_DEPTH + 1)));
}

TEST(JsonIntegers, WidthsAreKeptApart) {
  struct Case {
    const char* text;
    bool i64, u64, u32;
  };
  // The rows sit on the edges of the widths: 4294967295 is the last u32, 9223372036854775807 the
  // last i64 and 18446744073709551615 the last u64. Numbers written with a fraction or exponent
  // are refused even when whole, so 1e3 is not read as 1000.
  const Case cases[] = {
      {"0", true, true, true},
      {"-1", true, false, false},
      {"4294967295", true, true, true},
      {"4294967296", true, true, false},
      {"9223372036854775807", true, true, false},
      {"9223372036854775808", false, true, false},
      {"18446744073709551615", false, true, false},
      {"1.0", false, false, false},
      {"1e3", false, false, false},
      {"\"5\"", false, false, false},
      {"true", false, false, false},
  };
  for (const auto& c : cases) {
    auto v = json_read::parse_strict(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(json_read::as_i64(*v).has_value(), c.i64) << c.text;
    EXPECT_EQ(json_read::as_u64(*v).has_value(), c.u64) << c.text;
    EXPECT_EQ(json_read::as_u32(*v).has_value(), c.u32) << c.text;
  }
}

TEST(ObjectReader, RefusesOrIgnoresUnknownMembers) {
  const json value = json::parse(R"({"name":"x","extra":1})");
  {
    auto r = json_read::ObjectReader::open(value, json_read::Unknown::refuse);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->required_string("name"));
    // Unknown members surface only here. The reader has to know which names were asked for, so
    // finish comes after the last read; "name" was taken above and "extra" is what remains.
    auto finished = r->finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), "unknown field `extra`");
  }
  {
    auto r = json_read::ObjectReader::open(value, json_read::Unknown::ignore);
    ASSERT_TRUE(r->required_string("name"));
    EXPECT_TRUE(r->finish());
  }
}

TEST(ObjectReader, RequiredOptionalAndTypes) {
  const json value = json::parse(R"({"s":"t","n":null,"i":-3,"l":["a"],"b":"no"})");
  auto r = json_read::ObjectReader::open(value, json_read::Unknown::refuse).value();
  EXPECT_EQ(r.required_string("s").value(), "t");
  // Null and a missing member both read as an empty optional, and neither is an error.
  EXPECT_FALSE(r.optional_string("n").value().has_value());
  EXPECT_FALSE(r.optional_string("absent").value().has_value());
  EXPECT_EQ(r.required_i64("i").value(), -3);
  EXPECT_EQ(r.required_string_list("l").value(), std::vector<std::string>{"a"});
  // The string "no" is not converted to a boolean.
  EXPECT_FALSE(r.required_bool("b"));
  EXPECT_EQ(r.required_string("missing").error(), "missing field `missing`");
  // Ignoring unknown members does not relax the need for an object at the top.
  EXPECT_FALSE(json_read::ObjectReader::open(json::array(), json_read::Unknown::ignore));
}

// Has a member for each kind of value that the table in read_sample picks a reader for by type,
// and ids, which is given its own element reader.
struct Sample {
  std::string name;
  std::optional<std::string> note;
  std::int64_t offset = 0;
  std::uint32_t count = 0;
  std::optional<std::uint64_t> size;
  bool flag = false;
  std::vector<std::string> tags;
  std::vector<std::int64_t> ids;
};

// Reads one element; the list readers below call it for each item of their sequence.
Result<std::int64_t> read_id(const json& value) {
  return json_read::as_i64(value);
}

Result<Sample> read_sample(const json& value, json_read::Unknown unknown) {
  using json_read::field;
  // The order of the fields is part of the behaviour, because the first fault in this order is the
  // one reported. A member's type selects its reader, except for ids, where the third argument
  // names it.
  return json_read::read_record<Sample>(
      value, unknown, field("name", &Sample::name), field("note", &Sample::note),
      field("offset", &Sample::offset), field("count", &Sample::count),
      field("size", &Sample::size), field("flag", &Sample::flag), field("tags", &Sample::tags),
      field("ids", &Sample::ids, json_read::list_of(read_id)));
}

// Every member gets a value different from its default where it can, so one that was skipped would
// show. The null note reads as an empty optional.
TEST(ReadRecord, FillsEveryMemberByItsKind) {
  const auto sample = read_sample(json::parse(R"({"name":"n","note":null,"offset":-2,
      "count":7,"size":9,"flag":true,"tags":["a","b"],"ids":[3,4]})"),
                                  json_read::Unknown::refuse);
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_EQ(sample->name, "n");
  EXPECT_FALSE(sample->note);
  EXPECT_EQ(sample->offset, -2);
  EXPECT_EQ(sample->count, 7u);
  EXPECT_EQ(sample->size, 9u);
  EXPECT_TRUE(sample->flag);
  EXPECT_EQ(sample->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sample->ids, (std::vector<std::int64_t>{3, 4}));
}

TEST(ReadRecord, NamesTheFirstFaultInTableOrderAndUnknownMembersLast) {
  // Leaves out note and size, which are optional, so this text is complete by itself and only the
  // added member can cause a fault.
  const std::string good = R"("name":"n","offset":1,"count":1,"flag":false,"tags":[],"ids":[])";
  struct Case {
    std::string text;
    json_read::Unknown unknown;
    std::string error;
  };
  // In the second row "name" is missing, "offset" has the wrong type and "extra" is unknown, yet
  // only the missing name is reported because it comes first in the table. In the third, the fault
  // in offset hides the negative count in the same way.
  const std::vector<Case> cases = {
      {"{" + good + R"(,"extra":1})", json_read::Unknown::refuse, "unknown field `extra`"},
      {R"({"extra":1,"offset":"x"})", json_read::Unknown::refuse, "missing field `name`"},
      {R"({"name":"n","offset":"x","count":-1})", json_read::Unknown::ignore,
       "`offset`: invalid type: string \"x\", expected i64"},
      {R"({"name":"n","offset":1,"count":4294967296})", json_read::Unknown::ignore,
       "`count`: invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"n","offset":1,"count":1,"flag":false,"tags":[],"ids":{}})",
       json_read::Unknown::ignore, "`ids` is not a sequence"},
      {"[]", json_read::Unknown::ignore, "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    const auto sample = read_sample(json::parse(c.text), c.unknown);
    ASSERT_FALSE(sample) << c.text;
    EXPECT_EQ(sample.error(), c.error) << c.text;
  }
  // The text of the first row passes once unknown members are ignored, so nothing else in it was
  // at fault.
  EXPECT_TRUE(read_sample(json::parse("{" + good + R"(,"extra":1})"), json_read::Unknown::ignore));
}

// A named record with a number, members that may be left out and sequences that name their
// member in every fault.
struct Track {
  double length = 0;
  std::string title;
  std::uint64_t plays = 0;
  std::vector<std::int64_t> marks;
  std::vector<std::int64_t> extra_marks;
};

Result<Track> read_track(const json& value) {
  using json_read::field;
  // The record name appears in the error for a value that is not an object. A defaulted member may
  // be left out, and the true passed for "extra" allows the same for a sequence, while "marks"
  // without it stays required.
  return json_read::read_named_record<Track>(
      value, "Track", json_read::Unknown::ignore, field("length", &Track::length),
      field("title", &Track::title, json_read::defaulted<std::string>),
      field("plays", &Track::plays, json_read::defaulted<std::uint64_t>),
      field("marks", &Track::marks, json_read::sequence_of(read_id)),
      field("extra", &Track::extra_marks, json_read::sequence_of(read_id, true)));
}

TEST(ReadNamedRecord, DefaultsNumbersAndSequences) {
  const auto full =
      read_track(json::parse(R"({"length":1.5,"title":"t","plays":3,"marks":[1],"extra":[2,3]})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->length, 1.5);
  EXPECT_EQ(full->title, "t");
  EXPECT_EQ(full->plays, 3u);
  EXPECT_EQ(full->marks, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(full->extra_marks, (std::vector<std::int64_t>{2, 3}));

  // Gives only the two required members. The length is written as an integer and must still read
  // as a double.
  const auto bare = read_track(json::parse(R"({"length":2,"marks":[]})"));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->length, 2.0);
  EXPECT_EQ(bare->title, "");
  EXPECT_EQ(bare->plays, 0u);
  EXPECT_TRUE(bare->extra_marks.empty());

  struct Case {
    std::string text;
    std::string error;
  };
  // The first two rows name the struct where read_record would say "a map". In the row with
  // [1,"x"] the fault lies in the second element, but the message names the member and gives no
  // index.
  const std::vector<Case> cases = {
      {"[]", "invalid type: sequence, expected struct Track"},
      {"3", "invalid type: integer `3`, expected struct Track"},
      {R"({"length":"1","marks":[]})", "`length`: invalid type: string \"1\", expected f64"},
      {R"({"marks":[]})", "missing field `length`"},
      // Left out is the default; there, even as null, the member must have its type.
      {R"({"length":1,"title":null,"marks":[]})", "`title`: invalid type: null, expected a string"},
      {R"({"length":1,"plays":-1,"marks":[]})",
       "`plays`: invalid value: integer `-1`, expected u64"},
      {R"({"length":1})", "missing field `marks`"},
      {R"({"length":1,"marks":{}})", "`marks`: invalid type: map, expected a sequence"},
      {R"({"length":1,"marks":[1,"x"]})", "`marks`: invalid type: string \"x\", expected i64"},
      {R"({"length":1,"marks":[],"extra":null})",
       "`extra`: invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    const auto track = read_track(json::parse(c.text));
    ASSERT_FALSE(track) << c.text;
    EXPECT_EQ(track.error(), c.error) << c.text;
  }
}

// A type error quotes at most 80 characters of a string, whole ones: a huge value where a
// boolean belongs makes a short message.
TEST(JsonTypes, AMismatchQuotesAtMostEightyCharactersOfAString) {
  const std::string arabic = "\xd8\xb3";  // one character, two bytes
  std::string eighty_arabic;
  for (int i = 0; i < 80; ++i) eighty_arabic += arabic;
  // Exactly 80 characters are quoted whole, and anything longer is cut to 80 with dots after the
  // closing quote. The Arabic row takes 160 bytes for its 80 characters, so a limit counted in
  // bytes would fail it. The last row shows that quotes and line breaks are escaped inside the
  // message.
  const struct {
    std::string value;
    std::string quoted;
  } cases[] = {
      {std::string(80, 'x'), "\"" + std::string(80, 'x') + "\""},
      {std::string(10'000'000, 'x'), "\"" + std::string(80, 'x') + "\"..."},
      {eighty_arabic + arabic + "tail", "\"" + eighty_arabic + "\"..."},
      {"quote \" and\nline", "\"quote \\\" and\\nline\""},
  };
  for (const auto& c : cases) {
    const auto taken = json_read::as_bool(json(c.value));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(), "invalid type: string " + c.quoted + ", expected a boolean");
  }
}

TEST(JsonText, InvalidUtf8IsReplacedNotThrown) {
  // The byte 0xFF can never occur in UTF-8. It comes out as EF BF BD, the encoding of the
  // replacement character U+FFFD.
  const json value = std::string("a\xFF");
  EXPECT_EQ(to_json_text(value), "\"a\xEF\xBF\xBD\"");
}

// A string appended on its own is, to the byte, the library's text of it: every byte value at
// every place of an eight-byte word and of the tail, whole and broken UTF-8 alike.
TEST(JsonText, AnAppendedStringIsTheLibrarysText) {
  std::vector<std::string> texts = {
      "",
      "plain ASCII that runs past several words",
      "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 \xe3\x81\x82\xf0\x9f\x8e\xb5 mixed",
      "overlong \xc0\xaf and \xe0\x80\xaf",
      "surrogate \xed\xa0\x80 here",
      "beyond \xf4\x90\x80\x80 the last",
      "cut short \xe3\x81",
      "\x7f delete stands",
  };
  for (int byte = 0; byte < 256; ++byte) {
    // In a string of 18 bytes, 0 and 7 are the first and last places of the first eight-byte word,
    // 9 lies inside the second, and 17 is the end of the two-byte tail. Bytes from 0x80 up stand
    // alone among the letters here, so they are broken UTF-8.
    for (const std::size_t at : {std::size_t{0}, std::size_t{7}, std::size_t{9}, std::size_t{17}}) {
      std::string text(18, 'a');
      text[at] = static_cast<char>(byte);
      texts.push_back(text);
    }
  }
  for (const auto& text : texts) {
    // Starts with a character already in place, to show that the call appends and does not
    // overwrite.
    std::string out = "[";
    append_json_string(out, text);
    EXPECT_EQ(out, "[" + to_json_text(json(text))) << text;
    // stands_unescaped must be true exactly when the text comes out unchanged between its quotes,
    // so neither an escape nor a replaced byte may slip past it.
    EXPECT_EQ(stands_unescaped(text), out == "[\"" + text + "\"") << text;
  }
}

}  // namespace
}  // namespace quarn
