# Shared build rules: every component is a static library velkor_<name> (alias
# velkor::<name>) made of the .cpp files of its directory, plus one test program
# <name>_test made of its *_test.cpp files, registered with CTest test by test.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(simdjson REQUIRED)
include(GoogleTest)

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)

# velkor_component(<name> [DEPS lib...] [TEST_DEPS lib...])
function(velkor_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER srcs EXCLUDE REGEX "_(test|bench)\\.cpp$")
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
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES TIMEOUT 120)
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
