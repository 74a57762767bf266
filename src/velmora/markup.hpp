// Outside text shown through Rich's console markup.
#pragma once

#include "kernel/python.hpp"

namespace velmora {

namespace py = pybind11;

// `text` with everything that Rich would read as markup escaped, so it prints literally.
inline py::str escaped(py::handle text) { return kernel::import_attr("rich.markup", "escape")(py::str(text)); }

// `text` with its control characters (C0, DEL and C1) written as visible escapes such as "\x1b",
// so that outside text cannot drive the terminal it is shown on.
inline py::str controls_escaped(py::handle text) {
    py::dict table;
    for (int code = 0; code < 0xA0; ++code)
        if (code < 0x20 || code >= 0x7F) table[py::int_(code)] = py::str("\\x{:02x}").format(code);
    return py::str(text).attr("translate")(table);
}

// `text` with the password of every URL in it replaced ("http://alice:***@host"): settings and
// error texts (an HTTP library's names the URL it failed on) are printed and logged.
inline py::str without_passwords(py::handle text) {
    return kernel::import_attr("re", "sub")(R"(\b([A-Za-z][A-Za-z0-9+.\-]*://[^\s/?#@:]*:)[^\s/?#@]*@)", R"(\1***@)",
                                            py::str(text));
}

// Outside text as printed or logged: no password of a URL, no control character.
inline py::str printable(py::handle text) { return controls_escaped(without_passwords(text)); }

}  // namespace velmora
