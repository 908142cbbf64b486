# One library target per module, with its tests beside it.
#
#   caldermoss_module([SOURCES ...] [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
#     Makes the library of the module in this directory. Its name is the directory's path below the
#     nearest enclosing `src` directory with `/` as `_`: desktop/src/sidecar/supervisor is
#     caldermoss_sidecar_supervisor (alias caldermoss::sidecar_supervisor). That `src` directory is
#     the public include root, so headers are included by their path below it:
#     "json/strict_json.hpp", "imports/types/import_result.hpp".
#   caldermoss_tests(NAME <name> SOURCES ... [DEPS ...])
#     Makes the GoogleTest executable <name>_tests and registers its tests with CTest. A program
#     that starts `app` or the utility, or that reads how its own executable was linked, gets the
#     label `release`, and the target `release_checks` builds it: those are the tests whose outcome
#     a release's link choices can change, so CI runs them in a release tree too.

# Every library of ours is of one kind, so that no object is linked twice into one program (a
# static library inside a shared one and again beside it runs its globals' destructors twice).
if(CALDERMOSS_SHARED_MODULES)
  set(CALDERMOSS_MODULE_KIND SHARED)
  # A library's calls to its own functions (its inline and template code above all) are bound
  # inside it when it is linked. Left to the loader, each is a relocation looked up across every
  # module of the program; bound at load as every program is, they cost the app about 2 s of CPU
  # at each start, and each guard child as much.
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " -Wl,-Bsymbolic-functions")
else()
  set(CALDERMOSS_MODULE_KIND STATIC)
endif()

# The modules whose loops the benchmarks show faster at -O3; the rest of a release is -O2.
set(CALDERMOSS_SPEED_MODULES guard_stream_mask json digest)

function(caldermoss_module)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(M_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "caldermoss_module: unexpected arguments ${M_UNPARSED_ARGUMENTS}")
  endif()
  set(root ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(base ${root} NAME)
  while(NOT base STREQUAL "src")
    get_filename_component(root ${root} DIRECTORY)
    get_filename_component(base ${root} NAME)
    if(root STREQUAL "/" OR root STREQUAL "")
      message(FATAL_ERROR "the module in ${CMAKE_CURRENT_SOURCE_DIR} is not inside a src directory")
    endif()
  endwhile()
  file(RELATIVE_PATH module_path ${root} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name ${module_path})
  set(target caldermoss_${name})
  if(M_SOURCES)
    add_library(${target} ${CALDERMOSS_MODULE_KIND} ${M_SOURCES})
    target_include_directories(${target} PUBLIC ${root})
    target_link_libraries(${target} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${root})
    target_link_libraries(${target} INTERFACE ${M_PUBLIC_DEPS})
  endif()
  if(name IN_LIST CALDERMOSS_SPEED_MODULES)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O3>)
  endif()
  add_library(caldermoss::${name} ALIAS ${target})
endfunction()

# caldermoss_tests(NAME <name> SOURCES ... DEPS ... [ON_EACH_STRING_PATH <gtest filter>])
#   ON_EACH_STRING_PATH: the tests the filter names run once more for each of glibc's other x86-64
#   string paths: <test>.without_avx512 with its AVX-512 functions switched off, and
#   <test>.without_avx2 with its AVX-512, AVX2 and AVX ones off, so that its SSE functions copy.
#   A test of what copying a secret leaves behind then checks each way a copy can go, in every
#   process the test starts (builds with tests hand the tunable on to every child). Where the
#   processor lacks a path, its copy takes the one below it.
function(caldermoss_tests)
  cmake_parse_arguments(T "" "NAME;ON_EACH_STRING_PATH" "SOURCES;DEPS" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  set(target ${T_NAME}_tests)
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    CALDERMOSS_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    CALDERMOSS_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(T_ON_EACH_STRING_PATH)
    set_property(TARGET ${target} PROPERTY CALDERMOSS_STRING_PATHS "${T_ON_EACH_STRING_PATH}")
  endif()
  # Registered at the end of the directory, once its add_dependencies calls are made.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _caldermoss_register_tests ${target})")
endfunction()

# What marks a test program as one that a release's link choices can change: linking the harness
# that drives `app` or the crash reporter that names this executable by its build id, or depending
# on the programs it starts.
set(CALDERMOSS_RELEASE_CHECKED_DEPS caldermoss::app_harness caldermoss::product_operations_diagnostics)
set(CALDERMOSS_RELEASE_CHECKED_PROGRAMS app caldermoss-utility)

function(_caldermoss_register_tests target)
  get_target_property(deps ${target} LINK_LIBRARIES)
  get_target_property(programs ${target} MANUALLY_ADDED_DEPENDENCIES)
  set(properties TIMEOUT 300)
  if(CALDERMOSS_SANITIZE)
    # A trapped undefined-behaviour check prints where it was. Added to what the run itself
    # gives, which is where a run that cannot check for leaks turns the checker off.
    list(APPEND properties ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::handle_sigill=1")
  endif()
  foreach(item IN LISTS CALDERMOSS_RELEASE_CHECKED_DEPS CALDERMOSS_RELEASE_CHECKED_PROGRAMS)
    if(item IN_LIST deps OR item IN_LIST programs)
      list(APPEND properties LABELS release)
      set_property(GLOBAL APPEND PROPERTY CALDERMOSS_RELEASE_CHECKS ${target})
      break()
    endif()
  endforeach()
  # A parameter is named in words, and only by its name: the value's printed form may differ from
  # one discovery to the next, and a copy's suffix then ends the row's own name.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES ${properties})
  get_target_property(string_paths ${target} CALDERMOSS_STRING_PATHS)
  if(string_paths)
    # Names this glibc (2.36) honours; without AVX_Fast_Unaligned_Load memcpy keeps its AVX copy.
    set(no_avx512 "-AVX512F,-AVX512VL,-AVX512BW,-AVX512DQ,-AVX512CD,-AVX512ER,-AVX512PF")
    foreach(path IN ITEMS "without_avx512=${no_avx512}"
                          "without_avx2=${no_avx512},-AVX2,-AVX,-AVX_Fast_Unaligned_Load")
      string(REGEX REPLACE "=.*" "" suffix "${path}")
      string(REGEX REPLACE "^[^=]*=" "" hwcaps "${path}")
      gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
        TEST_FILTER "${string_paths}" TEST_SUFFIX .${suffix}
        PROPERTIES ${properties} ENVIRONMENT "GLIBC_TUNABLES=glibc.cpu.hwcaps=${hwcaps}")
    endforeach()
  endif()
endfunction()

# `release_checks`: every program labelled `release` and what they start. Called once, at the end
# of the top directory, when every test program is known.
function(caldermoss_release_checks)
  if(NOT BUILD_TESTING)
    return()
  endif()
  get_property(programs GLOBAL PROPERTY CALDERMOSS_RELEASE_CHECKS)
  add_custom_target(release_checks)
  add_dependencies(release_checks ${programs} ${CALDERMOSS_RELEASE_CHECKED_PROGRAMS}
    caldermoss_dev_sidecar)
endfunction()

# Adds every immediate subdirectory of <dir> that has a CMakeLists.txt, in name order.
function(caldermoss_add_subdirectories dir)
  set(root ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  if(EXISTS ${root}/CMakeLists.txt)
    add_subdirectory(${root})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${root} CONFIGURE_DEPENDS ${root}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${root}/${child} AND EXISTS ${root}/${child}/CMakeLists.txt)
      add_subdirectory(${root}/${child})
    endif()
  endforeach()
endfunction()

# For a directory that groups several modules (desktop/src/imports/source): adds each child module.
function(caldermoss_add_children)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
