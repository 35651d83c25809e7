"""The tests of the host-side sibling modules (config, smote).

The fixtures shared by every folder are in ../conftest.py."""
