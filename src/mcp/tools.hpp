#pragma once
#include <concepts>
#include <string>
#include <string_view>
#include <utility>

#include "api/client.hpp"
#include "core/error.hpp"
#include "json/reader.hpp"

namespace tolvex::mcp {

// What a tool needs from the request layer. api::ApiClient is one; tests and fuzz targets bring
// in-process fakes.
template <class T>
concept RequestLayer = requires(const T& api, std::string_view path, json::Value body) {
  { api.get(path) } -> std::same_as<Result<api::Outcome>>;
  { api.post(path, std::move(body)) } -> std::same_as<Result<api::Outcome>>;
  { api.patch(path, std::move(body)) } -> std::same_as<Result<api::Outcome>>;
};

enum class Method { get, post, patch };

// The one service request a tool call makes. `body` is unused for GET.
struct ToolRequest {
  Method method = Method::get;
  std::string path;
  json::Value body;
};

// Drops the members of an object whose value is null, so that an argument the agent left out and
// one it sent as null reach the service alike. Only the object's own members are looked at; any
// other value comes back unchanged.
json::Value compact(json::Value value);

// Fails with "unknown tool: <name>" unless `name` is one of the catalogue's tools (exactly).
Status known_tool(std::string_view name);

// Maps a tool name and the agent's arguments onto its request, after the tool's argument checks.
// Fails with "unknown tool: <name>" or the tool's "<argument> is required".
Result<ToolRequest> tool_request(std::string_view name, json::Value arguments);

// Carries out one tool call: its one request, whose outcome comes back untouched (an unsuccessful
// answer is an outcome, not a failure).
template <RequestLayer Api>
Result<api::Outcome> call_tool(const Api& api, std::string_view name, json::Value arguments) {
  TOLVEX_TRY_ASSIGN(auto request, tool_request(name, std::move(arguments)));
  switch (request.method) {
    case Method::post:
      return api.post(request.path, std::move(request.body));
    case Method::patch:
      return api.patch(request.path, std::move(request.body));
    case Method::get:
      break;
  }
  return api.get(request.path);
}

}  // namespace tolvex::mcp
