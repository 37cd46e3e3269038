# zd_add_library(<name> SOURCES ... [LIBS ...] [PUBLIC_INCLUDE ...])
# One static library per subsystem folder; the repository root is the
# include root, so headers are included as "core/Config.h".
function(zd_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
endfunction()

# zd_add_test(<name> SOURCES ... [LIBS ...] [GUI] [LABELS ...] [TIMEOUT s])
# GUI tests get a QApplication (they need the harness's X display); the
# others a QCoreApplication. Tests are discovered when CTest runs, so the
# build itself never needs a display.
function(zd_add_test name)
  cmake_parse_arguments(A "GUI" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  if(A_GUI)
    target_link_libraries(${name} PRIVATE zd_test_main_gui)
  else()
    target_link_libraries(${name} PRIVATE zd_test_main_core)
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS} zd_testsupport GTest::gtest GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/bin)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # The same test runs several times slower in a sanitizer build (x264 and
  # the scaler's loops most): a limit set for the plain build would cut a
  # passing test short on a loaded machine.
  if(ZD_SANITIZE OR ZD_TSAN)
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 3")
  endif()
  set(properties TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
  if(A_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
  # Suites named "...Child" are entry points that a test starts in a child
  # process of its own; CTest does not run them directly.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_FILTER "-*Child.*"
    DISCOVERY_TIMEOUT 30
    PROPERTIES ${properties})
endfunction()

# zd_add_proto_library(<name> PROTOS a.proto ...)
# Generates the C++ classes of a set of schema files at build time. The
# folder is the proto path, so every file registers under its bare name
# ("wifi.proto") and the files import each other by it. Consumers link
# <name>, which takes the whole archive: each file registers its
# descriptors from a static initialiser, and a file that no caller
# references (a schema-only one) would otherwise be dropped by the linker
# and be missing from the generated pool.
function(zd_add_proto_library name)
  cmake_parse_arguments(A "" "" "PROTOS" ${ARGN})
  set(impl ${name}_generated)
  add_library(${impl} STATIC ${A_PROTOS})
  set_target_properties(${impl} PROPERTIES AUTOMOC OFF)
  protobuf_generate(TARGET ${impl} LANGUAGE cpp APPEND_PATH OUT_VAR generated)
  # protoc reads the imported files too: regenerate when any of them changes.
  list(TRANSFORM A_PROTOS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE abs_protos)
  list(FILTER generated INCLUDE REGEX "\\.pb\\.h$")
  foreach(out IN LISTS generated)
    add_custom_command(OUTPUT ${out} APPEND DEPENDS ${abs_protos})
  endforeach()
  target_include_directories(${impl} PUBLIC
    ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(${impl} PUBLIC protobuf::libprotobuf)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${impl}>")
endfunction()

# zd_add_c_shared_library(<name> SOURCES ... [LIBS ...] DEFINE <macro> EXPORTS <version script>)
# A shared library that exports only the C functions its version script
# lists; <macro> is defined while it is built.
function(zd_add_c_shared_library name)
  cmake_parse_arguments(A "" "DEFINE;EXPORTS" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE ${A_DEFINE})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON LINK_DEPENDS ${A_EXPORTS})
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${A_EXPORTS} -Wl,--exclude-libs,ALL -Wl,--no-undefined)
endfunction()
