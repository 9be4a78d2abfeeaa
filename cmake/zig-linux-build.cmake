# What a portable Linux build (cmake/zig-linux.cmake) adds: the stat family that glibc 2.28 lacks
# (cmake/glibc_stat.cpp), and for the suites run against the build (tests/release/run.sh) the two
# test-root binaries, trusting the native build's test root, so that those suites prove TLS
# through this build's binaries too. Neither is ever released.
set(glibc_stat ${CMAKE_CURRENT_LIST_DIR}/glibc_stat.cpp)
set_source_files_properties(${glibc_stat} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_sources(tolvex PRIVATE ${glibc_stat})
set(TOLVEX_TEST_ROOT "" CACHE FILEPATH "The native build's test root, for tolvex-testroot")
if(TOLVEX_TEST_ROOT)
  tolvex_add_roots(tolvex_roots_with_test_root ${TOLVEX_CA_BUNDLE} ${TOLVEX_TEST_ROOT})
  tolvex_add_roots(tolvex_roots_with_test_root_as_pem AS_PEM_OF tolvex_roots_with_test_root)
  foreach(name IN ITEMS tolvex-testroot tolvex-testroot-pem)
    add_executable(${name} EXCLUDE_FROM_ALL src/main.cpp ${glibc_stat})
    target_link_libraries(${name} PRIVATE tolvex_core)
  endforeach()
  set_target_properties(tolvex-testroot PROPERTIES TOLVEX_ROOTS tolvex_roots_with_test_root)
  set_target_properties(tolvex-testroot-pem PROPERTIES
    TOLVEX_ROOTS tolvex_roots_with_test_root_as_pem)
endif()
