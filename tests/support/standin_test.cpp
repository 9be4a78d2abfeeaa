// The test support itself: the stand-in service driven over raw sockets, and the process runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <sys/stat.h>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/standin.hpp"

namespace tolvex::testing {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string bearer(const std::string& token) {
  return "Bearer " + token;
}

// One request on a fresh connection. `authorization` empty: no such header.
HttpResponse call(const StandIn& standin, const std::string& method, const std::string& target,
                  const std::string& body = {},
                  const std::string& authorization = bearer(default_workspace_token())) {
  std::string bytes = method + ' ' + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  if (!authorization.empty()) bytes += "authorization: " + authorization + "\r\n";
  if (method != "GET") {
    bytes +=
        "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
  }
  bytes += "\r\n" + body;
  RawClient client(standin.port(), standin.certificate_pem());
  client.send(bytes);
  auto response = client.read_response();
  if (!response) throw std::runtime_error("no response to " + method + ' ' + target);
  return *response;
}

json data_of(const HttpResponse& response) {
  const auto body = response.json();
  return body && body->contains("data") ? body->at("data") : json();
}

// Whether `text` is non-empty and made only of `allowed` characters.
bool only(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

bool is_uuid_v4(std::string_view id) {
  constexpr std::string_view hex = "0123456789abcdef";
  return id.size() == 36 && id[8] == '-' && id[13] == '-' && id[18] == '-' && id[23] == '-' &&
         id[14] == '4' && only(id.substr(0, 8), hex) && only(id.substr(9, 4), hex) &&
         only(id.substr(14, 4), hex) && only(id.substr(19, 4), hex) && only(id.substr(24), hex);
}

std::string error_code(const HttpResponse& response) {
  const auto body = response.json();
  return body ? body->value("/error/code"_json_pointer, std::string("<none>")) : "<not json>";
}

// ---------------------------------------------------------------------------------------------
// The stand-in on the wire

TEST(StandInWire, KeepAliveRequestsShareAConnectionAndAreJournaledAsReceived) {
  StandIn standin;
  const std::string token = default_workspace_token();
  {
    RawClient first(standin.port());
    first.send(
        "GET /v1/me?x=%41&y HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Mixed-Case:  two  words \r\n"
        "Authorization: Bearer " +
        token + "\r\n\r\n");
    const auto me = first.read_response();
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 200);
    first.send("POST /v1/activity/events HTTP/1.1\r\nauthorization: Bearer " + token +
               "\r\ncontent-length: 24\r\n\r\n{\"event_type\":\"started\"}");
    const auto event = first.read_response();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->status, 201);
    EXPECT_EQ(event->header("Content-Type"), "application/json");
    EXPECT_EQ(event->header("content-length"), std::to_string(event->body.size()));

    RawClient second(standin.port());
    second.send("GET /v1/me HTTP/1.1\r\nauthorization: Bearer " + token + "\r\n\r\n");
    ASSERT_TRUE(second.read_response());
  }

  const auto journal = standin.journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].connection, journal[1].connection);
  EXPECT_NE(journal[2].connection, journal[0].connection);
  EXPECT_EQ(journal[0].method, "GET");
  EXPECT_EQ(journal[0].target, "/v1/me?x=%41&y");
  EXPECT_EQ(journal[0].path(), "/v1/me");
  EXPECT_EQ(journal[0].version, "HTTP/1.1");
  EXPECT_THAT(journal[0].headers,
              ElementsAre(Header{"Host", "127.0.0.1"}, Header{"X-Mixed-Case", "two  words"},
                          Header{"Authorization", bearer(token)}));
  EXPECT_EQ(journal[0].header("x-mixed-case"), "two  words");
  EXPECT_EQ(journal[0].header("absent"), std::nullopt);
  EXPECT_EQ(journal[0].body, "");
  EXPECT_EQ(journal[1].method, "POST");
  EXPECT_EQ(journal[1].body, R"({"event_type":"started"})");

  standin.clear_journal();
  EXPECT_TRUE(standin.journal().empty());
}

TEST(StandInWire, RequestFramingsClientsUse) {
  const std::string auth = "authorization: Bearer " + default_workspace_token();
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> bodies;
  } cases[] = {
      {"bare LF line endings",
       "POST /v1/activity/events HTTP/1.1\n" + auth +
           "\ncontent-length: 19\n\n{\"event_type\":\"lf\"}",
       {R"({"event_type":"lf"})"}},
      {"chunked with extension and trailer",
       "POST /v1/activity/events HTTP/1.1\r\n" + auth +
           "\r\ntransfer-encoding: chunked\r\n\r\n5;x=1\r\n{\"eve\r\n11\r\nnt_type\":\"chunk\"}"
           "\r\n0\r\ntrailer: t\r\n\r\n",
       {R"({"event_type":"chunk"})"}},
      {"two pipelined requests",
       "POST /v1/activity/events HTTP/1.1\r\n" + auth +
           "\r\ncontent-length: 18\r\n\r\n{\"event_type\":\"a\"}POST /v1/activity/events "
           "HTTP/1.1\r\n" +
           auth + "\r\ncontent-length: 18\r\n\r\n{\"event_type\":\"b\"}",
       {R"({"event_type":"a"})", R"({"event_type":"b"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn standin;
    RawClient client(standin.port());
    client.send(c.bytes);
    for (std::size_t i = 0; i < c.bodies.size(); ++i) {
      const auto response = client.read_response();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, 201);
    }
    // Nothing was left over to be misread as the start of the next request.
    client.send("GET /v1/me HTTP/1.1\r\n" + auth + "\r\n\r\n");
    const auto next = client.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    const auto journal = standin.journal();
    ASSERT_EQ(journal.size(), c.bodies.size() + 1);
    for (std::size_t i = 0; i < c.bodies.size(); ++i) EXPECT_EQ(journal[i].body, c.bodies[i]);
  }
}

TEST(StandInWire, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  StandIn standin;
  RawClient client(standin.port());
  client.send("POST /v1/activity/events HTTP/1.1\r\nauthorization: Bearer " +
              default_workspace_token() + "\r\nexpect: 100-continue\r\ncontent-length: 20\r\n\r\n");
  const auto interim = client.read_response(5s, /*interim=*/true);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  client.send(R"({"event_type":"exp"})");
  const auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 201);
}

TEST(StandInWire, MalformedRequestsGet400AndTheConnectionEnds) {
  for (const char* bytes : {
           "GET /v1/me\r\n\r\n",
           "GET /v1/me HTTP/1.1\r\nno colon here\r\n\r\n",
           "POST /v1/me HTTP/1.1\r\ncontent-length: 12x\r\n\r\n",
           "POST /v1/me HTTP/1.1\r\ncontent-length: 2\r\ncontent-length: 3\r\n\r\nabc",
           "POST /v1/me HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n",
       }) {
    SCOPED_TRACE(bytes);
    StandIn standin;
    RawClient client(standin.port());
    client.send(bytes);
    const auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST(StandInWire, ConnectionStaysOpenUnlessTheRequestSaysClose) {
  const struct {
    const char* request;
    bool closes;
  } cases[] = {
      {"GET /nowhere HTTP/1.1\r\n\r\n", false},
      {"GET /nowhere HTTP/1.1\r\nConnection: Close\r\n\r\n", true},
      {"GET /nowhere HTTP/1.0\r\n\r\n", true},
      {"GET /nowhere HTTP/1.0\r\nconnection: keep-alive\r\n\r\n", false},
  };
  StandIn standin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(standin.port());
    client.send(c.request);
    const auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->header("connection").has_value(), c.closes);
    EXPECT_EQ(client.closed_by_server(c.closes ? 5000ms : 200ms), c.closes);
  }
}

// ---------------------------------------------------------------------------------------------
// Scripted answers

TEST(StandInScript, ScriptsMatchMethodAndPathForTheirNumberOfUses) {
  StandIn standin;
  standin.script("GET", "/v1/me", Answer::error(503, "maintenance", "back soon"), 2);
  standin.script("POST", "/v1/me", Answer::json(200, {{"never", true}}), 0);
  standin.script("GET", "/custom",
                 Answer{202, {{"X-Custom", "a b"}, {"Content-Length", "2"}}, "hi"}, 0);

  for (int i = 0; i < 2; ++i) {
    const auto response = call(standin, "GET", "/v1/me?verbose=1");
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.body, R"({"error":{"code":"maintenance","message":"back soon"}})");
    EXPECT_EQ(response.header("content-type"), "application/json");
  }
  EXPECT_EQ(call(standin, "GET", "/v1/me").status, 200) << "used up after two answers";

  for (int i = 0; i < 2; ++i) {
    const auto custom = call(standin, "GET", "/custom", {}, {});
    EXPECT_EQ(custom.status, 202);
    EXPECT_EQ(custom.body, "hi");
    EXPECT_THAT(custom.headers,
                ElementsAre(Header{"X-Custom", "a b"}, Header{"Content-Length", "2"}));
  }
  EXPECT_EQ(standin.journal().size(), 5u);
}

TEST(StandInScript, MisbehavingAnswersReachTheClientAsScripted) {
  const std::string raw = "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nshort";
  const struct {
    const char* name;
    Answer answer;
    std::string received;
  } cases[] = {
      {"close without answer", Answer::close_without_answer(), ""},
      {"raw bytes", Answer::raw_bytes(raw), raw},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn standin;
    standin.script("GET", "/v1/me", c.answer);
    RawClient client(standin.port());
    client.send("GET /v1/me HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.read_until_close(), c.received);
    EXPECT_EQ(standin.journal().size(), 1u);
  }
}

TEST(StandInScript, SlowAnswerArrivesWholeAfterItsTime) {
  StandIn standin;
  standin.script("GET", "/slow", Answer::slow(Answer::json(200, {{"ok", true}}), 4ms));
  const auto start = Clock::now();
  const auto response = call(standin, "GET", "/slow");
  const auto took = Clock::now() - start;
  EXPECT_EQ(response.body, R"({"ok":true})");
  // About 70 bytes of head and body, 4 ms apart.
  EXPECT_GE(took, 200ms);
}

TEST(StandInScript, StoppingEndsHangingAndSlowAnswersPromptly) {
  auto standin = std::make_unique<StandIn>();
  standin->script("GET", "/hang", Answer::hang());
  standin->script("GET", "/slow", Answer::slow(Answer::json(200, {{"ok", true}}), 10s));
  RawClient hanging(standin->port()), slow(standin->port());
  hanging.send("GET /hang HTTP/1.1\r\n\r\n");
  slow.send("GET /slow HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(standin->wait_for_requests(2, 5s));
  EXPECT_FALSE(hanging.closed_by_server(300ms)) << "a hanging answer keeps the connection";

  const auto start = Clock::now();
  standin.reset();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(hanging.read_until_close(2s), "");
  EXPECT_EQ(slow.read_until_close(2s), "H");
}

TEST(StandInScript, BigAnswerArrivesIntact) {
  std::string big(50 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  StandIn standin;
  standin.script("GET", "/big", Answer{200, {{"content-type", "text/plain"}}, big});
  RawClient client(standin.port());
  client.send("GET /big HTTP/1.1\r\n\r\n");
  const auto response = client.read_response(60s);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->header("content-length"), std::to_string(big.size()));
  EXPECT_EQ(response->body.size(), big.size());
  EXPECT_TRUE(response->body == big);
}

// ---------------------------------------------------------------------------------------------
// The in-memory service

TEST(StandInService, TokensAndScopesGuardTheApi) {
  StandIn standin;
  const std::string workspace = bearer(default_workspace_token());
  const std::string report = bearer(default_report_token());
  const struct {
    const char* method;
    const char* target;
    std::string authorization;
    const char* body;
    int status;
    const char* code;  // of the error object, "" for success
  } cases[] = {
      {"GET", "/v1/me", "", "", 401, "unauthorized"},
      {"GET", "/v1/me", "Bearer tv_unknown", "", 401, "unauthorized"},
      {"GET", "/v1/me", "Basic dXNlcjpwYXNz", "", 401, "unauthorized"},
      {"GET", "/v1/plate", "", "", 401, "unauthorized"},
      {"GET", "/v1/me", "bearer " + default_workspace_token(), "", 200, ""},
      {"GET", "/v1/me", report, "", 200, ""},
      {"GET", "/v1/sessions?state=active&limit=1", report, "", 200, ""},
      {"POST", "/v1/agents/usage", report, R"({"model":"m"})", 201, ""},
      {"POST", "/v1/activity/events", report, R"({"event_type":"e"})", 201, ""},
      {"GET", "/v1/tasks/t1", report, "", 403, "forbidden"},
      {"POST", "/v1/tasks", report, R"({"title":"t"})", 403, "forbidden"},
      {"GET", "/v1/plate", report, "", 403, "forbidden"},
      {"GET", "/v1/plate", workspace, "", 200, ""},
      {"POST", "/v1/auth/cli/exchange", "", R"({"code":"unknown"})", 400, "invalid_code"},
      {"GET", "/v1/nothing", workspace, "", 404, "not_found"},
      {"DELETE", "/v1/me", workspace, "", 404, "not_found"},
      {"GET", "/elsewhere", "", "", 404, "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + ' ' + c.target + " with '" + c.authorization + "'");
    const auto response = call(standin, c.method, c.target, c.body, c.authorization);
    EXPECT_EQ(response.status, c.status);
    if (*c.code) {
      EXPECT_EQ(error_code(response), c.code);
    }
  }
  EXPECT_EQ(call(standin, "GET", "/v1/me", {}, {}).body,
            R"({"error":{"code":"unauthorized","message":"invalid or missing API token"}})");
  EXPECT_EQ(
      call(standin, "GET", "/v1/plate", {}, report).body,
      R"({"error":{"code":"forbidden","message":"this endpoint requires a workspace-scope token"}})");
}

TEST(StandInService, MeDescribesTheActorAndTheTokensScope) {
  StandIn standin;
  EXPECT_EQ(call(standin, "GET", "/v1/me").body,
            R"({"actor":{"id":"usr_standin","kind":"user","name":"Stand-in User"},)"
            R"("scope":"workspace","workspace":{"id":"ws_standin","name":"Stand-in Workspace"}})");
  standin.state()->actor.kind = "agent";
  const auto report = call(standin, "GET", "/v1/me", {}, bearer(default_report_token())).json();
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["scope"], "report_only");
  EXPECT_EQ((*report)["actor"]["kind"], "agent");
}

TEST(StandInService, SessionsFollowTheirLifecycle) {
  StandIn standin;
  const std::string body = R"({"intent_text":"write tests","plate":true,"source":"cli",)"
                           R"("task_id":"t1","idempotency_key":"k1"})";
  const auto created = call(standin, "POST", "/v1/sessions", body);
  EXPECT_EQ(created.status, 201);
  const json session = data_of(created);
  const std::string id = session.value("session_id", "");
  EXPECT_TRUE(is_uuid_v4(id)) << id;
  EXPECT_EQ(session["intent_text"], "write tests");
  EXPECT_EQ(session["state"], "active");
  EXPECT_EQ(session["elapsed_seconds"], 0);
  EXPECT_EQ(session["task_id"], "t1");
  EXPECT_EQ(session["project_id"], nullptr);

  EXPECT_EQ(data_of(call(standin, "POST", "/v1/sessions", body))["session_id"], id)
      << "the same idempotency key gives the same session";
  EXPECT_EQ(call(standin, "POST", "/v1/sessions", R"({"plate":true})").status, 422);
  EXPECT_EQ(call(standin, "POST", "/v1/sessions", "{").status, 400);
  const std::string newer =
      data_of(call(standin, "POST", "/v1/sessions", R"({"intent_text":"newer"})"))["session_id"];
  EXPECT_EQ(standin.state()->sessions.size(), 2u);
  const json newest = data_of(call(standin, "GET", "/v1/sessions?state=active&limit=1"));
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0]["session_id"], newer);

  const struct {
    const char* action;
    int status;
    const char* state;
  } steps[] = {
      {"resume", 409, "active"}, {"pause", 200, "paused"}, {"pause", 409, "paused"},
      {"resume", 200, "active"}, {"close", 200, "closed"}, {"resume", 409, "closed"},
      {"close", 409, "closed"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.action);
    const auto response = call(standin, "POST", "/v1/sessions/" + id + '/' + step.action, "{}");
    EXPECT_EQ(response.status, step.status);
    if (step.status == 200) {
      EXPECT_EQ(data_of(response)["state"], step.state);
    } else {
      EXPECT_TRUE(response.json() && response.json()->contains("error"));
    }
    EXPECT_EQ(standin.state()->find_session(id)->state, step.state);
  }
  EXPECT_EQ(data_of(call(standin, "GET", "/v1/sessions?state=paused&limit=1")), json::array());

  const auto missing = call(standin, "POST", "/v1/sessions/no-such-id/pause", "{}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":{"code":"not_found","message":"session not found"}})");
}

TEST(StandInService, ElapsedTimeCountsOnlyWhileActive) {
  StandIn standin;
  {
    auto state = standin.state();
    Session& session = state->add_session("odd id");
    session.id = "a/b c";
    session.set_elapsed(100);
    session.counted_until -= 5s;  // as if it had run on for five seconds
  }
  const auto shown = [&] {
    return data_of(call(standin, "GET", "/v1/sessions/a%2Fb%20c"))["elapsed_seconds"];
  };
  EXPECT_EQ(shown(), 105);
  const auto paused = call(standin, "POST", "/v1/sessions/a%2Fb%20c/pause", "{}");
  EXPECT_EQ(data_of(paused)["session_id"], "a/b c");
  EXPECT_EQ(data_of(paused)["elapsed_seconds"], 105);
  standin.state()->sessions.front().counted_until -= 100s;
  EXPECT_EQ(shown(), 105) << "a paused session does not count";

  call(standin, "POST", "/v1/sessions/a%2Fb%20c/resume", "{}");
  {
    auto state = standin.state();
    state->clock_runs = false;
    state->sessions.front().counted_until -= 100s;
  }
  EXPECT_EQ(shown(), 105) << "a stopped clock does not count";
}

TEST(StandInService, TasksAreCreatedReadAndUpdated) {
  StandIn standin;
  for (const char* body : {"{}", R"({"title":5})", "[]"}) {
    EXPECT_EQ(call(standin, "POST", "/v1/tasks", body).status, 422) << body;
  }
  const auto created =
      call(standin, "POST", "/v1/tasks", R"({"title":"Ship","priority":"high","goal_id":"g"})");
  EXPECT_EQ(created.status, 201);
  const json task = data_of(created);
  const std::string id = task.value("task_id", "");
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(task["status"], "todo");
  EXPECT_EQ(task["priority"], "high");
  EXPECT_EQ(data_of(call(standin, "GET", "/v1/tasks/" + id)), task);

  const struct {
    std::string target;
    const char* body;
    int status;
    const char* status_after;
  } patches[] = {
      {"/v1/tasks/" + id, R"({"status":"done"})", 200, "done"},
      {"/v1/tasks/" + id, R"({"status":"later"})", 422, "done"},
      {"/v1/tasks/" + id, R"({"status":null})", 422, "done"},
      {"/v1/tasks/" + id, R"({"status":"blocked"})", 200, "blocked"},
      {"/v1/tasks/unknown", R"({"status":"done"})", 404, "blocked"},
  };
  for (const auto& patch : patches) {
    SCOPED_TRACE(patch.body);
    EXPECT_EQ(call(standin, "PATCH", patch.target, patch.body).status, patch.status);
    EXPECT_EQ(standin.state()->find_task(id)->status, patch.status_after);
  }
  EXPECT_EQ(error_code(call(standin, "GET", "/v1/tasks/unknown")), "not_found");
}

TEST(StandInService, PlateServesTheItemsOfTheDay) {
  StandIn standin;
  {
    auto state = standin.state();
    state->plate[state->today] = json::array({{{"title", "today"}}});
    state->plate["2025-01-02"] = json::array({{{"title", "then"}}});
  }
  const std::string today = standin.state()->today;
  const struct {
    std::string target;
    int status;
    json data;
  } cases[] = {
      {"/v1/plate", 200, {{"local_date", today}, {"items", {{{"title", "today"}}}}}},
      {"/v1/plate?local_date=2025-01-02",
       200,
       {{"local_date", "2025-01-02"}, {"items", {{{"title", "then"}}}}}},
      {"/v1/plate?local_date=2025-01-03",
       200,
       {{"local_date", "2025-01-03"}, {"items", json::array()}}},
      {"/v1/plate?local_date=tomorrow", 422, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto response = call(standin, "GET", c.target);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(data_of(response), c.data);
    }
  }
}

TEST(StandInService, UsageAndActivityAreRecorded) {
  StandIn standin;
  const auto usage = call(standin, "POST", "/v1/agents/usage",
                          R"({"model":"m1","provider":"p","input_tokens":1000,)"
                          R"("output_tokens":2000,"session_id":"s","external_id":"e"})");
  EXPECT_EQ(usage.status, 201);
  const json record = data_of(usage);
  EXPECT_FALSE(record.value("usage_id", "").empty());
  EXPECT_EQ(record["model"], "m1");
  EXPECT_EQ(record["external_id"], "e");
  EXPECT_EQ(record["output_tokens"], 2000);
  EXPECT_DOUBLE_EQ(record["cost_usd"].get<double>(), 0.033);
  EXPECT_EQ(call(standin, "POST", "/v1/agents/usage", R"({"model":7})").status, 422);

  const auto event = call(standin, "POST", "/v1/activity/events", R"({"event_type":"x","n":1})");
  EXPECT_EQ(event.status, 201);
  EXPECT_FALSE(data_of(event).value("event_id", "").empty());
  EXPECT_EQ(call(standin, "POST", "/v1/activity/events", R"({"n":1})").status, 422);

  auto state = standin.state();
  EXPECT_EQ(state->usage_records, std::vector<json>{record});
  EXPECT_EQ(state->activity_events, std::vector<json>{data_of(event)});
}

// ---------------------------------------------------------------------------------------------
// Sign-in through the web app

TEST(StandInSignIn, RedirectIssuesACodeThatExchangesForATokenOnce) {
  StandIn standin;
  const auto redirect = call(standin, "GET", "/cli-auth?port=5555&scope=report_only", {}, {});
  EXPECT_EQ(redirect.status, 302);
  EXPECT_THAT(redirect.header("content-type").value_or(""), StartsWith("text/html"));
  const std::string location = redirect.header("location").value_or("");
  const std::string callback = "http://127.0.0.1:5555/callback?code=";
  ASSERT_THAT(location, StartsWith(callback));
  const std::string code = location.substr(callback.size());
  EXPECT_TRUE(only(code, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"))
      << code;

  const std::string exchange = R"({"code":")" + code + R"(","device_name":"laptop"})";
  const auto first = call(standin, "POST", "/v1/auth/cli/exchange", exchange, {});
  EXPECT_EQ(first.status, 200);
  const auto answer = first.json().value_or(json());
  const std::string token = answer.value("token", "");
  EXPECT_THAT(token, StartsWith("tv_"));
  EXPECT_EQ(answer["scope"], "report_only");
  EXPECT_EQ(call(standin, "GET", "/v1/me", {}, bearer(token)).json().value_or(json())["scope"],
            "report_only");
  EXPECT_EQ(call(standin, "GET", "/v1/plate", {}, bearer(token)).status, 403);

  const auto again = call(standin, "POST", "/v1/auth/cli/exchange", exchange, {});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(
      again.body,
      R"({"error":{"code":"invalid_code","message":"this sign-in code is invalid or was already used"}})");

  const auto state = standin.state();
  ASSERT_EQ(state->exchanges.size(), 1u);
  EXPECT_EQ(state->exchanges[0].code, code);
  EXPECT_EQ(state->exchanges[0].device_name, "laptop");
  EXPECT_EQ(state->exchanges[0].token, token);
}

TEST(StandInSignIn, EachRedirectHasItsOwnCodeAndScope) {
  StandIn standin;
  const auto code_of = [&](const std::string& query) {
    const auto response = call(standin, "GET", "/cli-auth?" + query, {}, {});
    const std::string location = response.header("location").value_or("");
    return location.substr(location.find("code=") + 5);
  };
  const std::string first = code_of("port=6000");
  const std::string second = code_of("port=6000");
  EXPECT_NE(first, second);
  const auto exchanged = call(standin, "POST", "/v1/auth/cli/exchange",
                              R"({"code":")" + second + R"(","device_name":"d"})", {});
  EXPECT_EQ(exchanged.json().value_or(json())["scope"], "workspace");

  for (const char* query :
       {"", "port=", "port=0", "port=65536", "port=12ab", "port=80&scope=all"}) {
    EXPECT_EQ(call(standin, "GET", std::string("/cli-auth?") + query, {}, {}).status, 400) << query;
  }
}

// ---------------------------------------------------------------------------------------------
// HTTPS

TEST(StandInTls, ServesHttpsWithACertificateForTheLoopbackAddress) {
  StandIn::Options options;
  options.tls = true;
  StandIn standin(options);
  EXPECT_EQ(standin.base_url(), "https://127.0.0.1:" + std::to_string(standin.port()));
  EXPECT_THAT(standin.certificate_pem(), StartsWith("-----BEGIN CERTIFICATE-----\n"));

  RawClient client(standin.port(), standin.certificate_pem());
  for (int i = 0; i < 2; ++i) {
    client.send("GET /v1/me HTTP/1.1\r\nauthorization: Bearer " + default_workspace_token() +
                "\r\n\r\n");
    const auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
  }
  const auto journal = standin.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].connection, journal[1].connection);

  StandIn::Options other_options;
  other_options.tls = true;
  const StandIn other(other_options);
  EXPECT_THROW(RawClient(standin.port(), other.certificate_pem()), std::runtime_error)
      << "each stand-in has its own certificate";
  EXPECT_TRUE(StandIn().certificate_pem().empty());
}

// ---------------------------------------------------------------------------------------------
// The process runner

TEST(Run, ReportsExitCodesAndSignals) {
  const struct {
    const char* script;
    int status;
  } cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + 15}, {"kill -PIPE $$", 128 + 13}};
  for (const auto& c : cases) {
    RunOptions options;
    options.args = {"-c", c.script};
    const auto result = run("sh", options);
    EXPECT_EQ(result.status, c.status) << c.script;
    EXPECT_FALSE(result.timed_out);
  }
}

TEST(Run, BigInputAndOutputsFlowWithoutDeadlock) {
  RunOptions options;
  options.input.resize(8 * 1024 * 1024);
  for (std::size_t i = 0; i < options.input.size(); ++i) {
    options.input[i] = static_cast<char>(i * 7 % 251);
  }
  // cat answers while it is still being fed; stderr fills up meanwhile as well.
  options.args = {"-c", "head -c 3000000 /dev/zero >&2 & cat; wait"};
  const auto result = run("sh", options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out.size(), options.input.size());
  EXPECT_TRUE(result.out == options.input);
  EXPECT_EQ(result.err, std::string(3000000, '\0'));
}

TEST(Run, ArgumentsAndEnvironmentAreExactlyAsGiven) {
  RunOptions printing;
  printing.args = {"%s|", "\xff\xfe raw", "", "two words"};
  EXPECT_EQ(run("printf", printing).out, "\xff\xfe raw||two words|");

  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  const auto lines_of = [](const std::string& text) {
    std::multiset<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      lines.insert(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  };
  const struct {
    std::vector<std::pair<std::string, std::string>> env;
    std::multiset<std::string> seen;
  } cases[] = {
      {{}, {std::string("PATH=") + path}},
      {{{"TOLVEX_X", "1"}, {"RAW", "\xff\xfe"}, {"EMPTY", ""}},
       {"TOLVEX_X=1", "RAW=\xff\xfe", "EMPTY=", std::string("PATH=") + path}},
      {{{"PATH", "/nowhere"}}, {"PATH=/nowhere"}},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.env = c.env;
    const auto result = run("env", options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(lines_of(result.out), c.seen);
  }
}

TEST(Run, StderrCanBeATerminal) {
  for (const bool tty : {false, true}) {
    RunOptions options;
    options.stderr_is_tty = tty;
    options.args = {"-c", "if test -t 2; then echo tty >&2; else echo pipe >&2; fi; test -t 1"};
    const auto result = run("sh", options);
    EXPECT_EQ(result.err, tty ? "tty\n" : "pipe\n");
    EXPECT_EQ(result.status, 1) << "stdout is never a terminal";
  }
}

TEST(Run, TimeoutKillsTheChild) {
  RunOptions options;
  options.args = {"30"};
  options.timeout = 200ms;
  const auto start = Clock::now();
  const auto result = run("sleep", options);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.status, 128 + 9);
}

TEST(Run, MissingProgramThrows) {
  EXPECT_THROW(run("/nonexistent/tolvex", {}), std::system_error);
}

TEST(Run, WorkingDirectoryAndFiles) {
  std::string kept;
  {
    TempDir dir;
    kept = dir.path();
    const std::string file = dir.path() + "/secret";
    write_file(file, "x\xffy", 0600);
    EXPECT_EQ(read_file(file), "x\xffy");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    write_file(file, "", 0640);
    EXPECT_EQ(read_file(file), "");

    RunOptions options;
    options.cwd = dir.path();
    EXPECT_EQ(run("pwd", options).out, std::filesystem::canonical(dir.path()).string() + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_THROW(read_file(kept + "/secret"), std::system_error);
}

TEST(ChildProcess, SpeaksALineProtocol) {
  RunOptions options;
  options.args = {"-c", "echo started >&2; cat"};
  Child child("sh", options);
  child.write("one\ntwo\n");
  EXPECT_EQ(child.read_line(), "one");
  EXPECT_EQ(child.read_line(), "two");
  const auto start = Clock::now();
  EXPECT_EQ(child.read_line(100ms), std::nullopt);
  EXPECT_LT(Clock::now() - start, 2s);

  child.write("unfinished");
  child.close_stdin();
  EXPECT_EQ(child.read_line(), std::nullopt) << "stdout ends without a newline";
  const auto result = child.wait();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "unfinished");
  EXPECT_EQ(result.err, "started\n");
}

TEST(ChildProcess, WritingToAChildThatStoppedReadingThrows) {
  Child child("true", {});
  EXPECT_THROW(child.write(std::string(1 << 20, 'x')), std::runtime_error);
}

}  // namespace
}  // namespace tolvex::testing
