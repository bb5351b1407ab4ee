// SPDX-License-Identifier: MIT
// The commands behind the access rule: the `app` answers and the arguments of
// `dialog|message` and `process|exit`.
#include "bridge/commands.h"

#include <gtest/gtest.h>

namespace corvellan::bridge {
namespace {

using nlohmann::json;

TEST(AppCommands, AnswerFromTheConfiguration) {
  using config::BundleType;
  // The bundle type is passed in, so the answers do not depend on how the test was installed. The
  // other three values come from the configuration, and a new version there must be entered here
  // too.
  EXPECT_EQ(run_app_command("version", BundleType::kUnknown).value(), json("0.4.0"));
  EXPECT_EQ(run_app_command("name", BundleType::kUnknown).value(), json("Corvellan Core"));
  EXPECT_EQ(run_app_command("identifier", BundleType::kUnknown).value(), json("org.corvellan.desktop"));
  EXPECT_EQ(run_app_command("bundle_type", BundleType::kUnknown).value(), json("unknown"));
  EXPECT_EQ(run_app_command("bundle_type", BundleType::kDeb).value(), json("deb"));
  // begin and end come from two separate calls, so app_commands has to refer to the same storage
  // each time. The order of the names is compared as well.
  EXPECT_EQ(std::vector<std::string_view>(app_commands().begin(), app_commands().end()),
            (std::vector<std::string_view>{"version", "name", "identifier", "bundle_type"}));
}

struct MessageRow {
  const char* name;
  const char* payload;
  const char* error;  // nullptr: accepted
  std::vector<std::string> buttons;
  // The answer when the dialog is closed without a choice. In the accepted rows it is the last
  // button: Cancel where there is one, No for YesNo, and Ok when it stands alone.
  const char* dismissed;
};
void PrintTo(const MessageRow& row, std::ostream* os) { *os << row.name; }

// A null counts as absent for the optional fields, while a wrong value is refused by name and does
// not fall back to a default. A missing message and one of the wrong type have different texts.
const MessageRow kRows[] = {
    {"alert", R"({"message":"x"})", nullptr, {"Ok"}, "Ok"},
    {"confirm", R"({"message":"x","buttons":"OkCancel"})", nullptr, {"Ok", "Cancel"}, "Cancel"},
    {"yes_no", R"({"message":"x","buttons":"YesNo","kind":"warning"})", nullptr, {"Yes", "No"}, "No"},
    {"yes_no_cancel", R"({"message":"x","buttons":"YesNoCancel","kind":"error","title":"t"})", nullptr,
     {"Yes", "No", "Cancel"}, "Cancel"},
    {"nulls_are_defaults", R"({"message":"x","buttons":null,"kind":null,"title":null})", nullptr, {"Ok"}, "Ok"},
    {"no_message", R"({"buttons":"Ok"})", "`message` is missing", {}, ""},
    {"message_not_text", R"({"message":1})", "`message` must be a string", {}, ""},
    {"unknown_buttons", R"({"message":"x","buttons":"Maybe"})", "unknown dialog buttons Maybe", {}, ""},
    {"unknown_kind", R"({"message":"x","kind":"loud"})", "unknown dialog kind loud", {}, ""},
    {"not_an_object", R"("x")", "the arguments of plugin:dialog|message must be an object", {}, ""},
};

class MessageRequests : public testing::TestWithParam<MessageRow> {};
TEST_P(MessageRequests, Read) {
  const MessageRow& row = GetParam();
  // Every payload is valid JSON, `not_an_object` included, which is a bare string. A failure thus
  // comes from the reader and not from the parser.
  const auto request = read_message_request(json::parse(row.payload));
  if (row.error) {
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error(), row.error);
    return;
  }
  ASSERT_TRUE(request) << request.error();
  // Fixed for the whole table, so an accepted row has to send "x" as its message.
  EXPECT_EQ(request->message, "x");
  EXPECT_EQ(request->buttons, row.buttons);
  EXPECT_EQ(request->dismissed_answer, row.dismissed);
}
INSTANTIATE_TEST_SUITE_P(Rows, MessageRequests, testing::ValuesIn(kRows),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(MessageRequest, KindAndTitle) {
  const auto request = read_message_request(json::parse(R"({"message":"m","kind":"error","title":"T"})"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->kind, MessageKind::kError);
  EXPECT_EQ(request->title, "T");
  // Without a title the field stays unset, which keeps it distinct from an empty title.
  EXPECT_FALSE(read_message_request(json::parse(R"({"message":"m"})"))->title);
}

TEST(ExitCode, ZeroUnlessGiven) {
  // A default-built json is null, so a call without arguments and one with an empty object both
  // exit with 0.
  EXPECT_EQ(read_exit_code(json()).value(), 0);
  EXPECT_EQ(read_exit_code(json::object()).value(), 0);
  EXPECT_EQ(read_exit_code(json::parse(R"({"code":3})")).value(), 3);
  EXPECT_EQ(read_exit_code(json::parse(R"({"code":-1})")).value(), -1);
  // The largest 32-bit signed value still passes and one more is refused, as is one below the
  // smallest. 18446744073709551615 has a trap of its own: the parser holds it as an unsigned
  // 64-bit number, and converting it to a signed type would give -1, a code accepted above.
  // Fractions and numeric strings are refused, neither rounded nor converted.
  EXPECT_EQ(read_exit_code(json::parse(R"({"code":2147483647})")).value(), 2147483647);
  EXPECT_FALSE(read_exit_code(json::parse(R"({"code":2147483648})")));
  EXPECT_FALSE(read_exit_code(json::parse(R"({"code":18446744073709551615})")));
  EXPECT_FALSE(read_exit_code(json::parse(R"({"code":-2147483649})")));
  EXPECT_FALSE(read_exit_code(json::parse(R"({"code":1.5})")));
  EXPECT_FALSE(read_exit_code(json::parse(R"({"code":"1"})")));
}

}  // namespace
}  // namespace corvellan::bridge
