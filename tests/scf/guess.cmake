# The initial guess, its services and the SCF orbital steps.
molvane_test(test_guess SOURCES test_guess.cpp LIBS molvane_atom_test_support PROCS 1 3)
molvane_test(test_scf_orbital_steps SOURCES test_scf_orbital_steps.cpp
             LIBS molvane_atom_test_support PROCS 1 3)
molvane_test(test_guess_services SOURCES test_guess_services.cpp LIBS molvane_scf PROCS 1 3)
# The spinor vectors of the four-component methods: printed group and raw file.
molvane_test(test_spinor_vectors SOURCES test_spinor_vectors.cpp LIBS molvane_scf PROCS 1 3)
# Foster-Boys localisation: serial rotations and the collective record level.
molvane_test(test_boys_localize SOURCES test_boys_localize.cpp LIBS molvane_scf PROCS 1 3)
