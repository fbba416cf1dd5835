# nlohmann/json for the Windows cross build: the host's header-only library,
# copied into a folder of its own in the build tree so that the cross compiler
# never gets the host's /usr/include on its search path.
set(_kestrelon_json_src /usr/include/nlohmann)
if(NOT EXISTS ${_kestrelon_json_src}/json.hpp)
  set(nlohmann_json_FOUND FALSE)
  set(nlohmann_json_NOT_FOUND_MESSAGE "${_kestrelon_json_src}/json.hpp not found (Debian package nlohmann-json3-dev)")
  return()
endif()
set(_kestrelon_json_inc ${CMAKE_BINARY_DIR}/third_party/nlohmann-json/include)
file(COPY ${_kestrelon_json_src} DESTINATION ${_kestrelon_json_inc})
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_kestrelon_json_inc})
endif()
set(nlohmann_json_FOUND TRUE)
