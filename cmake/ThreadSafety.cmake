# The lock annotations (src/base/thread_annotations.h) are read by clang
# alone. A clang build checks them with every compile; in a GCC build,
# kestrelon_thread_safety_check(target) has clang++, where it is installed,
# read the target's sources for them as part of the build, so a lock misuse
# fails the build either way.
# The sanitizer builds read the same sources as the default one, so they
# leave the check to it.
option(KESTRELON_LOCK_CHECK "Have clang++ check the lock annotations in a GCC build" ON)
set(KESTRELON_CLANGXX "")
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wthread-safety -Werror=thread-safety)
elseif(KESTRELON_LOCK_CHECK AND NOT CMAKE_CROSSCOMPILING)
  find_program(KESTRELON_CLANGXX_PROGRAM NAMES clang++ clang++-14)
  if(KESTRELON_CLANGXX_PROGRAM)
    set(KESTRELON_CLANGXX ${KESTRELON_CLANGXX_PROGRAM})
  endif()
endif()

function(kestrelon_thread_safety_check target)
  if(NOT KESTRELON_CLANGXX)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(defs "$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>")
  set(stamps)
  # Ninja makes an output's folder itself; the Makefile generator does not,
  # and clang cannot write its depfile into a folder that is not there.
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/thread_safety)
  foreach(src ${srcs})
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${dir})
    get_filename_component(name ${src} NAME_WE)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/thread_safety/${name}.checked)
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${KESTRELON_CLANGXX} -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety
              -I${CMAKE_SOURCE_DIR}/src "$<$<BOOL:${defs}>:-D$<JOIN:${defs},;-D>>"
              -MD -MF ${stamp}.d -MT ${stamp} ${path}
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${path}
      DEPFILE ${stamp}.d
      COMMENT "Checking the locks in ${src} with clang"
      COMMAND_EXPAND_LISTS
      VERBATIM)
    list(APPEND stamps ${stamp})
  endforeach()
  add_custom_target(${target}_thread_safety ALL DEPENDS ${stamps})
endfunction()
