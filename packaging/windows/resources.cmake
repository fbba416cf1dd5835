# The Windows resources of a program: manifest, version block and icon group.
# kestrelon_windows_resources(<target>) adds them to an executable target.
set(KESTRELON_ICON_SVG ${CMAKE_SOURCE_DIR}/packaging/linux/kestrelon.svg)
set(KESTRELON_ICON_SIZES 256 128 64 48 32 16)
find_program(KESTRELON_RSVG_CONVERT rsvg-convert REQUIRED)

function(kestrelon_windows_resources target)
  set(dir ${CMAKE_BINARY_DIR}/packaging/windows)
  if(NOT TARGET kestrelon_icon_images)
    set(pngs)
    foreach(size ${KESTRELON_ICON_SIZES})
      add_custom_command(
        OUTPUT ${dir}/icon-${size}.png
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${KESTRELON_RSVG_CONVERT} --format=png --width=${size} --height=${size}
                --output=${dir}/icon-${size}.png ${KESTRELON_ICON_SVG}
        DEPENDS ${KESTRELON_ICON_SVG}
        COMMENT "Rendering the ${size}px icon"
        VERBATIM)
      list(APPEND pngs ${dir}/icon-${size}.png)
    endforeach()
    add_custom_command(
      OUTPUT ${dir}/icons.rc
      COMMAND ${CMAKE_COMMAND} "-DSIZES=${KESTRELON_ICON_SIZES}" -DDIR=${dir} -DOUTPUT=${dir}/icons.rc
              -P ${CMAKE_SOURCE_DIR}/packaging/windows/icon_group.cmake
      DEPENDS ${pngs} ${CMAKE_SOURCE_DIR}/packaging/windows/icon_group.cmake
      COMMENT "Listing the icon group"
      VERBATIM)
    add_custom_target(kestrelon_icon_images DEPENDS ${dir}/icons.rc)
  endif()
  set(rc ${CMAKE_SOURCE_DIR}/packaging/windows/kestrelon.rc)
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES
    OBJECT_DEPENDS "${dir}/icons.rc;${CMAKE_SOURCE_DIR}/packaging/windows/kestrelon.manifest")
  # windres finds the manifest beside the script and icons.rc in the build tree.
  set_property(SOURCE ${rc} APPEND PROPERTY INCLUDE_DIRECTORIES ${dir} ${CMAKE_SOURCE_DIR}/packaging/windows)
  add_dependencies(${target} kestrelon_icon_images)
endfunction()
