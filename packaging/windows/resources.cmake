# The Windows resources of a program: manifest, version block and icon group.
# kestrelon_windows_resources(<target>) adds them to an executable target.
set(KESTRELON_ICON_SVG ${CMAKE_SOURCE_DIR}/packaging/linux/kestrelon.svg)
set(KESTRELON_ICON_SIZES 256 128 64 48 32 16)
# The notification area's small icon from 100 % to 300 % scaling.
set(KESTRELON_TRAY_ICON_SIZES 48 32 24 20 16)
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
    # The tray's icons, one a state, as on Linux: the program's icon with its
    # status dot in the state's colour, three times its size so that it
    # carries the state at 16 to 32 pixels. Groups 11 to 15, in the order of
    # the tray's looks.
    set(trayRcs)
    set(group 11)
    file(READ ${KESTRELON_ICON_SVG} svgText)
    foreach(pair "disconnected=#7c8198" "connecting=#f0b429" "connected=#2bd68f" "recovering=#4ea1ff"
                 "failed=#ff5d6c")
      string(REPLACE "=" ";" pair ${pair})
      list(GET pair 0 state)
      list(GET pair 1 colour)
      string(REPLACE "fill=\"#2bd68f\"" "fill=\"${colour}\"" svg "${svgText}")
      string(REPLACE "cx=\"164\" cy=\"196\" r=\"20\"" "cx=\"184\" cy=\"184\" r=\"56\"" svg "${svg}")
      set(traySvg ${dir}/tray-${state}.svg)
      file(CONFIGURE OUTPUT ${traySvg} CONTENT "${svg}" @ONLY)
      set(trayPngs)
      foreach(size ${KESTRELON_TRAY_ICON_SIZES})
        add_custom_command(
          OUTPUT ${dir}/tray-${state}-${size}.png
          COMMAND ${KESTRELON_RSVG_CONVERT} --format=png --width=${size} --height=${size}
                  --output=${dir}/tray-${state}-${size}.png ${traySvg}
          DEPENDS ${traySvg}
          COMMENT "Rendering the ${size}px ${state} tray icon"
          VERBATIM)
        list(APPEND trayPngs ${dir}/tray-${state}-${size}.png)
      endforeach()
      math(EXPR first "${group} * 10 + 91")
      add_custom_command(
        OUTPUT ${dir}/tray-${state}.rc
        COMMAND ${CMAKE_COMMAND} "-DSIZES=${KESTRELON_TRAY_ICON_SIZES}" -DDIR=${dir} -DNAME=tray-${state}
                -DGROUP=${group} -DFIRST=${first} -DOUTPUT=${dir}/tray-${state}.rc
                -P ${CMAKE_SOURCE_DIR}/packaging/windows/icon_group.cmake
        DEPENDS ${trayPngs} ${CMAKE_SOURCE_DIR}/packaging/windows/icon_group.cmake
        COMMENT "Listing the ${state} tray icon group"
        VERBATIM)
      list(APPEND trayRcs ${dir}/tray-${state}.rc)
      math(EXPR group "${group} + 1")
    endforeach()
    add_custom_target(kestrelon_icon_images DEPENDS ${dir}/icons.rc ${trayRcs})
  endif()
  set(rc ${CMAKE_SOURCE_DIR}/packaging/windows/kestrelon.rc)
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES
    OBJECT_DEPENDS "${dir}/icons.rc;${dir}/tray-disconnected.rc;${dir}/tray-connecting.rc;${dir}/tray-connected.rc;${dir}/tray-recovering.rc;${dir}/tray-failed.rc;${CMAKE_SOURCE_DIR}/packaging/windows/kestrelon.manifest")
  # windres finds the manifest beside the script and icons.rc in the build tree.
  set_property(SOURCE ${rc} APPEND PROPERTY INCLUDE_DIRECTORIES ${dir} ${CMAKE_SOURCE_DIR}/packaging/windows)
  add_dependencies(${target} kestrelon_icon_images)
endfunction()
