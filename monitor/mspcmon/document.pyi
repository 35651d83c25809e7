from typing import Any, Mapping, Optional, Union

from mspcmon.model import Model

DOCUMENT_ROUNDING: float

def from_document(doc: Union[str, Mapping[str, Any]],
                  limits: Optional[Union[str, Mapping[str, Any]]] = ...,
                  companion: Optional[Union[str, Mapping[str, Any]]] = ...) -> Model: ...
