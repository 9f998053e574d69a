# The real solid harmonics at points: four straight-line routines and the monomial ladder they
# share, written at build time into the build tree by tools/solid_harmonics_generate.py (exact
# rational arithmetic in the Python standard library) and never kept in the source tree.
find_program(MOLVANE_PYTHON NAMES python3 REQUIRED)
set(harmonics_generator ${CMAKE_CURRENT_LIST_DIR}/tools/solid_harmonics_generate.py)
set(harmonics_dir ${CMAKE_CURRENT_BINARY_DIR}/harmonics)
set(harmonics_sources)
foreach(kind values grad hess 3rd)
  list(APPEND harmonics_sources ${harmonics_dir}/solid_harmonics_${kind}.cpp)
endforeach()
add_custom_command(
  OUTPUT ${harmonics_sources} ${harmonics_dir}/solid_harmonics_monomials.h
  COMMAND ${MOLVANE_PYTHON} ${harmonics_generator} ${harmonics_dir}
  DEPENDS ${harmonics_generator}
  COMMENT "Writing the solid-harmonic routines")

# Compiled the same way in every build type: optimised, without debug information, sanitizers,
# coverage or link-time optimisation, none of which is useful on straight-line arithmetic and all
# of which multiply its compile time. At -O2 the machine code is that of -O3; contraction into
# fused multiply-adds is left as in the rest of the program.
set(harmonics_flags -O2 -g0 -fno-sanitize=all -fno-profile-arcs -fno-test-coverage -fno-lto)
set_source_files_properties(${harmonics_sources} PROPERTIES COMPILE_OPTIONS "${harmonics_flags}")
molvane_library(molvane_harmonics SOURCES ${harmonics_sources} DEPS molvane_runtime)
