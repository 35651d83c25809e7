"""Oversampling of cleaned training data (the routine behind clearmain)."""


def smote(data, smote_index, smote_num):
    raise NotImplementedError("smote: oversampling is not built yet")
