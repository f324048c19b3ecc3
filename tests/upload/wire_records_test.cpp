/*
 * Pins down the JSON forms of the upload records: what the readers accept, how they word a
 * refusal, and the exact text the writers produce. On the reading side a table row's text goes
 * through a type-erased reader, the resulting record is flattened by the matching `describe`
 * overload, and that string or the error message is compared with the row's expectation. Readers
 * that work on parsed values are wrapped to take text first, and are also called directly on
 * values. The writing side compares whole strings, so member order and spacing count, and a round
 * trip joins the two directions.
 */
#include "quarn/upload/wire_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quarn::upload {
namespace {

// An absent optional prints as "-", so a member holding a literal "-" would look the same as a
// missing one; test rows should avoid that value. With no headers the fourth and fifth bars touch,
// as in "s1|-|-|-||0".
std::string describe(const UploadSession& s) {
  std::string out = s.session_id + "|" + s.upload_mode.value_or("-") + "|" +
                    s.upload_url.value_or("-") + "|" + s.method.value_or("-") + "|";
  // Headers print in the container's iteration order, not the order of the input: the row that
  // sends x-a before Content-Type expects "Content-Type=b;x-a=1;".
  for (const auto& [name, value] : s.required_headers) out += name + "=" + value + ";";
  return out + "|" + std::to_string(s.max_size_bytes);
}
std::string describe(const UploadStatus& s) {
  return s.status + "|" + s.sha256;
}
// Tags print exactly as stored, spaces included, so "x y" shows that the reader keeps them as one
// string and does not split them.
std::string describe(const UploadMetadata& m) {
  return m.title + "|" + m.artist + "|" + m.creator + "|" + m.version + "|" + m.tags + "|" +
         m.contentType.value_or("-");
}
// A comma follows each item, the last one too, so two items give "ab,cd,". An empty list therefore
// prints as nothing between its bars, while a list holding one empty string would print a lone
// comma.
std::string describe(const ShareCollectionRequest& r) {
  std::string items;
  for (const auto& i : r.items) items += i + ",";
  return r.title + "|" + items + "|" + (r.isPublic ? "public" : "private") + "|" +
         r.pin.value_or("-") + "|" + std::to_string(r.expiresInDays);
}

// Reads one text with a record's reader; the record's text form on success, so one table can
// hold every record.
using Reader = std::function<Result<std::string>(std::string_view)>;

// The type returned by `parse` picks the `describe` overload at compile time, so a new record
// needs its own overload before it can join the table. The parser is captured by copy and may be a
// plain function or a lambda. Its error is passed on unchanged, which lets rows compare the full
// message.
template <typename Parse>
Reader reader(Parse parse) {
  return [parse](std::string_view text) -> Result<std::string> {
    auto record = parse(text);
    if (!record) return fail(record.error());
    return describe(*record);
  };
}

// A reader of parsed values made a reader of text, as the callers that hold a parsed value use it.
template <typename Read>
auto from_text(Read read) {
  // The return type is spelled with decltype, whose operand is not evaluated, so `read` is not
  // called here; the parse failure and the reader's result must both fit that one type.
  return [read](std::string_view text) -> decltype(read(json())) {
    // `read` sees only the parsed value, where repeated keys can no longer be told apart, so the
    // "duplicate field" refusal of the session row has to come from this strict parse.
    QUARN_TRY(const auto value, json_read::parse_strict(text));
    return read(value);
  };
}

TEST(WireRecords, ReadersTakeWhatTheRecordsDeclareAndRefuseTheRest) {
  // Session and share readers take a parsed value and need `from_text`; the status and metadata
  // parsers take text themselves.
  const Reader session = reader(from_text(read_upload_session));
  const Reader status = reader(parse_upload_status);
  const Reader metadata = reader(parse_upload_metadata);
  const Reader share = reader(from_text(read_share_collection_request));
  struct Case {
    const char* name;
    // A reference to one of the readers declared above, which must outlive the table. Rows that
    // expect success leave out `fails`.
    const Reader& read;
    std::string text;
    std::string want;  // the record, or the message when `fails`
    bool fails = false;
  };
  // Both fragments lack their braces so that rows can append members. `meta` already holds the
  // required members, while `req` still lacks `expiresInDays`, so each row built on it must add
  // one.
  const std::string meta = R"("title":"T","artist":"A","creator":"C","version":"V","tags":"x y")";
  const std::string req = R"("title":"S","items":["ab","cd"],"isPublic":true)";
  // Rules the rows fix: unknown members are ignored, but a repeated key inside one is still
  // refused. Null counts as absent for the optional texts, yet `required_headers` may be left out
  // and not be null. A record may also come as an array in member order; there only a trailing
  // `contentType` may be dropped, so five metadata values pass and four fail. Expiry is limited to
  // 32 bits: 4294967295 is read, 4294967296 is refused.
  const Case cases[] = {
      // UploadSession
      {"session, every member", session,
       R"({"session_id":"s1","upload_mode":"single","upload_url":"https://h/o","method":"PUT",)"
       R"("required_headers":{"x-a":"1","Content-Type":"b"},"max_size_bytes":42})",
       "s1|single|https://h/o|PUT|Content-Type=b;x-a=1;|42"},
      {"session, only the required members", session, R"({"session_id":"s1","max_size_bytes":0})",
       "s1|-|-|-||0"},
      {"session, null optionals and an ignored member", session,
       R"({"session_id":"s1","upload_mode":null,"upload_url":null,"method":null,)"
       R"("exists":false,"max_size_bytes":7})",
       "s1|-|-|-||7"},
      {"session, null headers", session,
       R"({"session_id":"s1","required_headers":null,"max_size_bytes":1})",
       "`required_headers`: invalid type: null, expected a map", true},
      {"session, header value not text", session,
       R"({"session_id":"s1","required_headers":{"x-a":1},"max_size_bytes":1})",
       "`required_headers`: `x-a`: invalid type: integer `1`, expected a string", true},
      {"session, negative size", session, R"({"session_id":"s1","max_size_bytes":-1})",
       "`max_size_bytes`: invalid value: integer `-1`, expected u64", true},
      {"session, fractional size", session, R"({"session_id":"s1","max_size_bytes":1.5})",
       "`max_size_bytes`: invalid type: floating point `1.5`, expected u64", true},
      {"session, size as text", session, R"({"session_id":"s1","max_size_bytes":"1"})",
       "`max_size_bytes`: invalid type: string \"1\", expected u64", true},
      {"session, no size", session, R"({"session_id":"s1"})", "missing field `max_size_bytes`",
       true},
      {"session, null identifier", session, R"({"session_id":null,"max_size_bytes":1})",
       "`session_id`: invalid type: null, expected a string", true},
      {"session as an array", session, R"(["s1",null,"https://h/o",null,{"k":"v"},3])",
       "s1|-|https://h/o|-|k=v;|3"},
      {"session as a short array", session, R"(["s1",null,null,null,{}])",
       "invalid length 5, expected struct UploadSession with 6 elements", true},
      {"session as text", session, R"("s1")",
       "invalid type: string \"s1\", expected struct UploadSession", true},
      {"session with a repeated header", session,
       R"({"session_id":"s1","required_headers":{"a":"1","a":"2"},"max_size_bytes":1})",
       "duplicate field `a`", true},
      // UploadStatus
      {"status", status, R"({"status":"finalized","sha256":"ab","detail":"x"})", "finalized|ab"},
      {"status without digest", status, R"({"status":"finalized"})", "missing field `sha256`",
       true},
      {"status as an array", status, R"(["pending","00"])", "pending|00"},
      {"status as a long array", status, R"(["pending","00",1])",
       "invalid length 3, expected fewer elements in array", true},
      {"status as a short array", status, R"(["pending"])",
       "invalid length 1, expected struct UploadStatus with 2 elements", true},
      {"status with a repeated member", status, R"({"status":"a","sha256":"b","status":"c"})",
       "duplicate field `status`", true},
      {"status, null digest", status, R"({"status":"a","sha256":null})",
       "`sha256`: invalid type: null, expected a string", true},
      // UploadMetadata
      {"metadata without kind", metadata, "{" + meta + "}", "T|A|C|V|x y|-"},
      {"metadata with null kind", metadata, "{" + meta + R"(,"contentType":null})",
       "T|A|C|V|x y|-"},
      {"metadata with kind and an ignored member", metadata,
       "{" + meta + R"(,"contentType":"skin","bpm":180})", "T|A|C|V|x y|skin"},
      {"metadata with null title", metadata,
       R"({"title":null,"artist":"A","creator":"C","version":"V","tags":""})",
       "`title`: invalid type: null, expected a string", true},
      {"metadata without tags", metadata,
       R"({"title":"T","artist":"A","creator":"C","version":"V"})", "missing field `tags`", true},
      {"metadata, five strings", metadata, R"(["T","A","C","V","t"])", "T|A|C|V|t|-"},
      {"metadata, six values", metadata, R"(["T","A","C","V","t","beatmap"])", "T|A|C|V|t|beatmap"},
      {"metadata, four strings", metadata, R"(["T","A","C","V"])",
       "invalid length 4, expected struct UploadMetadata with 6 elements", true},
      {"metadata, a number for text", metadata, R"(["T","A","C",1,"t"])",
       "`version`: invalid type: integer `1`, expected a string", true},
      {"metadata, repeated member deep in an ignored one", metadata,
       "{" + meta + R"(,"extra":{"list":[{"k":1,"k":2}]}})", "duplicate field `k`", true},
      {"metadata, not JSON", metadata, "{", "", true},
      {"metadata, text after the value", metadata, "{" + meta + "} x", "", true},
      // ShareCollectionRequest
      {"share request without pin", share, "{" + req + R"(,"expiresInDays":7})",
       "S|ab,cd,|public|-|7"},
      {"share request with pin", share, "{" + req + R"(,"pin":"1234","expiresInDays":0})",
       "S|ab,cd,|public|1234|0"},
      {"share request, largest expiry", share, "{" + req + R"(,"expiresInDays":4294967295})",
       "S|ab,cd,|public|-|4294967295"},
      {"share request, expiry above 32 bits", share, "{" + req + R"(,"expiresInDays":4294967296})",
       "`expiresInDays`: invalid value: integer `4294967296`, expected u32", true},
      {"share request, negative expiry", share, "{" + req + R"(,"expiresInDays":-1})",
       "`expiresInDays`: invalid value: integer `-1`, expected u32", true},
      {"share request, flag as text", share,
       R"({"title":"S","items":[],"isPublic":"true","expiresInDays":1})",
       "`isPublic`: invalid type: string \"true\", expected a boolean", true},
      {"share request, a number among the items", share,
       R"({"title":"S","items":["ab",5],"isPublic":false,"expiresInDays":1})",
       "`items`: invalid type: integer `5`, expected a string", true},
      {"share request without items", share, R"({"title":"S","isPublic":false,"expiresInDays":1})",
       "missing field `items`", true},
      {"share request as an array", share, R"(["S",["ab"],false,null,3])", "S|ab,|private|-|3"},
      {"share request as a short array", share, R"(["S",["ab"],false,null])",
       "invalid length 4, expected struct ShareCollectionRequest with 5 elements", true},
      {"share request as a number", share, "3",
       "invalid type: integer `3`, expected struct ShareCollectionRequest", true},
  };
  for (const auto& c : cases) {
    const auto got = c.read(c.text);
    if (c.fails) {
      // The streamed `*got` is evaluated only when the assertion fails, which is when a value
      // exists. ASSERT is needed because the next lines use `error()`; it also ends the test at
      // the first such row.
      ASSERT_FALSE(got.has_value()) << c.name << ": read as " << *got;
      // An empty `want` on a failing row means that only the refusal is checked. The two rows with
      // malformed text use it, leaving the wording of syntax errors open.
      if (!c.want.empty()) {
        EXPECT_EQ(got.error(), c.want) << c.name;
      }
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(WireRecords, CommandArgumentsReadFromParsedValues) {
  // Command arguments arrive already parsed; the same rules hold.
  const json args = json::parse(R"({"title":"T","artist":"A","creator":"C","version":"V",)"
                                R"("tags":"","contentType":"beatmap"})");
  EXPECT_EQ(read_upload_metadata(args).value(),
            (UploadMetadata{"T", "A", "C", "V", "", "beatmap"}));
  // The array form works on parsed values too: the positions give title, items, flag, pin and
  // expiry, so "9" lands in the pin and 1 in the days.
  EXPECT_EQ(read_share_collection_request(json::parse(R"(["S",[],true,"9",1])")).value(),
            (ShareCollectionRequest{"S", {}, true, "9", 1}));
  // The size is present here, so the message must name the identifier as the missing member.
  EXPECT_EQ(read_upload_session(json::parse(R"({"max_size_bytes":1})")).error(),
            "missing field `session_id`");
}

// The two optional texts are written differently: an absent `pin` becomes null, while an absent
// `contentType` drops its member altogether.
TEST(WireRecords, WritersAreCompactOrderedAndLeaveOutOnlyTheContentKind) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  std::string appended = "prefix:";
  // `append_json` must add to the end and keep what the string already holds; the expected text
  // still starts with "prefix:".
  append_json(appended, UploadProgress{"Uploading", 5, 9});
  const Case cases[] = {
      {"request session", to_json_text(to_json(request_session("ab", 12, "skin"))),
       R"({"sha256":"ab","file_size":12,"content_type":"skin","multipart":false})"},
      {"finalize", to_json_text(to_json(FinalizeUpload{"s", "T", "A \"q\"", "C\\", "V\n", "ß"})),
       R"({"session_id":"s","title":"T","artist":"A \"q\"","creator":"C\\","version":"V\n",)"
       R"("tags":"ß"})"},
      {"metadata without kind", to_json_text(to_json(UploadMetadata{"T", "A", "C", "V", "", {}})),
       R"({"title":"T","artist":"A","creator":"C","version":"V","tags":""})"},
      {"metadata with kind", to_json_text(to_json(UploadMetadata{"T", "A", "C", "V", "", "skin"})),
       R"({"title":"T","artist":"A","creator":"C","version":"V","tags":"","contentType":"skin"})"},
      {"share request without pin",
       to_json_text(to_json(ShareCollectionRequest{"S", {"ab"}, false, {}, 3})),
       R"({"title":"S","items":["ab"],"isPublic":false,"pin":null,"expiresInDays":3})"},
      {"share request with pin",
       to_json_text(to_json(ShareCollectionRequest{"S", {}, true, "12", 0})),
       R"({"title":"S","items":[],"isPublic":true,"pin":"12","expiresInDays":0})"},
      {"progress appended", appended,
       R"(prefix:{"stage":"Uploading","bytesTransferred":5,"totalBytes":9})"},
  };
  // EXPECT lets the remaining rows run after a mismatch. The left side is a std::string, so the
  // comparison is by content and not by pointer.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.want) << c.name;
}

TEST(WireRecords, StoredMetadataReadsBackAsWritten) {
  // The first record has no kind, so its member is left out and must read back as absent. The
  // second holds a quote, a backslash and a control character, which JSON allows in a string only
  // when escaped.
  for (const auto& m : {UploadMetadata{"T", "A", "C", "V", "t", {}},
                        UploadMetadata{"\"", "\\", "\x01", "ü", "", "beatmap"}}) {
    // Declared inside the loop because `append_json` adds to the end: with a shared string the
    // second record would follow the first, and the parser refuses text after the value.
    std::string text;
    append_json(text, m);
    EXPECT_EQ(parse_upload_metadata(text).value(), m) << text;
  }
}

// The threshold itself already counts as multipart; one less does not. Checking both neighbours
// catches a comparison changed from "at least" to "more than".
TEST(WireRecords, PackagesFromTheThresholdUpGoInParts) {
  EXPECT_TRUE(request_session("x", MULTIPART_THRESHOLD, "beatmap").multipart);
  EXPECT_FALSE(request_session("x", MULTIPART_THRESHOLD - 1, "beatmap").multipart);
}

}  // namespace
}  // namespace quarn::upload
