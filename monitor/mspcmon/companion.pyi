from typing import Any, Mapping, Optional, Tuple, Union

COMPANION_KIND: str
COMPANION_VERSION: int

def default_path(document_path: Union[str, Any]) -> str: ...
def document_digest(document_text: str) -> str: ...
def is_companion(content: Any) -> bool: ...

class Companion:
    names: Optional[Tuple[str, ...]]
    rows: Optional[int]
    source: Any
    limits: Optional[Mapping[str, Mapping[str, float]]]
    calibration: Optional[Mapping[str, Any]]
    fitting: Optional[Mapping[str, Any]]
    excluded: Optional[Mapping[str, Any]]

def read(companion: Union[str, Mapping[str, Any]], document_text: Optional[str], n: int,
         k: int) -> Companion: ...
