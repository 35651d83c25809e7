from typing import List, Optional, TypedDict

from numpy.typing import ArrayLike

CHOOSE_K_RULE: str
EXPLAINED_RULE: str

class ChoiceRow(TypedDict):
    k: int
    explained: float
    cumulative: float
    press: Optional[float]

class Choice(TypedDict):
    table: List[ChoiceRow]
    suggested_k: int
    rule: str

def choose_k(X: ArrayLike, folds: int = ..., explained: Optional[float] = ...) -> Choice: ...
