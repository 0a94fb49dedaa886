// Save-file export with a recording save dialog: the key before the body checks, the shell's absence, and what
// each answer of the dialog writes.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "save_file/save_file_routes.hpp"
#include "support/file_text.hpp"
#include "support/gateway_fixture.hpp"
#include "support/recording_app.hpp"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;
using app_control::SaveChoice;

// Each test starts the gateway itself, because the shell is chosen at start. The dialog belongs to
// the fixture and not to the gateway, so a test can script its answer before a request and read
// afterwards what it was asked.
class SaveFileTest : public GatewayFixture {
 protected:
  // Emptied so that the base class starts nothing before the test has chosen its shell.
  void SetUp() override {}
  // A null slot stands for a gateway without a desktop shell; the export route is registered
  // either way.
  void start_with(std::shared_ptr<app_control::AppHandleSlot> slot) {
    context::GatewayConfig config;
    config.route_registrars.push_back(save_file::save_file_routes());
    config.services.app_handle = std::move(slot);
    start(std::move(config));
  }
  void start_with_dialog() { start_with(shell_slot(std::make_shared<RecordingApp>(), dialog_)); }

  // Sends the body as it is, so malformed text reaches the route. The key goes in as a bearer
  // token, and leaving it out changes nothing else in the request.
  Reply save(const std::string& body, bool with_key = true, const std::string& content_type = "application/json") {
    Headers headers{{"content-type", content_type}};
    if (with_key) headers.emplace_back("authorization", "Bearer " + key());
    return send("POST", "/api/export/save-file", headers, body);
  }

  std::shared_ptr<RecordingSaveDialog> dialog_ = std::make_shared<RecordingSaveDialog>();
};

// Each fault has its own status while the key is present: 415 for the content type, 400 for the
// syntax, 422 for the shape, 413 for the size. Without the key the same faults all give 401, so a
// stranger learns nothing about the body.
TEST_F(SaveFileTest, TheKeyIsCheckedBeforeTheBodyAndTheShellIsNeeded) {
  start_with_dialog();
  const std::string valid = R"({"suggested_name":"claude.json","contents":"{}"})";
  struct Case {
    std::string body;
    bool with_key;
    std::string content_type;
    unsigned status;
    std::string reply;  // empty: not compared
  };
  for (const Case& c : {
           Case{valid, true, "text/plain", 415, "Expected request with `Content-Type: application/json`"},
           Case{"{", true, "application/json", 400,
                "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
           Case{R"({"suggested_name":"a.json"})", true, "application/json", 422,
                "Failed to deserialize the JSON body into the target type: expected SaveFileRequest with the members "
                "suggested_name and contents (strings)"},
           Case{R"({"suggested_name":"a.json","contents":5})", true, "application/json", 422, ""},
           Case{std::string(3'000'000, ' '), true, "application/json", 413,
                "Failed to buffer the request body: length limit exceeded"},
           Case{valid, false, "application/json", 401, ""},
           Case{valid, false, "text/plain", 401, ""},
           Case{"{", false, "application/json", 401, ""},
           Case{std::string(3'000'000, ' '), false, "application/json", 401, ""},
       }) {
    // Cut to 40 characters, or a failure would print the body of three million spaces.
    SCOPED_TRACE(c.body.substr(0, 40));
    Reply r = save(c.body, c.with_key, c.content_type);
    EXPECT_EQ(r.status, c.status);
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
  }
  EXPECT_TRUE(dialog_->requests().empty()) << "no refused request shows the dialog";

  // The running gateway is taken down before one without a shell is started in its place.
  runtime_.reset();
  start_with(nullptr);
  // The same body that is valid with a shell gets 503 here, so the missing shell is the only
  // cause.
  Reply headless = save(valid);
  EXPECT_EQ(headless.status, 503u);
  EXPECT_EQ(headless.body, "native save dialog not available outside the real app");
}

// The rows run in order on one target file, and each starts from what the row before left there.
// The refused and failed answers after "no host" must therefore still find "no host" on disk.
TEST_F(SaveFileTest, WhatEachAnswerOfTheDialogWrites) {
  start_with_dialog();
  TempDir out;
  const fs::path target = out.path / "claude settings.json";
  struct Case {
    std::string name;
    Result<SaveChoice> choice;
    std::string contents;
    std::string reply;
    std::string on_disk;  // what the target holds afterwards; "<none>": no file
  };
  // Expected for URL answers too: the reply gives the decoded path, so "claude%20settings.json"
  // comes back as "claude settings.json".
  const std::string saved = R"({"path":")" + target.string() + R"(","saved":true})";
  for (const Case& c : {
           Case{"cancelled", SaveChoice{}, "a", R"({"saved":false})", "<none>"},
           Case{"a path", SaveChoice{SaveChoice::Kind::path, target.string()}, "first", saved, "first"},
           Case{"the same path again replaces", SaveChoice{SaveChoice::Kind::path, target.string()}, "", saved, ""},
           Case{"a file URL on localhost",
                SaveChoice{SaveChoice::Kind::url, "file://localhost" + out.path.string() + "/claude%20settings.json"},
                "from url", saved, "from url"},
           Case{"a file URL without host",
                SaveChoice{SaveChoice::Kind::url, "file://" + out.path.string() + "/claude%20settings.json"}, "no host",
                saved, "no host"},
           Case{"a file URL on another host", SaveChoice{SaveChoice::Kind::url, "file://server/share/x.json"}, "x",
                R"({"saved":false})", "no host"},
           Case{"not a file URL", SaveChoice{SaveChoice::Kind::url, "https://example.com/x.json"}, "x",
                R"({"saved":false})", "no host"},
           Case{"the dialog failed", fail("no display"), "x", R"({"saved":false})", "no host"},
       }) {
    SCOPED_TRACE(c.name);
    // Must be set before the request, since the route asks the dialog while it handles it.
    dialog_->answer(c.choice);
    json::Value body = json::Value::object();
    body["suggested_name"] = "claude.json";
    body["contents"] = c.contents;
    // A member the route does not know must not turn the request into a 422.
    body["extra"] = "ignored";
    Reply r = save(json::dump(body));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, c.reply);
    // A cancelled dialog must leave no file at all, which is not the same as the empty file the
    // third row writes.
    if (c.on_disk == "<none>") {
      EXPECT_FALSE(fs::exists(target));
    } else {
      EXPECT_EQ(read_file(target), c.on_disk);
    }
  }
  const auto asked = dialog_->requests();
  // Fatal, because the first entry is read next.
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].default_name, "claude.json");
  EXPECT_EQ(asked[0].filter_name, "JSON");
  EXPECT_EQ(asked[0].extensions, std::vector<std::string>{"json"});

  // A place that cannot be written: 500 with the system's reason and no "saved".
  dialog_->answer(SaveChoice{SaveChoice::Kind::path, (out.path / "missing" / "x.json").string()});
  Reply r = save(R"({"suggested_name":"x.json","contents":"x"})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"Couldn't write the file: No such file or directory"})");
}

// The page's suggested name is offered without any folder, so Save as offered writes into the folder the dialog
// shows and nowhere else; what the dialog then returns is written as chosen.
TEST_F(SaveFileTest, TheDialogIsOfferedOnlyAPlainFileName) {
  start_with_dialog();
  // Both kinds of slash count as separators, so "..\\..\\win.json" gives "win.json". A name that
  // ends in a slash, in "." or in "..", or that holds a control character, is offered as empty
  // rather than repaired.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"claude_desktop_config.json", "claude_desktop_config.json"},
      {"/etc/zv-abs.json", "zv-abs.json"},
      {"../../escape.json", "escape.json"},
      {"/no/such/folder/x.json", "x.json"},
      {"..\\..\\win.json", "win.json"},
      {"/home/u/.config/autostart/", ""},
      {"..", ""},
      {"a/.", ""},
      {"bad\x01name.json", ""},
      {"", ""},
  };
  for (const auto& [suggested, offered] : cases) {
    SCOPED_TRACE(suggested);
    // Checked directly and then again through the route, so that the function is both right and
    // really used for the dialog.
    EXPECT_EQ(save_file::offered_name(suggested), offered);
    // A cancelled answer is enough, since only the question to the dialog matters here and no file
    // is written.
    dialog_->answer(SaveChoice{});
    json::Value body = json::Value::object();
    body["suggested_name"] = suggested;
    body["contents"] = "x";
    Reply r = save(json::dump(body));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"saved":false})");
    ASSERT_FALSE(dialog_->requests().empty());
    // The dialog keeps the requests of all rows, so the last one belongs to this row.
    EXPECT_EQ(dialog_->requests().back().default_name, offered);
  }
}

}  // namespace
}  // namespace zv::testing
