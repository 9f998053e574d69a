# The orbit table of the Lebedev sets, written into the build tree from data/lebedev.txt.
add_executable(lebedev_generate ${CMAKE_CURRENT_LIST_DIR}/tools/lebedev_generate.cpp)
set(lebedev_data ${CMAKE_SOURCE_DIR}/data/lebedev.txt)
set(lebedev_table ${CMAKE_CURRENT_BINARY_DIR}/grid/lebedev_table.cpp)
add_custom_command(
  OUTPUT ${lebedev_table}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/grid
  COMMAND lebedev_generate ${lebedev_data} ${lebedev_table}
  DEPENDS lebedev_generate ${lebedev_data}
  COMMENT "Writing the Lebedev orbit table")
target_sources(molvane_grid PRIVATE ${lebedev_table})
