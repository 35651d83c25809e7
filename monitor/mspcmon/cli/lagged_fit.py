"""``fit --lags``: a dynamic model (mspcmon.dynamic) of the table, and
what is said of it once written."""
from mspcmon import lag_choice, lagging, training_record
from mspcmon.cli import CommandError, fit_errors
from mspcmon.messages import one_line


def fit(args, table):
    """The DynamicModel of the read table, its lags from --lags (N or
    "auto", capped by --max-lags)."""
    import mspcmon

    lags = None if args.lags == "auto" else args.lags
    most = lag_choice.DEFAULT_MAX_LAGS if args.max_lags is None else args.max_lags
    try:
        return mspcmon.fit_dynamic(
            table.values, args.k, lags=lags, names=table.names, max_lags=most,
            source=training_record.record(args.csv, table.values, table.stamps))
    except fit_errors() as error:
        raise CommandError("%s: %s" % (args.csv, one_line(error)))


def describe(model):
    """Prints the lags of a written dynamic model and how they were chosen."""
    rule = model.lag_rule
    lags = lagging.plain_lags(model.lags)
    if rule is None:
        print("dynamic          %s lags, given (the document holds its companion)" % (lags,))
        return
    print("dynamic          %s lags, chosen: the first lag at which the partial "
          "autocorrelation of every static score lies within +-%.3g, less one (at most %d: "
          "--max-lags %d, and %d rows per lagged column; the document holds its companion)"
          % (lags, rule["band"], rule["most"], rule["max_lags"], rule["rows_per_column"]))
