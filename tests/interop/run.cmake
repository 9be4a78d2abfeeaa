# Runs the SDK interop test: installs the locked packages when they are missing or older than the
# lock file, then node's test runner. Prints the skip line (and passes) when node is not installed.
# Expects INTEROP_DIR, and TOLVEX_BINARY / TOLVEX_STANDIN in the environment.
find_program(NODE node)
if(NOT NODE)
  message("mcp_sdk_interop skipped: node is not installed")
  return()
endif()

set(installed "${INTEROP_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${INTEROP_DIR}/package-lock.json" IS_NEWER_THAN "${installed}")
  find_program(NPM npm)
  if(NOT NPM)
    message(FATAL_ERROR "node is installed but npm is not")
  endif()
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
                  WORKING_DIRECTORY "${INTEROP_DIR}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "npm ci failed: ${status}")
  endif()
endif()

execute_process(COMMAND "${NODE}" --test mcp_sdk.test.mjs
                WORKING_DIRECTORY "${INTEROP_DIR}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "node --test failed: ${status}")
endif()
