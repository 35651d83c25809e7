from typing import List, Literal, Optional, Tuple, Union

from mspcfit import ClearmainRequest, MainRequest

ERROR: Literal["error"]
WARNING: Literal["warning"]

class Problem(Tuple[str, str, str]):
    def __new__(cls, level: str, key: str, message: str) -> "Problem": ...
    @property
    def level(self) -> Literal["error", "warning"]: ...
    @property
    def key(self) -> str: ...
    @property
    def message(self) -> str: ...
    @property
    def is_error(self) -> bool: ...

class Problems(List[Problem]):
    rows: Optional[int]

def dcount_of(interval: Union[int, float, str]) -> int: ...
def check_request(info: Union[MainRequest, ClearmainRequest],
                  service: Union[None, bool, str] = ...,
                  kind: Optional[Literal["main", "clearmain"]] = ...,
                  max_rows: Optional[int] = ...,
                  hole_intervals: Optional[int] = ...) -> Problems: ...
