"""``score --parquet``: the per-row statistics of a Parquet data set (a file,
or a folder of them) that need not fit in memory, scored block by block
within --memory-mb and written to scores.csv as each block is scored: the
table ``score --csv`` of the same rows writes (rows labelled by their
number; a model that scores a row with the rows before it is given them
across the blocks' edges). The alarm windows and the report need every row at once, so
they are not made here (the command says so)."""
import csv
import os

import numpy as np

from mspcmon import blocks, tables
from mspcmon.cli import CommandError
from mspcmon.cli.inputs import limits_note
from mspcmon.messages import one_line


def add_options(source, parser):
    """--parquet into the data sources, --memory-mb beside them."""
    source.add_argument("--parquet", metavar="PATH",
                        help="a Parquet file or folder (every column a variable, matched to "
                             "the model's names), scored in blocks within --memory-mb: "
                             "scores.csv only, no windows or report (needs pyarrow: the "
                             "'parquet' extra)")
    parser.add_argument("--memory-mb", type=float, metavar="MB",
                        help="memory for the blocks of --parquet (default %d MB)"
                             % (blocks.DEFAULT_BUDGET_BYTES >> 20))


def wanted(args):
    """Whether the command scores --parquet data (refusing another source
    beside it)."""
    if args.parquet is None:
        if args.memory_mb is not None:
            args.parser.error("--memory-mb sizes the blocks of --parquet; give --parquet PATH")
        return False
    others = [name for name, value in (("--csv", args.csv), ("--points", args.points),
                                       ("--time", args.time), ("--interval", args.interval),
                                       ("--training", args.training),
                                       ("--sensor-checks", args.sensor_checks))
              if value is not None]
    if others:
        args.parser.error("--parquet is scored on its own: drop %s" % ", ".join(others))
    if args.memory_mb is not None and not args.memory_mb > 0:
        args.parser.error("--memory-mb must be more than 0, got %s" % args.memory_mb)
    return True


def run(args, model):
    if hasattr(model, "assign"):  # a model per operating mode (mspcmon.modes)
        raise CommandError("%s is a model per operating mode, whose hold runs across the rows: "
                           "score its data with --csv" % args.document)
    budget = None if args.memory_mb is None else max(1, int(args.memory_mb * (1 << 20)))
    try:
        source = blocks.ParquetSource(args.parquet)
    except (ImportError, OSError, ValueError) as error:
        raise CommandError("%s: %s" % (args.parquet, one_line(error)))
    print("limits           %s" % limits_note(model, args.document, args.limits))
    path = os.path.join(args.out, "scores.csv")
    try:
        if not os.path.isdir(args.out):
            os.makedirs(args.out)
        rows, alarm_rows = _write_scores(path, model, source, budget, args.level, args.index)
    except OSError as error:
        raise CommandError("%s: cannot write the results: %s" % (args.out, error))
    except ValueError as error:  # columns that are not the model's, an infinite sample
        raise CommandError("%s cannot be scored: %s" % (args.parquet, one_line(error)))
    if rows == 0:
        raise CommandError("%s has no rows to score" % args.parquet)
    print("scored           %d rows in blocks of %d rows: %d %s alarm rows at %s %%"
          % (rows, blocks.block_rows(model.n_variables, budget), alarm_rows, args.index,
             args.level))
    print("statistics       %s" % path)
    print("windows, report  not made for --parquet: they need every row in memory "
          "(score --csv makes them)")
    return 0


def _write_scores(path, model, source, budget, level, index):
    """Writes scores.csv block by block; (rows, alarm rows of `index`)."""
    rows = alarm_rows = 0
    with open(path, "w", encoding="utf-8", newline="") as out:
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(tables.statistics_header("row", level))
        for statistics in blocks.scored_blocks(model, source, budget):
            count = statistics["T2"].shape[0]
            alarms = model._alarms_of(statistics, level)
            writer.writerows(tables.statistics_rows(range(rows, rows + count), statistics,
                                                    alarms))
            rows += count
            alarm_rows += int(np.count_nonzero(alarms[index]))
    return rows, alarm_rows
