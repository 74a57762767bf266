"""Classes built from C++ on Python bases behave like Python subclasses."""

import abc
import asyncio

import pytest


class Base:
    def __init__(self):
        self.base_initialised = True

    def greet(self, greeting):
        return "base"

    def wave(self):
        return f"{self.name} waves"


class AbstractBase(abc.ABC):
    def __init__(self):
        pass

    @abc.abstractmethod
    def recv(self):
        ...


@pytest.fixture(scope="module")
def Greeter(kt):
    return kt.make_greeter(Base)


def test_instances_behave_like_python_subclass_instances(Greeter, kt):
    ann = Greeter("Ann")
    assert isinstance(ann, Base) and issubclass(Greeter, Base)
    assert ann.base_initialised  # super().__init__ ran
    assert ann.greet("Hello") == "Hello, Ann!"
    assert ann.wave() == "Ann waves"  # inherited
    assert ann.shout == "ANN"
    with pytest.raises(AttributeError):
        ann.shout = "x"
    assert Greeter.species() == ann.species() == "greeter"
    assert (Greeter.__name__, Greeter.__qualname__, Greeter.__module__) == ("Greeter", "Greeter", kt.__name__)
    assert Greeter.__doc__ == "Greets by name."
    assert Greeter.greet.__doc__ == "Returns the greeting."


def test_class_attributes_are_shared(Greeter):
    first, second = Greeter("A"), Greeter("B")
    assert first.instances is second.instances is Greeter.instances
    assert Greeter.instances[-2:] == [first, second]


def test_coroutine_methods_bind_self(Greeter):
    assert asyncio.run(Greeter("Cy").recv("Hi")) == "Hi, Cy!"


def test_python_subclass_can_extend_it(Greeter):
    class Louder(Greeter):
        def greet(self, greeting):
            return super().greet(greeting).upper()

    assert Louder("Di").greet("hey") == "HEY, DI!"
    assert asyncio.run(Louder("Di").recv("yo")) == "YO, DI!"  # C++ calls the override


def test_abstract_base_is_satisfied_by_the_namespace(kt):
    Concrete = kt.make_greeter(AbstractBase)
    assert isinstance(Concrete, abc.ABCMeta)
    assert not Concrete.__abstractmethods__
    assert isinstance(Concrete("Ed"), AbstractBase)


@pytest.mark.parametrize("cls, args, method", [
    ("velmora.WebRTCStreamer", ("http://127.0.0.1:1",), "update_camera_frame"),
    ("velmora.OrvaneGrpcClient", ("127.0.0.1:1",), "shutdown"),
], ids=["streamer", "client"])
def test_subclass_may_set_attributes_before_the_base_init(cls, args, method):
    """As for any Python class; only what reaches the C++ state waits for the base's __init__."""
    import importlib

    module, name = cls.rsplit(".", 1)
    base = getattr(importlib.import_module(module), name)
    seen = {}

    class Mine(base):
        label = "class attribute"

        def describe(self):
            return f"{self.label}: {self.note}"

        def __init__(self, *args):
            self.note = "set first"  # before the base's __init__
            seen["own method"] = self.describe()
            for attribute in ("user_id", method):  # the base's C++ field and method
                with pytest.raises(TypeError, match=r"^Mine instance is not initialized: its __init__\(\) was never called$"):
                    getattr(self, attribute)
            with pytest.raises(TypeError, match="is not initialized"):
                self.user_id = "too early"
            super().__init__(*args, user_id="u")

    mine = Mine(*args)
    assert seen == {"own method": "class attribute: set first"}
    assert (mine.note, mine.user_id) == ("set first", "u")
    if method == "shutdown":
        mine.shutdown()
    bare = base.__new__(base)  # no __init__ at all: the C++ state is refused, an attribute of one's own is not
    bare.extra = 1
    assert bare.extra == 1
    with pytest.raises(TypeError, match="is not initialized"):
        bare.user_id
    with pytest.raises(TypeError, match="is not initialized"):
        type(bare).__dict__[method](bare)  # the call itself refuses it, as a method call does
