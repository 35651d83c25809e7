"""Our history data service keeps the series it has read: answers must be the
same whether a point is read from memory, read whole the first time, or read
span by span (no cache, or a point too large for its share of it), and a new
import into the served store must show in the next answer."""
import concurrent.futures
import datetime

import numpy as np
import pytest
import requests

from service_fixture import csv_text, import_csv

EPOCH = datetime.datetime(1970, 1, 1)
T0 = datetime.datetime(2024, 2, 28, 23, 59, 0)  # the spans below cross two midnights


def stamp(t):
    return t.strftime("%Y-%m-%d %H:%M:%S")


def at(seconds):
    return T0 + datetime.timedelta(seconds=seconds)


def ms(t):
    return (t - EPOCH) // datetime.timedelta(milliseconds=1)


# A: 10 samples; B: 50 samples at irregular instants.
A_SECONDS = [0, 7, 20, 33, 41, 58, 60, 75, 90, 120]
B_SECONDS = [3 * i + (i % 3) for i in range(50)]
rng = np.random.default_rng(7)
A_VALUES = list(rng.normal(100.0, 5.0, len(A_SECONDS)))
B_VALUES = list(rng.normal(-3.0, 1.0, len(B_SECONDS)))
SERIES = {"A": (A_SECONDS, A_VALUES), "B": (B_SECONDS, B_VALUES)}

SPANS = [(-30, 200, 7000), (5, 61, 1000), (60, 60, 1000), (130, 170, 10000), (10, 11, 125)]


def store_csv():
    instants = sorted(set(A_SECONDS) | set(B_SECONDS))
    a, b = dict(zip(A_SECONDS, A_VALUES)), dict(zip(B_SECONDS, B_VALUES))
    return csv_text(["A", "B"], [(stamp(at(s)), a.get(s), b.get(s)) for s in instants])


def query(point, start_s, end_s, period_ms):
    return {"ItemName": point, "StartingTime": stamp(at(start_s)),
            "TerminalTime": stamp(at(end_s)), "SamplingPeriod": period_ms}


def expected_values(point, start_s, end_s, period_ms):
    seconds, values = SERIES[point]
    xs = np.array([ms(at(s)) for s in seconds], dtype=float)
    grid = np.arange(ms(at(start_s)), ms(at(end_s)) + 1, period_ms, dtype=float)
    return np.interp(grid, xs, np.array(values))


def all_answers(service):
    """Every point over every span, twice: the first read and the kept one."""
    texts = []
    for _ in range(2):
        for point in ("A", "B"):
            for span in SPANS:
                answer = requests.get(service.history_url, params=query(point, *span), timeout=10)
                assert answer.status_code == 200, answer.text
                np.testing.assert_allclose([r[1] for r in answer.json()],
                                           expected_values(point, *span), rtol=1e-14, atol=0)
                texts.append(answer.text)
    return texts


# A quarter of 1700 bytes holds A (10 samples) but not B, which is then read
# span by span; 0 keeps nothing.
@pytest.mark.parametrize("cache_args", [[], ["--cache-bytes", "0"], ["--cache-bytes", "1700"]])
def test_answers_are_the_same_from_memory_and_from_the_file(history_service, cache_args):
    reference = all_answers(history_service(store_csv(), extra_args=["--cache-bytes", "0"]))
    assert all_answers(history_service(store_csv(), extra_args=cache_args)) == reference


@pytest.mark.parametrize("cache_args", [[], ["--cache-bytes", "0"]])
def test_an_import_into_the_served_store_shows_in_the_next_answer(history_service, tmp_path,
                                                                  cache_args):
    service = history_service(csv_text(["A"], [(stamp(at(0)), 1.0), (stamp(at(10)), 2.0)]),
                              extra_args=cache_args)
    url, span = service.history_url, query("A", 0, 20, 5000)
    assert [r[1] for r in requests.get(url, params=span, timeout=10).json()] == [
        1.0, 1.5, 2.0, 2.0, 2.0]
    assert requests.get(url, params=query("N", 0, 20, 5000), timeout=10).status_code == 404
    second = tmp_path / "second.csv"
    second.write_text(csv_text(["A", "N"], [(stamp(at(10)), 4.0, 1.0), (stamp(at(20)), 6.0, 3.0)]),
                      "utf-8")
    import_csv(service.store, second)
    assert [r[1] for r in requests.get(url, params=span, timeout=10).json()] == [
        1.0, 2.5, 4.0, 5.0, 6.0]
    assert [r[1] for r in requests.get(url, params=query("N", 0, 20, 5000), timeout=10).json()] == [
        1.0, 1.0, 1.0, 2.0, 3.0]


def test_concurrent_first_reads_of_one_point_answer_alike(history_service):
    service = history_service(store_csv(), threads=8)
    requests_ = [query("B", *span) for span in SPANS] * 4
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        texts = list(pool.map(
            lambda q: requests.get(service.history_url, params=q, timeout=10).text, requests_))
    for q, text in zip(requests_, texts):
        assert text == requests.get(service.history_url, params=q, timeout=10).text
