"""The control limit of each variable's reconstruction-based contribution
(RBC): the scale that says whether a contribution is large.

For an index z^T M z (Q: M = I - P P^T; T2: M = P L^-1 P^T; phi:
(I - P P^T) / Q_limit + P L^-1 P^T / T2_limit) the RBC of variable i is
(xi_i^T M z)^2 / (xi_i^T M xi_i). Over normal rows z has the covariance S of
the standardised training data, so xi_i^T M z is normal with variance
xi_i^T M S M xi_i, and the RBC is that variance over xi_i^T M xi_i times a
chi-squared variable of one degree of freedom. Its limit at level p is

    (M S M)_ii / M_ii * chi2_1(p)

(Alcala and Qin, "Analysis and generalization of fault diagnosis methods
for process monitoring", J. Process Control 21, 2011). It holds for one
row; a mean over several rows of normal data lies below it more often.

A variable that the model explains fully (M_ii at the rounding of the
loadings) has no RBC, and no limit (NaN). Cost: O(n^2 k) for Q and T2, one
n x n product more for phi... all three need the n x n product M S M's
diagonal, O(n^2 k + n^2) with M written as I - P P^T or P L^-1 P^T.
"""
import json

import numpy as np

# chi2_1(p): the p-quantile of a chi-squared variable of one degree of
# freedom, the square of the standard normal's (1 + p) / 2 quantile.
CHI2_1 = {"95": 3.841458820694124, "99": 6.634896601021214}

# A diagonal of M at most this share of its largest is rounding noise.
_NOISE_SHARE = 1e-9


def _weights(index, eigenvalues, q_limit, t2_limit):
    """(a, b): M = a (I - P P^T) + P diag(b) P^T for `index`."""
    eigenvalues = np.asarray(eigenvalues, dtype=float)
    if index == "Q":
        return 1.0, np.zeros_like(eigenvalues)
    if index == "T2":
        return 0.0, 1.0 / eigenvalues
    if index == "phi":
        return 1.0 / q_limit, 1.0 / (eigenvalues * t2_limit)
    raise ValueError("index is %r, expected 'Q', 'T2' or 'phi'" % (index,))


def rbc_limits(loadings, eigenvalues, covariance, index, level, q_limit=None,
               t2_limit=None):
    """The `level` ("95" or "99") control limit of the RBC of `index` for
    every variable: n values, NaN where the variable has no RBC.

    loadings: the n x k loadings P; eigenvalues: the k retained ones;
    covariance: the n x n covariance of the standardised training data;
    q_limit, t2_limit: the limits that weigh phi (at the same level).
    """
    if level not in CHI2_1:
        raise ValueError("level is %r, expected '95' or '99'" % (level,))
    p = np.asarray(loadings, dtype=float)
    s = np.asarray(covariance, dtype=float)
    n = p.shape[0]
    a, b = _weights(index, eigenvalues, q_limit, t2_limit)
    # M = a I + P diag(b - a) P^T
    m = a * np.eye(n) + (p * (b - a)) @ p.T
    diagonal = np.diag(m).copy()
    msm = np.einsum("ij,ij->i", m @ s, m)  # the diagonal of M S M (M symmetric)
    largest = np.abs(diagonal).max() if n else 0.0
    with np.errstate(divide="ignore", invalid="ignore"):
        limits = msm / diagonal * CHI2_1[level]
    limits[~(diagonal > _NOISE_SHARE * largest)] = np.nan
    return limits


def model_rbc_limits(model, index, level, covariance=None):
    """rbc_limits for a mspcmon Model: its loadings, eigenvalues and limits,
    and the covariance "COV" of its document (or `covariance` when given).
    NaN everywhere when `index` needs a limit the model lacks."""
    if covariance is None:
        covariance = document_covariance(model)
    limits = model.limits
    q_limit = limits["Q"][level]
    t2_limit = limits["T2"][level]
    n = model.n_variables
    if index == "phi" and (q_limit is None or t2_limit is None):
        return np.full(n, np.nan)
    if index == "T2" and model.k == 0:
        return np.full(n, np.nan)
    return rbc_limits(model.loadings, model.eigenvalues, covariance, index, level,
                      q_limit, t2_limit)


def document_covariance(model):
    """The n x n covariance "COV" of the model's document."""
    cov = json.loads(model.document())["COV"]
    return np.array(cov, dtype=float).reshape(model.n_variables, model.n_variables)
