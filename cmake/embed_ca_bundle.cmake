# Turns a PEM bundle into a C++ source holding its bytes (run with -DINPUT= -DOUTPUT=).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "CA bundle ${INPUT} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
math(EXPR size "${hex_length} / 2")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n"
  "namespace tolvex::api {\n"
  "extern const char ca_bundle_data[];\n"
  "extern const std::size_t ca_bundle_size;\n"
  "const char ca_bundle_data[] = {${bytes}};\n"
  "const std::size_t ca_bundle_size = ${size};\n"
  "}  // namespace tolvex::api\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
