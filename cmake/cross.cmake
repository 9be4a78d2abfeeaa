# A cross build (scripts/build-macos.sh). The target's libraries are not at hand, only headers:
# TOLVEX_CROSS_INCLUDE is a folder of links to the curl, openssl, nlohmann, fast_float, gtest and
# gmock header folders, and each package is a target carrying that folder alone. What would link
# OpenSSL or GoogleTest is compiled but not linked (tests/CMakeLists.txt). The build tools run
# here, so they come from a native build of the same sources, TOLVEX_HOST_BUILD.
set(TOLVEX_CROSS_INCLUDE "" CACHE PATH "Folder of links to the packages' header folders")
set(TOLVEX_HOST_BUILD "" CACHE PATH "Native build folder holding the build tools")
if(NOT IS_DIRECTORY "${TOLVEX_CROSS_INCLUDE}" OR NOT IS_DIRECTORY "${TOLVEX_HOST_BUILD}")
  message(FATAL_ERROR "A cross build needs -DTOLVEX_CROSS_INCLUDE and -DTOLVEX_HOST_BUILD")
endif()

foreach(package CURL::libcurl nlohmann_json::nlohmann_json FastFloat::fast_float OpenSSL::SSL
                OpenSSL::Crypto GTest::gtest GTest::gmock GTest::gtest_main)
  add_library(${package} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${package} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${TOLVEX_CROSS_INCLUDE})
endforeach()
set(OPENSSL_INCLUDE_DIR ${TOLVEX_CROSS_INCLUDE})

add_executable(tolvex-embed-roots IMPORTED GLOBAL)
set_target_properties(tolvex-embed-roots PROPERTIES
  IMPORTED_LOCATION ${TOLVEX_HOST_BUILD}/tolvex-embed-roots)
add_executable(tolvex-make-test-root IMPORTED GLOBAL)
set_target_properties(tolvex-make-test-root PROPERTIES
  IMPORTED_LOCATION ${TOLVEX_HOST_BUILD}/tests/support/tolvex-make-test-root)
