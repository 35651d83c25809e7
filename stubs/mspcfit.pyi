"""Trains principal-component process-monitoring models from plant history.

Five callables: ``main`` (training on raw history), ``clearmain`` (training
on data cleaned by the cleaning service), ``pca`` (the fit of a given sample
matrix), ``get_history_value`` (the history alone) and ``isnumber`` (the
whole-number test of limit pairs). The service addresses come from the sibling
module ``config``; every result is JSON text (the model document).
"""
from typing import Any, Iterable, List, TypedDict, Union

import numpy
from numpy.typing import ArrayLike

Interval = Union[int, float, str]


class TrainData(TypedDict):
    """The data selection of a request, the same for main and clearmain.

    points: point names separated by "," (no blanks: a blank is part of the
        name); their order is the column order of the model.
    time: spans "start,end" separated by ";", stamps "YYYY-MM-DD HH:MM:SS".
    interval: the sampling period in milliseconds, sent as it is written.
    """

    points: str
    time: str
    interval: Interval


class HyperPara(TypedDict):
    """percent: k, the number of principal components to retain, an integer
    from 1 to the number of points - 1 (not a share of variance)."""

    percent: int


class MainRequest(TypedDict):
    """The request of ``main``: {"Train_Data": ..., "Hyper_para": ...}."""

    Train_Data: TrainData
    Hyper_para: HyperPara


class ClearTrainData(TypedDict):
    """The data selection of ``clearmain``: that of ``main`` and, one entry
    per point, matched by position:

    dead: flags separated by ","; "1" has the point's dead zone cleared (runs
        of DCount or more equal values dropped: DCount 60 for interval 10000,
        6 for 100000, 5 for 300000, 4 otherwise, also for any text).
    limit: flags separated by ","; "1" applies the point's limit pair.
    uplow: pairs "lower,upper" separated by ";". A pair that is not two whole
        numbers ("0.24,0.26", "2700, 2710") adds no constraint.
    """

    points: str
    time: str
    interval: Interval
    dead: str
    limit: str
    uplow: str


class SmoteEntry(TypedDict):
    """One point to oversample: its name and the number of classes."""

    smote_point: str
    break_point_num: int


class _ClearmainOptional(TypedDict, total=False):
    smote: bool
    smote_config: List[SmoteEntry]


class ClearmainRequest(_ClearmainOptional):
    """The request of ``clearmain``.

    conditon (spelt so): a condition in the cleaning service's constraint
        language, "" for none; a lone "=" means equality.
    smote: optional; any true value asks for oversampling (beware: the text
        "false" is true). smote_config: the points to oversample.
    """

    Train_Data: ClearTrainData
    conditon: str
    Hyper_para: HyperPara


class ModelDocument(TypedDict):
    """The model document that pca writes (json.loads of its text), members in
    this order. n is the number of points, m of samples, k of components.
    Every number is rounded to three decimals (half to even) except QCUL_95,
    QCUL_99 and K; main and clearmain write NaN as -1 (no limit: k = 0 or
    k = n, too few samples), Infinity stays.

    Train_X_min, Train_X_max, Train_X_mean, Train_X_std: per point (n), in the
        point's units; std with divisor m.
    Train_X_bais_max, _min, _mean: [[n values]], the largest, smallest and mean
        absolute residual (measured - rebuilt from k components), point units.
    QCUL_95, QCUL_99: limits of Q, the squared residual of a standardised
        sample (no unit), full precision.
    QCUL_95_line, QCUL_99_line: per point, |1.96 (2.58) x the residual's
        standard deviation + its mean absolute residual|, point units.
    T2CUL_95, T2CUL_99: limits of Hotelling's T² (no unit).
    T2CUL_95_line, T2CUL_99_line, Kesi_95_line, Kesi_99_line: per point, the
        column standard deviation x sqrt(limit / m), point units.
    Kesi_95, Kesi_99: limits of the combined index phi = Q/QCUL + T²/T2CUL,
        each level normalised by its own limits, so Kesi_99 may be below
        Kesi_95.
    COV: n x n covariance of the standardised data, the correlation matrix
        times m / (m - 1) (diagonal m / (m - 1)).
    K: k as passed. featValue: the n eigenvalues of COV, largest first.
    featVec: n x n, column j the unit eigenvector of featValue[j] (sign as the
        solver gives it). selectVec: n x k, its first k columns (the loadings).
    """

    Train_X_min: List[float]
    Train_X_max: List[float]
    Train_X_std: List[float]
    Train_X_mean: List[float]
    Train_X_bais_max: List[List[float]]
    Train_X_bais_min: List[List[float]]
    Train_X_bais_mean: List[List[float]]
    QCUL_95: float
    QCUL_99: float
    QCUL_95_line: List[float]
    QCUL_99_line: List[float]
    T2CUL_95: float
    T2CUL_99: float
    T2CUL_95_line: List[float]
    T2CUL_99_line: List[float]
    Kesi_95: float
    Kesi_99: float
    Kesi_95_line: List[float]
    Kesi_99_line: List[float]
    COV: List[List[float]]
    K: int
    featValue: List[float]
    featVec: List[List[float]]
    selectVec: List[List[float]]


class CleanedDocument(ModelDocument):
    """The document of clearmain: the model document and the cleaning
    service's two sample counts, then "CleanOrNot": true."""

    BeforeCleanSamNum: int
    AfterCleanSamNum: int
    CleanOrNot: bool


def get_history_value(points: str, time: str, interval: Interval) -> "numpy.ndarray[Any, numpy.dtype[Any]]":
    """The N x P sample matrix of the points over the spans, one GET per point
    and span to config._VOR_IP port 9000. A refusal of the service raises the
    JSON reader's JSONDecodeError whose message carries the HTTP status and
    the service's reason; unequal value counts a ValueError naming them;
    transport failures requests.exceptions.ConnectionError or Timeout."""


def pca(XMat: ArrayLike, k: int) -> Union[str, None]:
    """The model document (JSON text, 24 members) of a fit with k components;
    None, after one empty line on standard output, when k exceeds the number
    of columns. numpy.linalg.LinAlgError for a constant column, NaN or
    infinity, or a single row; TypeError for a k that is no integer."""


def main(__info: MainRequest) -> str:
    """Trains on raw history: get_history_value, then pca; every NaN of the
    document written as -1. Every failure raises (KeyError for a missing key,
    the errors of get_history_value and pca, ValueError when percent exceeds
    the number of points)."""


def isnumber(__limits: Iterable[str]) -> bool:
    """True when every entry is a whole number once every "-" is removed
    ("10", "-5"); False at the first that is not ("1.5", " 20", "")."""


def clearmain(__info: ClearmainRequest) -> str:
    """Trains on data that the cleaning service (config._CLEAN_IP) cleaned:
    the document with "BeforeCleanSamNum", "AfterCleanSamNum" and
    "CleanOrNot": true appended. Every ordinary failure gives the text
    '[{"CleanOrNot": false}]'; with config._WARN_FAILURES true it is also
    issued as a RuntimeWarning naming the step and the exception."""

