# Shared libraries that `app` loads on their first call rather than before main.
#
#   caldermoss_lazy_library(NAME <name> SONAME <soname> FUNCTIONS <list file> LIBRARY <target>
#                           [SUFFIX <suffix>])
#     Makes caldermoss::lazy_<name>, linked in place of <target>. It carries <target>'s headers
#     and, for each function of <list file> (one name a line; `#` starts a comment), a stub of
#     that name whose first call loads <soname> (see common/src/lazy_library). <target> itself is
#     not linked, so a call to a function the list lacks fails the link. SUFFIX is appended to
#     every name, for a library whose headers rename its functions after its version. The generated header
#     "lazy_library/<name>.hpp" declares the library's descriptor lazy_library::<name>.
#     ON_LOAD names a C function `void f(void* handle) noexcept` called with the library's handle
#     as soon as it is loaded, before any stub reaches it. It is referenced weakly: a program
#     that does not link its definition loads the library without it.
#     Elsewhere than on x86-64 Linux the stubs are not made: <target> is linked as before and
#     preload() does nothing.
#
# The stubs are hidden: each program or shared module that links them has its own, so nothing
# outside it (the library itself included) can bind to them.

if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(CALDERMOSS_LAZY_STUBS ON)
else()
  set(CALDERMOSS_LAZY_STUBS OFF)
endif()

# The x86-64 code of one library's stubs. Every slot starts at a thunk that puts the slot's
# address in r11 (not an argument register) and enters the loader, which keeps the argument
# registers (al and xmm0-7 too, for variadic calls) across the load and then jumps on through
# the slot, now filled.
function(_caldermoss_lazy_stub_asm name functions out)
  set(slots caldermoss_lazy_${name}_slots)
  set(enter caldermoss_lazy_${name}_enter)
  set(a "")
  list(APPEND a ".pushsection .text.caldermoss_lazy_${name},\"ax\",@progbits")
  set(offset 0)
  foreach(f IN LISTS functions)
    list(APPEND a ".p2align 4")
    list(APPEND a ".globl ${f}")
    list(APPEND a ".hidden ${f}")
    list(APPEND a ".type ${f},@function")
    list(APPEND a "${f}:")
    list(APPEND a ".cfi_startproc")
    list(APPEND a "jmp *${slots}+${offset}(%rip)")
    list(APPEND a ".cfi_endproc")
    list(APPEND a ".size ${f},.-${f}")
    math(EXPR offset "${offset} + 8")
  endforeach()
  list(APPEND a ".p2align 4")
  list(APPEND a ".type ${enter},@function")
  list(APPEND a "${enter}:")
  list(APPEND a ".cfi_startproc")
  set(offset 0)
  set(i 0)
  foreach(f IN LISTS functions)
    list(APPEND a ".L${enter}_${i}:")
    list(APPEND a "leaq ${slots}+${offset}(%rip),%r11")
    list(APPEND a "jmp .L${enter}_save")
    math(EXPR offset "${offset} + 8")
    math(EXPR i "${i} + 1")
  endforeach()
  list(APPEND a ".L${enter}_save:")
  set(saved rdi rsi rdx rcx r8 r9 rax r11)
  foreach(r IN LISTS saved)
    list(APPEND a "pushq %${r}")
    list(APPEND a ".cfi_adjust_cfa_offset 8")
  endforeach()
  # Eight registers and the return address leave the stack 8 bytes off; 136 puts it on 16.
  list(APPEND a "subq $136,%rsp")
  list(APPEND a ".cfi_adjust_cfa_offset 136")
  foreach(x RANGE 7)
    math(EXPR at "${x} * 16")
    list(APPEND a "movaps %xmm${x},${at}(%rsp)")
  endforeach()
  list(APPEND a "movq %r11,%rdi")
  list(APPEND a "call caldermoss_lazy_${name}_resolve")
  foreach(x RANGE 7)
    math(EXPR at "${x} * 16")
    list(APPEND a "movaps ${at}(%rsp),%xmm${x}")
  endforeach()
  list(APPEND a "addq $136,%rsp")
  list(APPEND a ".cfi_adjust_cfa_offset -136")
  list(REVERSE saved)
  foreach(r IN LISTS saved)
    list(APPEND a "popq %${r}")
    list(APPEND a ".cfi_adjust_cfa_offset -8")
  endforeach()
  list(APPEND a "jmp *(%r11)")
  list(APPEND a ".cfi_endproc")
  list(APPEND a ".size ${enter},.-${enter}")
  list(APPEND a ".popsection")
  list(APPEND a ".pushsection .data.caldermoss_lazy_${name},\"aw\",@progbits")
  list(APPEND a ".p2align 3")
  list(APPEND a ".globl ${slots}")
  list(APPEND a ".hidden ${slots}")
  list(APPEND a ".type ${slots},@object")
  list(APPEND a "${slots}:")
  list(LENGTH functions count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(APPEND a ".quad .L${enter}_${i}")
  endforeach()
  list(APPEND a ".size ${slots},.-${slots}")
  list(APPEND a ".popsection")
  # One C string literal a line, for the asm declaration.
  set(text "")
  foreach(l IN LISTS a)
    string(REPLACE "\"" "\\\"" l "${l}")
    string(APPEND text "    \"${l}\\n\"\n")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(caldermoss_lazy_library)
  cmake_parse_arguments(L "" "NAME;SONAME;FUNCTIONS;LIBRARY;SUFFIX;ON_LOAD" "" ${ARGN})
  if(L_UNPARSED_ARGUMENTS OR NOT L_NAME OR NOT L_SONAME OR NOT L_FUNCTIONS OR NOT L_LIBRARY)
    message(FATAL_ERROR "caldermoss_lazy_library: NAME, SONAME, FUNCTIONS and LIBRARY are needed")
  endif()
  get_filename_component(list_file ${L_FUNCTIONS} ABSOLUTE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(STRINGS ${list_file} lines)
  set(functions "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    if(NOT line MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      message(FATAL_ERROR "${list_file}: `${line}` is not a function name")
    endif()
    if(line IN_LIST functions)
      message(FATAL_ERROR "${list_file}: ${line} is listed twice")
    endif()
    list(APPEND functions ${line})
  endforeach()
  if(L_SUFFIX)
    list(TRANSFORM functions APPEND ${L_SUFFIX})
  endif()
  list(LENGTH functions count)
  if(count EQUAL 0)
    message(FATAL_ERROR "${list_file} lists no function")
  endif()

  set(target caldermoss_lazy_${L_NAME})
  set(root ${CMAKE_BINARY_DIR}/generated/lazy_library)
  file(CONFIGURE OUTPUT ${root}/lazy_library/${L_NAME}.hpp CONTENT [=[
#pragma once

// Generated by caldermoss_lazy_library() from @list_file@.

#include "lazy_library/lazy_library.hpp"

namespace caldermoss::lazy_library {

[[gnu::visibility("hidden")]] extern const Library @L_NAME@;

}  // namespace caldermoss::lazy_library
]=] @ONLY)

  set(on_load_declaration "")
  set(on_load "nullptr")
  if(L_ON_LOAD)
    set(on_load_declaration "[[gnu::weak]] void ${L_ON_LOAD}(void* handle) noexcept;")
    set(on_load "&${L_ON_LOAD}")
  endif()
  if(CALDERMOSS_LAZY_STUBS)
    set(names "")
    foreach(f IN LISTS functions)
      string(APPEND names "\"${f}\", ")
    endforeach()
    _caldermoss_lazy_stub_asm(${L_NAME} "${functions}" stubs)
    set(content [=[
// Generated by caldermoss_lazy_library() from @list_file@.

#include "lazy_library/@L_NAME@.hpp"

extern "C" {
[[gnu::visibility("hidden")]] extern void* caldermoss_lazy_@L_NAME@_slots[];
[[gnu::visibility("hidden"), gnu::used]] void caldermoss_lazy_@L_NAME@_resolve(void** slot)
    noexcept;
@on_load_declaration@
}

namespace caldermoss::lazy_library {
namespace {
constexpr const char* kFunctions[] = {@names@};
std::once_flag once;
}  // namespace
constinit const Library @L_NAME@{"@L_SONAME@", kFunctions, @count@,
                                 caldermoss_lazy_@L_NAME@_slots, &once, @on_load@};
}  // namespace caldermoss::lazy_library

void caldermoss_lazy_@L_NAME@_resolve(void** slot) noexcept {
  caldermoss::lazy_library::detail::resolve(caldermoss::lazy_library::@L_NAME@, slot);
}

asm(
@stubs@);
]=])
  else()
    set(content [=[
// Generated by caldermoss_lazy_library() from @list_file@: linked directly on this target.

#include "lazy_library/@L_NAME@.hpp"

namespace caldermoss::lazy_library {
constinit const Library @L_NAME@{"@L_SONAME@"};
}  // namespace caldermoss::lazy_library
]=])
  endif()
  string(CONFIGURE "${content}" content @ONLY)
  # file(GENERATE), so that SONAME may name a target's file.
  file(GENERATE OUTPUT ${root}/${L_NAME}.cpp CONTENT "${content}")

  add_library(${target} STATIC ${root}/${L_NAME}.cpp)
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PUBLIC caldermoss::lazy_library)
  if(CALDERMOSS_LAZY_STUBS)
    target_include_directories(${target} SYSTEM PUBLIC
      $<TARGET_PROPERTY:${L_LIBRARY},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target} PUBLIC
      $<TARGET_PROPERTY:${L_LIBRARY},INTERFACE_COMPILE_DEFINITIONS>)
  else()
    target_link_libraries(${target} PUBLIC ${L_LIBRARY})
  endif()
  add_library(caldermoss::lazy_${L_NAME} ALIAS ${target})
endfunction()
