# Shared build rules: every component is a static library velkor_<name> (alias
# velkor::<name>) made of the .cpp files of its directory, plus one test program
# <name>_test made of its *_test.cpp files, registered with CTest test by test.

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows-deps.cmake)
else()
  find_package(PkgConfig REQUIRED)
  find_package(fmt REQUIRED)
  find_package(nlohmann_json REQUIRED)
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(SQLite3 REQUIRED)
  find_package(ICU REQUIRED COMPONENTS uc i18n)
  find_package(simdjson REQUIRED)
  find_package(EXPAT REQUIRED)
  pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET GLOBAL libwebp)
  add_library(WebP::webp ALIAS PkgConfig::WEBP)
  # Hashes, HMAC and random bytes; the Windows build has its own (windows-deps.cmake).
  add_library(velkor_crypto INTERFACE)
  target_link_libraries(velkor_crypto INTERFACE OpenSSL::Crypto)
  add_library(velkor::crypto ALIAS velkor_crypto)
endif()
include(GoogleTest)

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)

# A file named *_linux.cpp is the Linux form of something whose Windows form is the
# *_windows.cpp beside it; each build takes its own, and so its tests *_linux_test.cpp
# and *_windows_test.cpp. A test file that runs the
# substitute node in process or forks (it includes testnode/ or sys/wait.h), or that
# drives the substitute platform (platform/winsim/), is Linux-only: under Wine the
# service is the node running natively on loopback and the platform is the real one.
if(WIN32)
  set(velkor_other_platform "_linux(_test)?\\.cpp$")
else()
  set(velkor_other_platform "_windows(_test)?\\.cpp$")
endif()

# velkor_windows_tests(<list variable>): in the Windows build, takes out of the list
# of test files those that are Linux-only (see above).
function(velkor_windows_tests var)
  set(tests ${${var}})
  foreach(t ${tests})
    # The test and the test headers it includes, and theirs.
    set(files ${t})
    set(seen "")
    while(files)
      list(POP_FRONT files f)
      if(f IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${f})
      file(STRINGS ${f} linux_only REGEX "#include [<\"](testnode/|platform/winsim/|sys/wait\\.h)")
      if(linux_only)
        list(REMOVE_ITEM tests ${t})
        break()
      endif()
      file(STRINGS ${f} headers REGEX "#include \"[a-z_/]+_test\\.h\"")
      foreach(h ${headers})
        string(REGEX REPLACE ".*\"([a-z_/]+_test\\.h)\".*" "${PROJECT_SOURCE_DIR}/\\1" h "${h}")
        list(APPEND files ${h})
      endforeach()
    endwhile()
  endforeach()
  set(${var} ${tests} PARENT_SCOPE)
endfunction()

# velkor_component(<name> [DEPS lib...] [TEST_DEPS lib...])
function(velkor_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER srcs EXCLUDE REGEX "_(test|bench)\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "${velkor_other_platform}")
  list(FILTER tests EXCLUDE REGEX "${velkor_other_platform}")
  if(WIN32)
    list(REMOVE_ITEM ARG_TEST_DEPS velkor::winsim velkor::testnode)
    velkor_windows_tests(tests)
  endif()
  if(srcs)
    add_library(velkor_${name} STATIC ${srcs})
    target_link_libraries(velkor_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(velkor_${name} INTERFACE)
    target_link_libraries(velkor_${name} INTERFACE ${ARG_DEPS})
  endif()
  if(srcs)
    target_include_directories(velkor_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  else()
    target_include_directories(velkor_${name} INTERFACE ${PROJECT_SOURCE_DIR})
  endif()
  add_library(velkor::${name} ALIAS velkor_${name})
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE velkor_${name} ${ARG_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    if(WIN32)
      # One Wine process per program: starting Wine for each test would cost more than the tests.
      add_test(NAME ${name}_test COMMAND ${name}_test)
      set_tests_properties(${name}_test PROPERTIES TIMEOUT 300)
      # The programs with remote tests share one node: one at a time (two uploading
      # at once under Wine have seen a body stall past the node's 5 s read timeout).
      if(tests MATCHES "remote_test\\.cpp")
        set_tests_properties(${name}_test PROPERTIES RESOURCE_LOCK remote-node)
      endif()
    else()
      gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                           PROPERTIES TIMEOUT 120)
    endif()
  endif()
endfunction()

# Adds every child directory of the current one that has a CMakeLists.txt, so a
# new component needs no edit of its parent.
function(velkor_add_children)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
