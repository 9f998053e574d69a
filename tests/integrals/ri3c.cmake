# The stored three-index integrals: node plan, records, writers and the Coulomb-type step, on 1,
# 2 and 3 processes.
molvane_test(test_ri3c_store
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ri3c_store.cpp
  LIBS molvane_integral_test_support molvane_two_electron molvane_one_electron
       molvane_control_test_support PROCS 1 2 3)
target_compile_definitions(test_ri3c_store PRIVATE
  MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")

# Derivatives of the stored three-index integrals contracted with a weight record.
molvane_test(test_ri3c_grad
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ri3c_grad.cpp
  LIBS molvane_integral_test_support molvane_two_electron molvane_one_electron
       molvane_control_test_support PROCS 1 2 3)
target_compile_definitions(test_ri3c_grad PRIVATE
  MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")

# The four-component three-index records against the spinor form of the real ones.
molvane_test(test_ri3c_store_4c
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ri3c_store_4c.cpp
  LIBS molvane_integral_test_support molvane_two_electron molvane_one_electron
       molvane_control_test_support PROCS 1 2 3)
target_compile_definitions(test_ri3c_store_4c PRIVATE
  MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")

# The gradient of the pair-atomic two-centre fit against central differences of the fit.
molvane_test(test_fit2c_pair_fit_grad
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_fit2c_pair_fit_grad.cpp
  LIBS molvane_integral_test_support molvane_two_electron molvane_one_electron
       molvane_control_test_support PROCS 1 2 3)
target_compile_definitions(test_fit2c_pair_fit_grad PRIVATE
  MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")

# The magnetic three-index records and the atom plan of their writer.
molvane_test(test_ri3c_magnetic
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ri3c_magnetic.cpp
  LIBS molvane_integral_test_support molvane_two_electron molvane_one_electron
       molvane_control_test_support PROCS 1 2 3)
target_compile_definitions(test_ri3c_magnetic PRIVATE
  MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")
