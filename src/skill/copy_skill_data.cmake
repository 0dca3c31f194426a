# cmake -DSOURCE=<src/skill> -DDEST=<share/zelvo/skill> -P copy_skill_data.cmake
#
# Replaces DEST with the skill's data from SOURCE: every entry except the
# pipeline's own sources and build files and hidden files.
file(GLOB entries RELATIVE "${SOURCE}" "${SOURCE}/*")
file(REMOVE_RECURSE "${DEST}")
file(MAKE_DIRECTORY "${DEST}")
foreach(entry IN LISTS entries)
  if(entry MATCHES "\\.(cc|h|cmake)$" OR entry STREQUAL "CMakeLists.txt" OR entry MATCHES "^\\.")
    continue()
  endif()
  file(COPY "${SOURCE}/${entry}" DESTINATION "${DEST}")
endforeach()
