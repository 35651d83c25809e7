"""``python -m mspcmon``: the command line."""
import sys

from mspcmon.cli import main

sys.exit(main())
