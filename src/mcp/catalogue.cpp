#include "mcp/catalogue.hpp"

#include <cstdlib>
#include <string_view>

namespace tolvex::mcp {
namespace {

// Kept as JSON text so that it reads like what agents receive. Members are written sorted on the
// wire whatever their order here; the order of the tools and of each "required" array stays.
constexpr std::string_view catalogue_text = R"json([
{
  "name": "whoami",
  "description": "Identify the Tolvex actor and workspace this agent's token belongs to. Call once at session start to confirm connectivity.",
  "inputSchema": {"type": "object", "properties": {}, "additionalProperties": false}
},
{
  "name": "start_session",
  "description": "Start a Tolvex work session for the task you are about to do. Call when beginning a distinct piece of work. Returns the session_id — keep it and pass it to report_usage and close_session.",
  "inputSchema": {
    "type": "object",
    "properties": {
      "intent": {"type": "string", "description": "What this session is for, one line (e.g. 'Fix flaky auth middleware test')"},
      "project_id": {"type": "string", "description": "Optional Tolvex project UUID to link"},
      "task_id": {"type": "string", "description": "Optional Tolvex task UUID to link"},
      "goal_id": {"type": "string", "description": "Optional Tolvex goal UUID to link"},
      "external_id": {"type": "string", "description": "Your stable id for this session (idempotency key across retries)"},
      "plate": {"type": "boolean", "description": "Set false to keep this session OFF the user's My Plate day view (default: sessions appear there)"}
    },
    "required": ["intent"],
    "additionalProperties": false
  }
},
{
  "name": "close_session",
  "description": "Close a Tolvex work session when the work is done. Include a short summary of the outcome.",
  "inputSchema": {
    "type": "object",
    "properties": {
      "session_id": {"type": "string", "description": "The session UUID returned by start_session"},
      "summary": {"type": "string", "description": "One-to-three sentence outcome summary"}
    },
    "required": ["session_id"],
    "additionalProperties": false
  }
},
{
  "name": "report_usage",
  "description": "Report LLM token usage (and therefore cost) for work done. Call once per model used — e.g. once for the main model and once for a cheaper sub-agent model. Tolvex computes dollars from its rate card; you only report token counts.",
  "inputSchema": {
    "type": "object",
    "properties": {
      "model": {"type": "string", "description": "Model id, e.g. 'claude-opus-4-8'"},
      "provider": {"type": "string", "description": "Provider slug, default 'anthropic'"},
      "input_tokens": {"type": "integer", "minimum": 0},
      "output_tokens": {"type": "integer", "minimum": 0},
      "cache_read_tokens": {"type": "integer", "minimum": 0},
      "cache_write_tokens": {"type": "integer", "minimum": 0},
      "session_id": {"type": "string", "description": "Tolvex session UUID this usage belongs to (rolls up into the session's cost)"},
      "external_id": {"type": "string", "description": "Your stable id for this report (dedup across retries)"}
    },
    "required": ["model"],
    "additionalProperties": false
  }
},
{
  "name": "list_my_plate",
  "description": "List the plate (today's committed work items) of the actor behind this token. Use to decide what to work on, or to check capacity before creating work. Requires a workspace-scope token (report_only tokens get 403).",
  "inputSchema": {
    "type": "object",
    "properties": {
      "local_date": {"type": "string", "description": "ISO date (YYYY-MM-DD) in the actor's timezone; defaults to today"}
    },
    "additionalProperties": false
  }
},
{
  "name": "get_task",
  "description": "Fetch a Tolvex task by UUID: title, description, workflow status, subtasks, linked sessions. Requires a workspace-scope token.",
  "inputSchema": {
    "type": "object",
    "properties": {
      "task_id": {"type": "string", "description": "Task UUID"}
    },
    "required": ["task_id"],
    "additionalProperties": false
  }
},
{
  "name": "update_task_status",
  "description": "Move a Tolvex task to a new status (e.g. after finishing the work it describes). Requires a workspace-scope token.",
  "inputSchema": {
    "type": "object",
    "properties": {
      "task_id": {"type": "string", "description": "Task UUID"},
      "status": {"type": "string", "description": "Target status: 'todo', 'in_progress', 'done', or 'blocked'"}
    },
    "required": ["task_id", "status"],
    "additionalProperties": false
  }
},
{
  "name": "create_task",
  "description": "Create a Tolvex task — e.g. follow-up work you discovered but should not do now. Keep titles imperative and self-contained. Requires a workspace-scope token.",
  "inputSchema": {
    "type": "object",
    "properties": {
      "title": {"type": "string", "description": "Imperative task title, e.g. 'Fix stale README badge'"},
      "description": {"type": "string", "description": "Optional details/context"},
      "project_id": {"type": "string", "description": "Optional Tolvex project UUID"},
      "goal_id": {"type": "string", "description": "Optional Tolvex goal UUID"},
      "priority": {"type": "string", "description": "urgent | high | medium | low | none"},
      "idempotency_key": {"type": "string", "description": "Your stable id for this create (dedup across retries)"}
    },
    "required": ["title"],
    "additionalProperties": false
  }
},
{
  "name": "log_activity",
  "description": "Log a discrete activity event to Tolvex (e.g. 'opened_pr', 'ran_tests', 'deployed'). Use for notable actions worth correlating with sessions later; not for every tool call.",
  "inputSchema": {
    "type": "object",
    "properties": {
      "event_type": {"type": "string", "description": "Lowercase slug, e.g. 'opened_pr'"},
      "payload": {"type": "object", "description": "Small metadata object (no document bodies, no secrets)"},
      "external_id": {"type": "string", "description": "Your stable id for this event (dedup across retries)"}
    },
    "required": ["event_type"],
    "additionalProperties": false
  }
}
])json";

json::Value parse_catalogue() {
  auto parsed = json::parse(catalogue_text);
  // The text is a constant checked by the unit tests; a fault in it is a build mistake.
  if (!parsed) std::abort();
  return std::move(*parsed);
}

}  // namespace

const json::Value& tool_definitions() {
  static const json::Value definitions = parse_catalogue();
  return definitions;
}

}  // namespace tolvex::mcp
