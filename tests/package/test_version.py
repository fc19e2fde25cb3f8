"""The version constants."""

import veltrane._version as v


def test_names_values_and_order():
    names = [n for n in vars(v) if not n.startswith("__") or n in v.__all__ or n in ("__all__",)]
    assert names == [
        "__all__",
        "TYPE_CHECKING",
        "VERSION_TUPLE",
        "__version__",
        "version",
        "__version_tuple__",
        "version_tuple",
    ]
    assert v.__all__ == ["__version__", "__version_tuple__", "version", "version_tuple"]
    assert v.TYPE_CHECKING is False
    assert v.VERSION_TUPLE is object
    assert v.__version__ == v.version == "0.1.3"
    assert v.__version_tuple__ == v.version_tuple == (0, 1, 3)
    assert list(v.__annotations__.items()) == [
        ("version", str),
        ("__version__", str),
        ("__version_tuple__", object),
        ("version_tuple", object),
    ]


def test_star_import_exports_only_the_version_names():
    namespace = {}
    exec("from veltrane._version import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(v.__all__)


def test_matches_the_installed_distribution():
    from importlib.metadata import version

    assert version("veltrane") == v.__version__

