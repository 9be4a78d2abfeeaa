# tolvex_add_roots(<name> <pem-file>...): a static library holding the root certificates of the
# given PEM bundles, compiled in as one bundle. The request layer links whichever roots library
# its executable names in the TOLVEX_ROOTS target property, and the release roots otherwise, so
# that a test build can trust a test root without compiling the core twice.
function(tolvex_add_roots name)
  set(inputs ${ARGN})
  set(generated ${CMAKE_BINARY_DIR}/generated)
  list(LENGTH inputs count)
  if(count EQUAL 1)
    set(bundle ${inputs})
  else()
    set(bundle ${generated}/${name}.pem)
    string(REPLACE ";" "|" joined "${inputs}")
    add_custom_command(
      OUTPUT ${bundle}
      COMMAND ${CMAKE_COMMAND} "-DINPUTS=${joined}" -DOUTPUT=${bundle}
              -P ${CMAKE_SOURCE_DIR}/cmake/join_files.cmake
      DEPENDS ${inputs} ${CMAKE_SOURCE_DIR}/cmake/join_files.cmake
      COMMENT "Joining the root certificates of ${name}"
      VERBATIM)
  endif()
  set(source ${generated}/${name}.cpp)
  add_custom_command(
    OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${bundle} -DOUTPUT=${source}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_ca_bundle.cmake
    DEPENDS ${bundle} ${CMAKE_SOURCE_DIR}/cmake/embed_ca_bundle.cmake
    COMMENT "Embedding root certificates from ${bundle}"
    VERBATIM)
  add_library(${name} STATIC ${source})
endfunction()
