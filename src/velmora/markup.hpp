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
// error texts (an HTTP library's names the URL it failed on) are printed and logged. The user
// part ends at the last "@" before the host, where URL parsers and browsers split it: a password
// may hold a raw "@".
inline py::str without_passwords(py::handle text) {
    return kernel::import_attr("re", "sub")(R"(\b([A-Za-z][A-Za-z0-9+.\-]*://[^\s/?#@:]*:)[^\s/?#]*@)", R"(\1***@)",
                                            py::str(text));
}

// Passes a dependency's error on with no password of a URL in what it shows: the same exception
// (so a caller that catches its type still does), its text arguments masked in place, and the
// URL that aiohttp's InvalidURL shows.
[[noreturn]] inline void rethrow_without_passwords(py::error_already_set &e) {
    py::object error = e.value();
    py::list args;
    bool masked = false;
    for (py::handle arg : error.attr("args")) {
        py::object kept = py::reinterpret_borrow<py::object>(arg);
        if (py::isinstance<py::str>(arg)) {
            kept = without_passwords(arg);
            masked = masked || !kept.equal(arg);
        }
        args.append(kept);
    }
    if (masked) error.attr("args") = py::tuple(args);
    if (py::isinstance(error, kernel::import_attr("aiohttp", "InvalidURL")))
        error.attr("_url") = without_passwords(py::str(error.attr("_url")));
    throw e;
}

// Outside text as printed or logged: no password of a URL, no control character.
inline py::str printable(py::handle text) { return controls_escaped(without_passwords(text)); }

}  // namespace velmora
