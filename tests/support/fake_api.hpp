#pragma once
// A request layer inside the process for the MCP code: it records every request and answers each
// with the same outcome, so tool calls and whole request lines run without a service. Header-only,
// so that the fuzz targets, which link nothing but the core, can use it too.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "json/writer.hpp"
#include "mcp/tools.hpp"

namespace tolvex::testing {

struct SentRequest {
  std::string method;
  std::string path;
  std::optional<json::Value> body;  // none for a GET

  // "METHOD path", then the body as compact JSON when there is one.
  std::string line() const {
    std::string text = method + " " + path;
    if (body) text += " " + json::write_compact(*body);
    return text;
  }
};

class FakeApi {
 public:
  Result<api::Outcome> get(std::string_view path) const {
    return record("GET", path, std::nullopt);
  }
  Result<api::Outcome> post(std::string_view path, json::Value body) const {
    return record("POST", path, std::move(body));
  }
  Result<api::Outcome> patch(std::string_view path, json::Value body) const {
    return record("PATCH", path, std::move(body));
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> paths;
    for (const SentRequest& request : sent) paths.push_back(request.path);
    return paths;
  }

  // What every request is answered with, as it is.
  Result<api::Outcome> answer = api::Outcome{true, json::Value::object()};
  mutable std::vector<SentRequest> sent;

 private:
  Result<api::Outcome> record(std::string_view method, std::string_view path,
                              std::optional<json::Value> body) const {
    sent.push_back({std::string(method), std::string(path), std::move(body)});
    return answer;
  }
};
static_assert(mcp::RequestLayer<FakeApi>);

}  // namespace tolvex::testing
