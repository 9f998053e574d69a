# The initial guess, its services and the SCF orbital steps.
molvane_test(test_guess SOURCES test_guess.cpp LIBS molvane_atom_test_support PROCS 1 2 3)
# The spinor guess with the speed of light scaled by 1e4: the non-relativistic limit.
molvane_test_file(program test_guess)
add_test(NAME test_guess.limit
         COMMAND ${program}
                 --gtest_filter=Guess.SpinorsTendToTheNonRelativisticGuess)
set_tests_properties(test_guess.limit PROPERTIES TIMEOUT 600 ENVIRONMENT
  "MOLVANE_DATA=${CMAKE_SOURCE_DIR}/data;OPENBLAS_NUM_THREADS=1;MOLVANE_TEST_LIGHT_SCALE=1e4;${MOLVANE_TEST_ENV_ONE}")
molvane_test(test_scf_orbital_steps SOURCES test_scf_orbital_steps.cpp
             LIBS molvane_atom_test_support PROCS 1 3)
molvane_test(test_guess_services SOURCES test_guess_services.cpp LIBS molvane_scf PROCS 1 3)
# The spinor vectors of the four-component methods: printed group and raw file.
molvane_test(test_spinor_vectors SOURCES test_spinor_vectors.cpp LIBS molvane_scf PROCS 1 3)
# Foster-Boys localisation: serial rotations and the collective record level.
molvane_test(test_boys_localize SOURCES test_boys_localize.cpp LIBS molvane_scf PROCS 1 3)
