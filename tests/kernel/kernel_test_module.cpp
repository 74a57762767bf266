#include <pybind11/pybind11.h>
PYBIND11_MODULE(velmora_kernel_test, m) {}
