"""Signatures declared once per parameter: what callers and introspection see, and the mistakes
a definition can still make."""

import inspect
import typing

import pytest


def test_keyword_only_parameters_bind_and_show_as_declared(kt):
    f = kt.declared("keyword-only")
    assert str(inspect.signature(f)) == "(count: int, name: str = 'x', *, limit: Optional[float] = None) -> tuple"
    assert typing.get_type_hints(f) == f.__annotations__
    assert list(f.__annotations__) == ["count", "name", "limit", "return"]
    assert f(1) == (1, "x", None)
    assert f(1, name="y", limit=2.5) == (1, "y", 2.5)
    with pytest.raises(TypeError):
        f(1, "y", 2.5)


def test_varargs_carry_their_annotation(kt):
    f = kt.declared("varargs")
    assert str(inspect.signature(f)) == "(first: int, *args: str) -> tuple"
    assert f(1, "a", "b") == (1, ("a", "b"))


@pytest.mark.parametrize(("kind", "message"), [
    ("parameter twice", "f: parameter 'a' declared twice"),
    ("return twice", "f: return declared twice"),
    ("varargs without them", "f: annotation for no parameter 'args'"),
    ("return without the parameters", "f: annotations for undeclared parameters"),
    ("positional after keyword-only", "f: positional parameter 'c' declared after keyword-only ones"),
])
def test_a_mistaken_declaration_fails_the_definition(kt, kind, message):
    with pytest.raises(ValueError) as raised:
        kt.declared(kind)
    assert str(raised.value) == message
