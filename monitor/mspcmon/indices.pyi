from typing import Dict, Literal, Optional

Level = Literal["95", "99"]
Index = Literal["T2", "Q", "phi"]
Method = Literal["rbc", "classical"]
Limits = Dict[Index, Dict[Level, Optional[float]]]

LEVELS: tuple
INDICES: tuple

def limit_or_nan(value: Optional[float]) -> float: ...
def limits_mapping(limits: Dict[str, Dict[str, float]]) -> Limits: ...
