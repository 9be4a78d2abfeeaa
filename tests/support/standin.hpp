#pragma once
// A stand-in for the hosted service (and its web app's sign-in page), served over HTTP/1.1 on
// 127.0.0.1 for tests and local development. Every request is journaled exactly as received;
// answers come from scripts when one matches, otherwise from a small in-memory service.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvex::testing {

struct Header {
  std::string name, value;
  friend bool operator==(const Header&, const Header&) = default;
};

// Case-insensitive lookup of the first header called `name`.
std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name);

struct RecordedRequest {
  std::uint64_t connection = 0;  // 1, 2, ... per accepted TCP connection
  std::string method, target;    // target exactly as on the request line
  std::string version;           // "HTTP/1.1"
  std::vector<Header> headers;   // names and values as received (values without surrounding blanks)
  std::string body;              // chunked bodies decoded

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
  std::string path() const;  // target before '?'
  // The body parsed as JSON; nullopt when it is not JSON.
  std::optional<nlohmann::json> json() const;
};

// A scripted answer.
struct Answer {
  int status = 200;
  std::vector<Header> headers;  // as written; content-length is added unless present
  std::string body;
  enum class Kind {
    respond,               // an ordinary response
    close_without_answer,  // close the connection right after reading the request
    raw_bytes,             // write `raw` as-is, then close
    slow,                  // the response, one byte every `per_byte`
    hang,                  // never answer; the connection stays open until the stand-in stops
  } kind = Kind::respond;
  std::string raw{};
  std::chrono::milliseconds per_byte{0};

  static Answer json(int status, const nlohmann::json& body);
  // The service's error object: {"error":{"code":...,"message":...}}.
  static Answer error(int status, std::string code, std::string message);
  static Answer close_without_answer();
  static Answer raw_bytes(std::string bytes);
  static Answer hang();
  static Answer slow(Answer answer, std::chrono::milliseconds per_byte);
};

enum class Scope { workspace, report_only };
std::string_view to_string(Scope scope);  // "workspace", "report_only"

// The tokens valid on every stand-in unless its options say otherwise.
std::string default_workspace_token();  // "tv_test_workspace"
std::string default_report_token();     // "tv_test_report"

struct Session {
  std::string id;
  std::string intent_text;
  nlohmann::json plate, source, project_id, task_id, goal_id;  // as sent; null when absent
  std::optional<std::string> idempotency_key;
  std::string state = "active";  // active, paused or closed
  std::string started_at;        // RFC 3339, UTC
  // Seconds spent active up to `counted_until`; while the session is active (and the state's
  // clock runs) the time since then is added when it is shown.
  std::int64_t elapsed_seconds = 0;
  std::chrono::steady_clock::time_point counted_until = std::chrono::steady_clock::now();

  // Shows exactly `seconds` now, and counts on from there while active.
  void set_elapsed(std::int64_t seconds) {
    elapsed_seconds = seconds;
    counted_until = std::chrono::steady_clock::now();
  }
};

struct Task {
  std::string id;
  std::string title;
  nlohmann::json description, project_id, goal_id, priority;  // as sent; null when absent
  std::string status = "todo";                                // todo, in_progress, done, blocked
  std::optional<std::string> idempotency_key;
};

struct SignInCode {
  Scope scope = Scope::workspace;
  bool used = false;
};

struct Exchange {
  std::string code, device_name, token;
};

// What the in-memory service knows. Tests arrange and inspect it through StandIn::state().
struct ServiceState {
  struct Actor {
    std::string id = "usr_standin", kind = "user", name = "Stand-in User";
  } actor;
  struct Workspace {
    std::string id = "ws_standin", name = "Stand-in Workspace";
  } workspace;

  std::map<std::string, Scope> tokens;          // valid API tokens
  std::deque<Session> sessions;                 // oldest first
  std::deque<Task> tasks;                       // oldest first
  std::string today = "2025-03-14";             // the plate's date when the request names none
  std::map<std::string, nlohmann::json> plate;  // local date -> array of items, served as stored
  std::vector<nlohmann::json> usage_records;    // as answered to POST /v1/agents/usage
  std::vector<nlohmann::json> activity_events;  // as answered to POST /v1/activity/events
  std::map<std::string, SignInCode> sign_in_codes;  // issued by GET /cli-auth
  std::vector<Exchange> exchanges;                  // successful code exchanges
  bool clock_runs = true;  // false: active sessions' elapsed time stands still

  Session& add_session(std::string intent_text, std::string state = "active");
  Task& add_task(std::string title);
  Session* find_session(std::string_view id);
  Task* find_task(std::string_view id);
  std::int64_t elapsed_seconds(const Session& session) const;
  nlohmann::json to_json(const Session& session) const;
  static nlohmann::json to_json(const Task& task);
};

struct StandInOptions {
  std::uint16_t port = 0;  // 0: an ephemeral port
  bool tls = false;        // serve HTTPS with a fresh self-signed certificate for 127.0.0.1
  // IPv4 only; anything but loopback only inside a network namespace the test made itself.
  std::string address = "127.0.0.1";
  // Serve HTTPS with this certificate chain (PEM, the server's certificate first) and key instead.
  std::string certificate_chain_pem, private_key_pem;
  std::vector<std::string> workspace_tokens{default_workspace_token()};
  std::vector<std::string> report_only_tokens{default_report_token()};
};

class StandIn {
 public:
  using Options = StandInOptions;

  // Listens on 127.0.0.1 at once and serves on background threads.
  StandIn();
  explicit StandIn(Options options);
  // Stops: closes every connection (hanging and slow ones too) and joins all threads.
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
  // PEM of the certificate (chain) served in TLS mode, empty otherwise.
  const std::string& certificate_pem() const;

  std::vector<RecordedRequest> journal() const;  // every request, in arrival order
  std::uint64_t connections() const;             // TCP connections accepted so far
  void clear_journal();
  // Waits until the journal holds at least `count` requests; false on timeout.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Scripted answers take precedence over the in-memory service. Matched on the method and the
  // path part of the raw target (exact); the first match wins and is used `times` times, then
  // it is gone (0 = forever).
  void script(std::string method, std::string path, Answer answer, int times = 1);

  // Exclusive access to the in-memory service while it lives; the service waits meanwhile, so
  // do not hold it across a request to the stand-in.
  class LockedState {
   public:
    LockedState(std::unique_lock<std::mutex> lock, ServiceState& state)
        : lock_(std::move(lock)), state_(&state) {}
    ServiceState* operator->() const { return state_; }
    ServiceState& operator*() const { return *state_; }

   private:
    std::unique_lock<std::mutex> lock_;
    ServiceState* state_;
  };
  LockedState state();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvex::testing
