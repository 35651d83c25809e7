"""Trains a monitoring model on the demo reactor's normal operation through
mspcfit.main and prints a short summary; writes the whole document to --out.

Needs our history data service with the demo store at config._VOR_IP (port
9000 unless the setting names one; scripts/demo.sh starts it).
"""
import argparse
import json
import pathlib

import config
import mspcfit

POINTS = ["FI-101", "TI-101", "FI-102", "LI-201", "TI-201", "PI-201",
          "FI-202", "TI-202", "TI-203", "FI-301", "AI-301", "TI-301"]
# The normal-operation days, around the stuck TI-202 (2024-01-02 06:00 to
# 10:00) and before the AI-301 drift (from 2024-01-03 12:00).
SPANS = [("2024-01-01 00:00:00", "2024-01-02 05:59:00"),
         ("2024-01-02 10:00:00", "2024-01-03 11:59:00")]
INTERVAL_MS = 60000
COMPONENTS = 4


def request():
    return {
        "Train_Data": {
            "points": ",".join(POINTS),
            "time": ";".join(start + "," + end for start, end in SPANS),
            "interval": INTERVAL_MS,
        },
        "Hyper_para": {"percent": COMPONENTS},
    }


def summary(document, samples):
    widest = sorted(zip(POINTS, document["QCUL_99_line"]), key=lambda p: -p[1])[:3]
    lines = [
        "history service  %s (config._VOR_IP)" % config._VOR_IP,
        "points           %d (%s ... %s)" % (len(POINTS), POINTS[0], POINTS[-1]),
        "spans            " + "; ".join("%s to %s" % s for s in SPANS),
        "samples          %d at %d s" % (samples, INTERVAL_MS // 1000),
        "components k     %d" % document["K"],
        "                 95 %        99 %",
        "Q limit          %-11.4g %.4g" % (document["QCUL_95"], document["QCUL_99"]),
        "T2 limit         %-11.4g %.4g" % (document["T2CUL_95"], document["T2CUL_99"]),
        "combined limit   %-11.4g %.4g" % (document["Kesi_95"], document["Kesi_99"]),
        "widest residual limits (99 %): "
        + ", ".join("%s %.3f" % (name, limit) for name, limit in widest),
    ]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path("out/demo_model.json"))
    args = parser.parse_args()
    info = request()
    text = mspcfit.main(info)
    document = json.loads(text)
    # The sample count is not in the document: ask for the matrix once more.
    samples = mspcfit.get_history_value(info["Train_Data"]["points"], info["Train_Data"]["time"],
                                        INTERVAL_MS).shape[0]
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(text, encoding="utf-8")
    print(summary(document, samples))
    print("model document   %s (%d bytes)" % (args.out, len(text)))


if __name__ == "__main__":
    main()
