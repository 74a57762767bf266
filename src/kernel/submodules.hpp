// Serving `package.<name>` from this one library: a finder on sys.meta_path that knows a
// table of submodules and runs a submodule's statements (a C++ function) on its first import.
#pragma once

#include <pybind11/pybind11.h>

#include <span>

namespace velmora::kernel {

namespace py = pybind11;

// A module's top-level statements, run on a fresh module object.
using ModuleStatements = void (*)(py::module_ module);

struct Submodule {
    const char *name;  // without the package prefix
    ModuleStatements statements;
    const char *main = nullptr;  // the function that `python -m package.name` calls, if any
};

// Makes `package` a package whose submodules are `table`, and puts the finder on
// sys.meta_path (one finder per interpreter, however often the package is imported).
void install_submodules(py::module_ package, std::span<const Submodule> table);

// Takes the finder off sys.meta_path again (the package failed to import). Submodules that
// were imported completely stay cached and are reused by the next attempt.
void uninstall_submodules() noexcept;

// Runs module statements with pybind11's signature lines off, so docstrings stay as written.
void run_statements(ModuleStatements statements, py::module_ module);

}  // namespace velmora::kernel
