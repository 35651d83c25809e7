from typing import Iterable, Iterator, TypeVar

T = TypeVar("T")

def read_ahead(iterable: Iterable[T], depth: int = ...) -> Iterator[T]: ...
