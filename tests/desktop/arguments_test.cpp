// The argument rules, the same for every command: the first missing or
// mistyped argument in the order of the table rejects the call with the
// shell's one argument text, and nothing of the command is done.
#include "harness.h"

namespace quellbox::testing {
namespace {

// One row of the table: a call and the exact text it must be rejected with. The name also ends the
// generated test's name, so it has to be unique in the table and made of letters, digits and
// underscores only. The fields are plain pointers, which is enough because the rows below are
// filled with string literals, and those live as long as the program.
struct ArgCase {
  const char* name;
  const char* command;
  const char* arguments;  // JSON text of the call's body
  const char* error;      // the whole rejection text
};

// Carries the row and no state of its own; each row gets a fresh Harness in the test body. The
// table runs as the suite "Table/Arguments", so the plain TESTs further down, though also named
// Arguments, form a separate suite and do not use this class.
class Arguments : public ::testing::TestWithParam<ArgCase> {};

TEST_P(Arguments, FirstBadArgumentRejectsTheCall) {
  Harness h;
  const auto& c = GetParam();
  // The body goes in as text, not as a built Json value: spellings such as 1.0 and 1e2, or a body
  // that is no JSON at all, would be lost otherwise. The whole message is compared, so a change of
  // wording, of the blamed key or of the reported type fails the row.
  EXPECT_EQ(error_of(h.call(c.command, commands::parse_payload(c.arguments))), c.error);
  // A rejected call must leave no trace on the desktop. A pick or save_as that checked its
  // arguments too late would show up here as a dialog request, even if it then answered with the
  // right text.
  EXPECT_TRUE(h.desk.dialogs.requests().empty());
  EXPECT_TRUE(h.desk.opener.calls().empty());
  EXPECT_TRUE(h.desk.events.sent().empty());
}

// Joins adjacent string literals at compile time, so the result still fits a const char* field;
// all three arguments must therefore be literals. The command comes first here but second in the
// text: ("cancel_job", "id", "found null") becomes "invalid args `id` for command `cancel_job`:
// found null".
#define ARG_ERROR(command, key, reason) "invalid args `" key "` for command `" command "`: " reason

// Some rows sit on a boundary. 18446744073709551616 is 2^64, one past the largest 64-bit id, and
// is reported like a fraction, while 4294967296, or 2^32, is still an integer and is reported as
// out of range. In first_bad_decides the folder is a string, the offset is negative and the query
// is missing, yet only the folder is named. A body that is no object is blamed on one key of the
// command, such as `path`. Keys and op names match by case, so "ID" counts as missing and "Repair"
// as unknown.
INSTANTIATE_TEST_SUITE_P(
    Table, Arguments,
    ::testing::Values(
        ArgCase{"id_as_string", "cancel_job", R"({"id":"5"})",
                ARG_ERROR("cancel_job", "id", "expected an unsigned integer, found a string")},
        ArgCase{"id_negative", "cancel_job", R"({"id":-1})",
                ARG_ERROR("cancel_job", "id", "expected an unsigned integer, found a negative integer")},
        ArgCase{"id_fraction", "cancel_job", R"({"id":1.5})",
                ARG_ERROR("cancel_job", "id",
                          "expected an unsigned integer, found a number with a fraction or an exponent")},
        ArgCase{"id_whole_fraction", "cancel_job", R"({"id":1.0})",
                ARG_ERROR("cancel_job", "id",
                          "expected an unsigned integer, found a number with a fraction or an exponent")},
        ArgCase{"id_exponent", "cancel_job", R"({"id":1e2})",
                ARG_ERROR("cancel_job", "id",
                          "expected an unsigned integer, found a number with a fraction or an exponent")},
        ArgCase{"id_beyond_u64", "cancel_job", R"({"id":18446744073709551616})",
                ARG_ERROR("cancel_job", "id",
                          "expected an unsigned integer, found a number with a fraction or an exponent")},
        ArgCase{"id_null", "cancel_job", R"({"id":null})",
                ARG_ERROR("cancel_job", "id", "expected an unsigned integer, found null")},
        ArgCase{"id_missing", "cancel_job", R"({"ID":1})", ARG_ERROR("cancel_job", "id", "missing required key `id`")},
        ArgCase{"nid_beyond_u32", "view_message", R"({"nid":4294967296})",
                ARG_ERROR("view_message", "nid", "expected an unsigned 32-bit integer, found an integer out of range")},
        ArgCase{"query_missing", "view_page", R"({"folder":1,"offset":0,"limit":5})",
                ARG_ERROR("view_page", "query", "missing required key `query`")},
        ArgCase{"first_bad_decides", "view_page", R"({"folder":"x","offset":-1})",
                ARG_ERROR("view_page", "folder", "expected an unsigned 32-bit integer, found a string")},
        ArgCase{"pick_without_multiple", "pick", R"({"what":"folder"})",
                ARG_ERROR("pick", "multiple", "missing required key `multiple`")},
        ArgCase{"pick_multiple_as_number", "pick", R"({"what":"pst","multiple":1})",
                ARG_ERROR("pick", "multiple", "expected a boolean, found an integer")},
        ArgCase{"save_as_null_path", "save_as", R"({"path":null,"what":"zip"})",
                ARG_ERROR("save_as", "path", "expected a string, found null")},
        ArgCase{"classify_missing", "classify", R"({})",
                ARG_ERROR("classify", "paths", "missing required key `paths`")},
        ArgCase{"classify_not_strings", "classify", R"({"paths":["a",1]})",
                ARG_ERROR("classify", "paths", "expected an array of strings, found an integer in the array")},
        ArgCase{"classify_object", "classify", R"({"paths":{"a":1}})",
                ARG_ERROR("classify", "paths", "expected an array of strings, found an object")},
        ArgCase{"inspect_without_path", "inspect", R"({"password":"pw"})",
                ARG_ERROR("inspect", "path", "missing required key `path`")},
        ArgCase{"password_number", "inspect", R"({"path":"a.pst","password":5})",
                ARG_ERROR("inspect", "password", "expected a string or null, found an integer")},
        ArgCase{"open_site_array", "open_site", R"({"path":["/"]})",
                ARG_ERROR("open_site", "path", "expected a string, found an array")},
        ArgCase{"view_frame_remote", "view_frame", R"({"html":"","remote":"yes"})",
                ARG_ERROR("view_frame", "remote", "expected a boolean, found a string")},
        ArgCase{"spec_string", "start_job", R"({"spec":"{\"op\":\"repair\"}"})",
                ARG_ERROR("start_job", "spec", "expected internally tagged enum Spec, found a string")},
        ArgCase{"spec_missing_op", "preview", R"({"spec":{"source":"a"}})",
                ARG_ERROR("preview", "spec", "missing field `op`")},
        ArgCase{"spec_op_number", "start_job", R"({"spec":{"op":0}})",
                ARG_ERROR("start_job", "spec", "expected an op name, found an integer")},
        ArgCase{"spec_op_case", "start_job", R"({"spec":{"op":"Repair"}})",
                ARG_ERROR("start_job", "spec",
                          "unknown variant `Repair`, expected one of `repair`, `split`, `merge`, `dedup`, `convert`, "
                          "`export`, `import`")},
        ArgCase{"unlock_passwords_null", "start_job",
                R"({"spec":{"op":"repair","source":"a","out":"b"},"unlock":{"passwords":null}})",
                ARG_ERROR("start_job", "unlock", "expected an array of strings, found null")},
        ArgCase{"unlock_password_number", "preview",
                R"({"spec":{"op":"merge","inputs":[],"out":"o","folders":"merge"},"unlock":{"passwords":["a",2]}})",
                ARG_ERROR("preview", "unlock", "expected a string in `passwords`, found an integer")},
        ArgCase{"unlock_remove_string", "start_job",
                R"({"spec":{"op":"split","source":"a","out_dir":"d"},"unlock":{"remove_password":"true"}})",
                ARG_ERROR("start_job", "unlock", "expected a boolean, found a string")},
        ArgCase{"unlock_array", "start_job", R"({"spec":{"op":"split","source":"a","out_dir":"d"},"unlock":[]})",
                ARG_ERROR("start_job", "unlock", "expected struct Unlock, found an array")},
        ArgCase{"body_not_json", "free_path", "path=/tmp/x",
                ARG_ERROR("free_path", "path", "the arguments are not a JSON object")},
        ArgCase{"body_array", "reveal", R"(["/tmp"])",
                ARG_ERROR("reveal", "path", "the arguments are not a JSON object")},
        ArgCase{"save_report_name", "save_report", R"({"id":3})",
                ARG_ERROR("save_report", "name", "missing required key `name`")}),
    [](const auto& info) { return std::string(info.param.name); });

// Optional arguments take a missing key, null or a value; these calls get
// past their arguments: an export has no preview and answers null at once.
TEST(Arguments, OptionalArgumentsMayBeMissingOrNull) {
  Harness h;
  // Each fragment brings its own leading comma, so the empty one leaves the key out altogether
  // instead of giving it a value. The last also adds an unknown key, "extra", which must not cause
  // a rejection.
  for (const char* unlock :
       {"", R"(,"unlock":null)", R"(,"unlock":{})", R"(,"unlock":{"passwords":["p"]},"extra":[1])"}) {
    // The fragment is pasted between the finished spec and the closing brace. With the second one
    // the body ends in `"format":"eml"},"unlock":null}`.
    std::string arguments =
        std::string(R"({"spec":{"op":"export","source":"a","out":"b","format":"eml"})") + unlock + "}";
    auto reply = h.call("preview", commands::parse_payload(arguments));
    // Stops here on a rejection, since the next line reads the value of the reply. The null it
    // expects is the answer of the command itself, which shows that the arguments were accepted.
    ASSERT_TRUE(reply) << arguments << ": " << reply.error();
    EXPECT_TRUE(reply->is_null()) << arguments;
  }
  EXPECT_TRUE(h.desk.events.sent().empty());
}

// Neither payload would pass for a command that reads arguments: the bytes FF FE are not valid
// UTF-8, and an array is not the JSON object the table above insists on. Both calls succeed only
// as long as these commands leave the payload unread.
TEST(Arguments, CommandsWithoutArgumentsTakeAnyPayload) {
  Harness h;
  EXPECT_TRUE(h.call("app_info", commands::RawBytes{"\xff\xfe"}));
  EXPECT_TRUE(h.call("cancel_preview", commands::parse_payload("[1,2]")));
}

}  // namespace
}  // namespace quellbox::testing
