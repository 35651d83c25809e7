"""Live monitoring: ``python -m mspcmon watch`` follows one or more models
as the plant runs, keeps every scored row, alarm window and event in its own
store, tells each window's opening and closing, and serves a read-only
dashboard. Imported lazily by the watch command only: the dashboard's
packages need a newer CPython than the rest of mspcmon."""
