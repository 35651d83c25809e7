"""The training written the way a Python developer writes it with numpy and
scipy, step by step, as the comparison point for the native module.

pca(XMat, k), get_history_value(points, time, interval) and main(info) give
the same results as mspcfit's callables of the same names. This file is the
benchmarks' comparison point and the tests' reference of the document
(tests/python/mspcfit/test_pca.py); the module never imports it. Two steps
are written so that every matrix the module takes has a document here too: a
single variable's covariance is kept a 1 x 1 matrix, and the minima and
maxima of a matrix of integers or booleans are written as they are (there is
nothing to round).
"""
import json

import numpy as np
import requests
from scipy.stats import norm
from scipy.stats import f
from scipy.stats.distributions import chi2


def get_history_value(points, time, interval):
    import config  # read at each call, like the module does

    url = "http://" + format(config._VOR_IP) + ":9000/vorwebapi/vortime/GetSamplingValueArrayFloat"
    headers = {"Content-Type": "application/json;charset=utf-8"}
    point_array = points.split(",")
    time_span = time.split(";")
    value_array = []
    for item in point_array:
        value_group = []
        for time_piece in time_span:
            st = time_piece.split(",")[0]
            et = time_piece.split(",")[1]
            para = {"ItemName": item, "StartingTime": st, "TerminalTime": et, "SamplingPeriod": interval}
            response = requests.get(url, headers=headers, params=para)
            content = response.text.replace('"[', "[").replace(']"', "]")
            value = json.loads(content)
            for row in value:
                value_group.append(row[1])
        value_array.append(value_group)
    return np.transpose(np.array(value_array))


def rounded(values):
    values = np.asarray(values)
    return values.tolist() if values.dtype.kind in "biu" else np.around(values, 3).tolist()


def pca(XMat, k):
    # component model fit
    np.shape(np.array(XMat))[1]
    average = np.mean(XMat, axis=0)
    std = np.std(XMat, axis=0)
    m, n = np.shape(XMat)
    avgs = np.tile(average, (m, 1))
    stds = np.tile(std, (m, 1))
    data_adjust = np.divide(XMat - avgs, stds)
    covX = np.atleast_2d(np.cov(data_adjust.T))
    featValue, featVec = np.linalg.eig(covX)
    featValue = np.real(featValue)
    featVec = np.real(featVec)
    index = np.argsort(-featValue)
    featValue = featValue[index]
    featVec = featVec[:, index]
    if k > n:
        print()
        return None
    selectVec = np.matrix(featVec[:, :k])
    finalData = np.dot(np.dot(data_adjust, selectVec), selectVec.T)
    reconData = np.add(np.multiply(finalData, stds), avgs)

    # training and residual statistics
    Train_X_min = np.min(XMat, axis=0)
    Train_X_max = np.max(XMat, axis=0)
    Train_X_mean = np.mean(XMat, axis=0)
    Train_X_std = np.std(XMat, axis=0)
    Train_X_bais = XMat - reconData
    Train_X_bais_max = np.max(np.abs(Train_X_bais), axis=0)
    Train_X_bais_min = np.min(np.abs(Train_X_bais), axis=0)
    Train_X_bais_mean = np.mean(np.abs(Train_X_bais), axis=0)
    Train_X_bais_std_upperB95 = np.array(np.abs(1.96 * np.std(Train_X_bais, axis=0) + Train_X_bais_mean))[0]
    Train_X_bais_std_upperB99 = np.array(np.abs(2.58 * np.std(Train_X_bais, axis=0) + Train_X_bais_mean))[0]
    Train_X_bais_std_lowerB95 = np.array(np.abs(1.96 * np.std(Train_X_bais, axis=0) - Train_X_bais_mean))[0]
    Train_X_bais_std_lowerB99 = np.array(np.abs(2.58 * np.std(Train_X_bais, axis=0) - Train_X_bais_mean))[0]
    QCUL_95_line = []
    QCUL_99_line = []
    for i in range(len(Train_X_bais_std_upperB95)):
        if Train_X_bais_std_lowerB95[i] > Train_X_bais_std_upperB95[i]:
            QCUL_95_line.append(Train_X_bais_std_lowerB95[i])
        else:
            QCUL_95_line.append(Train_X_bais_std_upperB95[i])
        if Train_X_bais_std_lowerB99[i] > Train_X_bais_std_upperB99[i]:
            QCUL_99_line.append(Train_X_bais_std_lowerB99[i])
        else:
            QCUL_99_line.append(Train_X_bais_std_upperB99[i])
    QCUL_95_line = np.array(QCUL_95_line)
    QCUL_99_line = np.array(QCUL_99_line)

    # control limits
    theta1 = np.sum(featValue[k:])
    theta2 = np.sum(np.power(featValue[k:], 2))
    theta3 = np.sum(np.power(featValue[k:], 3))
    h0 = 1 - 2 * theta1 * theta3 / (3 * np.power(theta2, 2))
    ca_95 = norm.ppf(0.95, loc=0, scale=1)
    QCUL_95 = theta1 * np.power(
        h0 * ca_95 * np.sqrt(2 * theta2) / theta1 + 1 + theta2 * h0 * (h0 - 1) / np.power(theta1, 2), 1 / h0
    )
    ca_99 = norm.ppf(0.99, loc=0, scale=1)
    QCUL_99 = theta1 * np.power(
        h0 * ca_99 * np.sqrt(2 * theta2) / theta1 + 1 + theta2 * h0 * (h0 - 1) / np.power(theta1, 2), 1 / h0
    )
    f_95 = f.ppf(0.95, k, m - k)
    T2CUL_95 = k * (m - 1) * (m + 1) * f_95 / (m * (m - k))
    T2CUL_95_line = np.sqrt(T2CUL_95) * Train_X_std / np.sqrt(m)
    f_99 = f.ppf(0.99, k, m - k)
    T2CUL_99 = k * (m - 1) * (m + 1) * f_99 / (m * (m - k))
    T2CUL_99_line = np.sqrt(T2CUL_99) * Train_X_std / np.sqrt(m)
    gfi_95 = (k / T2CUL_95 ** 2 + theta2 / QCUL_95 ** 2) / (k / T2CUL_95 + theta1 / QCUL_95)
    hfi_95 = (k / T2CUL_95 + theta1 / QCUL_95) ** 2 / (k / T2CUL_95 ** 2 + theta2 / QCUL_95 ** 2)
    Kesi_95 = gfi_95 * chi2.ppf(0.95, hfi_95)
    Kesi_95_line = np.sqrt(Kesi_95) * Train_X_std / np.sqrt(m)
    gfi_99 = (k / T2CUL_99 ** 2 + theta2 / QCUL_99 ** 2) / (k / T2CUL_99 + theta1 / QCUL_99)
    hfi_99 = (k / T2CUL_99 + theta1 / QCUL_99) ** 2 / (k / T2CUL_99 ** 2 + theta2 / QCUL_99 ** 2)
    Kesi_99 = gfi_99 * chi2.ppf(0.99, hfi_99)
    Kesi_99_line = np.sqrt(Kesi_99) * Train_X_std / np.sqrt(m)

    # model result document
    items = [
        ("Train_X_min", rounded(Train_X_min)),
        ("Train_X_max", rounded(Train_X_max)),
        ("Train_X_std", np.around(Train_X_std, 3).tolist()),
        ("Train_X_mean", np.around(Train_X_mean, 3).tolist()),
        ("Train_X_bais_max", np.around(Train_X_bais_max, 3).tolist()),
        ("Train_X_bais_min", np.around(Train_X_bais_min, 3).tolist()),
        ("Train_X_bais_mean", np.around(Train_X_bais_mean, 3).tolist()),
        ("QCUL_95", QCUL_95.tolist()),
        ("QCUL_99", QCUL_99.tolist()),
        ("QCUL_95_line", np.around(QCUL_95_line, 3).tolist()),
        ("QCUL_99_line", np.around(QCUL_99_line, 3).tolist()),
        ("T2CUL_95", np.around(T2CUL_95, 3).tolist()),
        ("T2CUL_99", np.around(T2CUL_99, 3).tolist()),
        ("T2CUL_95_line", np.around(T2CUL_95_line, 3).tolist()),
        ("T2CUL_99_line", np.around(T2CUL_99_line, 3).tolist()),
        ("Kesi_95", np.around(Kesi_95, 3).tolist()),
        ("Kesi_99", np.around(Kesi_99, 3).tolist()),
        ("Kesi_95_line", np.around(Kesi_95_line, 3).tolist()),
        ("Kesi_99_line", np.around(Kesi_99_line, 3).tolist()),
        ("COV", np.around(covX, 3).tolist()),
        ("K", k),
        ("featValue", np.around(featValue, 3).tolist()),
        ("featVec", np.around(featVec, 3).tolist()),
        ("selectVec", np.around(selectVec, 3).tolist()),
    ]
    result = dict(items)
    return json.dumps(result)


def main(info):
    Train_Data = info["Train_Data"]
    points = Train_Data["points"]
    time = Train_Data["time"]
    interval = Train_Data["interval"]
    Hyper_para = info["Hyper_para"]
    percent = Hyper_para["percent"]
    XMat = get_history_value(points, time, interval)
    result = pca(XMat, percent)
    result = result.replace("NaN", "-1")
    return result
