"""Control limits of a dynamic model's folded contributions: the RBC of a
plant variable summed over its lagged copies (DynamicModel.contributions).

For the lagged model's quadratic form M of the index (Model.contributions)
and standardised lagged rows z ~ N(0, S), S the training covariance of the
lagged columns, the folded RBC of variable i is z^T A z with
A = sum_j m_j m_j^T / M_jj over its copies j (m_j the j-th column of M).
Its limit at level p is Box's (1954) approximation of such a quadratic form,
g chi2_h(p) with g = tr(ASAS) / tr(AS) and h = tr(AS)^2 / tr(ASAS): with
G = M S M, tr(AS) = sum_j G_jj / M_jj and tr(ASAS) = sum_jl G_jl^2 /
(M_jj M_ll). For one copy it is (MSM)_jj / M_jj chi2_1(p), the plain
model's RBC limit exactly. Copies without an RBC (M_jj counted as 0) are
left out; a variable with none has NaN. Cost O(N^3) for N lagged columns.
"""
import numpy as np

from mspcmon import lagging


def quadratic_form(pca, index, level):
    """The N x N quadratic form M of `index` of the plain model `pca`."""
    loadings = np.asarray(pca.loadings)
    weighted = loadings / np.asarray(pca.eigenvalues)
    t2_form = weighted @ loadings.T
    q_form = np.eye(loadings.shape[0]) - loadings @ loadings.T
    if index == "Q":
        return q_form
    if index == "T2":
        return t2_form
    limits = pca.limits
    return q_form / limits["Q"][level] + t2_form / limits["T2"][level]


def folded_rbc_limits(model, index, level):
    """The n limits of the folded RBC of the DynamicModel `model`."""
    from scipy.stats import chi2

    pca = model.pca
    single = pca.contribution_limits(index, level)  # checks index and level
    form = quadratic_form(pca, index, level)
    spread = form @ np.asarray(pca._cov) @ form
    diagonal = np.diag(form)
    out = np.full(model.n_variables, np.nan)
    copies = {}
    for position, (j, _) in enumerate(lagging.lagged_columns(model.lags)):
        if np.isfinite(single[position]):
            copies.setdefault(j, []).append(position)
    for j, kept in copies.items():
        scale = diagonal[kept]
        first = float(np.sum(np.diag(spread)[kept] / scale))
        second = float(np.sum(spread[np.ix_(kept, kept)] ** 2 / np.outer(scale, scale)))
        if first <= 0 or second <= 0:
            continue
        out[j] = second / first * chi2.ppf(float(level) / 100.0, first * first / second)
    return out
