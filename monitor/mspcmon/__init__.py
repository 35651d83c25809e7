"""Applying a trained principal-component monitoring model.

The companion of ``mspcfit``: score new data with a model, see when and why it
alarms, judge its limits and check training requests before they are sent.
"""

from mspcmon.model import Model, choose_k, fit, from_document  # noqa: F401
