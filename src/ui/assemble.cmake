# Puts the page together as the one document the program serves: the style
# and script files that index.html names beside it are set inline, where the
# page's policy and the window's single address expect them. A page that
# names neither passes through unchanged.
# Run as: cmake -DINPUT=<index.html> -DOUTPUT=<file> -P assemble.cmake
if(NOT INPUT OR NOT OUTPUT)
  message(FATAL_ERROR "assemble.cmake needs -DINPUT=<file> -DOUTPUT=<file>")
endif()

get_filename_component(dir "${INPUT}" DIRECTORY)
file(READ "${INPUT}" page)

function(inline tag file open close)
  string(FIND "${page}" "${tag}" at)
  if(at EQUAL -1)
    return()
  endif()
  if(NOT EXISTS "${dir}/${file}")
    message(FATAL_ERROR "${INPUT} names ${file}, which is not beside it")
  endif()
  file(READ "${dir}/${file}" body)
  string(REPLACE "${tag}" "${open}\n${body}${close}" page "${page}")
  set(page "${page}" PARENT_SCOPE)
endfunction()

inline("<link rel=\"stylesheet\" href=\"page.css\">" page.css "<style>" "</style>")
inline("<script src=\"page.js\"></script>" page.js "<script>" "</script>")

# The window serves the document alone: a file it still names would never load.
if(page MATCHES "<link[^>]*rel=\"stylesheet\"|<script[^>]* src=")
  message(FATAL_ERROR "${INPUT}: the assembled page still names a file beside it")
endif()

file(WRITE "${OUTPUT}.tmp" "${page}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
