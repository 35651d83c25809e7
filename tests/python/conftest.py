"""Fixtures shared by every folder of the suite: our history data service
on a loopback address (service_fixture.py).

The module always talks to the history data service at config._VOR_IP plus
":9000", so every server listens on port 9000 of its own loopback address
127.0.0.X (X drawn from 2..250, drawn again when the address is taken).

Typical use::

    def test_something(history_service, monkeypatch):
        service = history_service(csv_text(["A", "B"], [
            ("2024-01-01 00:00:00", 1.0, 2.0),
            ("2024-01-01 00:00:10", 3.0, None),   # None: no sample of B
        ]))
        service.configure(monkeypatch)      # config._VOR_IP / _CLEAN_IP
        rows = requests.get(service.history_url, params={...}).json()

Helpers are imported from their modules (service_fixture, matrices,
repo_paths), never from a conftest: each folder may have its own.
"""
import os
import pathlib

import pytest

from service_fixture import import_csv, start_service


@pytest.fixture
def history_service(tmp_path):
    """Factory of running history services; all are stopped at teardown.

    history_service(csv, *, wrapped=False, max_samples=None, threads=None,
                    extra_args=()) -> HistoryService

    csv: CSV text (see csv_text) or a pathlib.Path of a CSV file; it is imported into
    a fresh store under the test's tmp_path. wrapped: answer in the wrapped
    form (the rows array text between two double quotes). max_samples: the
    cap of instants per request (default: the service's own). threads: worker
    threads.
    """
    started = []

    def start(csv, *, wrapped=False, max_samples=None, threads=None, extra_args=()):
        index = len(started)
        if isinstance(csv, os.PathLike):
            csv_path = pathlib.Path(csv)
        else:
            csv_path = tmp_path / ("history-%d.csv" % index)
            csv_path.write_text(csv, encoding="utf-8")
        store = tmp_path / ("history-%d.sqlite" % index)
        import_csv(store, csv_path)
        service = start_service(tmp_path, store, wrapped, max_samples, threads, extra_args)
        started.append(service)
        return service

    yield start
    for service in started:
        service.stop()
