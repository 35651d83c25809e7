from typing import Optional, Union

from mspcfit import ClearmainRequest, MainRequest
from mspcmon.model import Model, PathLike

def load(document_path: PathLike, companion_path: Optional[PathLike] = ...,
         limits_path: Optional[PathLike] = ...) -> Model: ...
def train(info: Union[MainRequest, ClearmainRequest], document_path: PathLike,
          cleaned: bool = ..., companion_path: Optional[PathLike] = ...,
          accept_outliers: bool = ..., holes: Optional[str] = ...,
          hole_intervals: int = ..., service: Union[bool, str] = ...) -> Model: ...

class HolesError(ValueError): ...
