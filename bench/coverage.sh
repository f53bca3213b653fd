#!/usr/bin/env bash
# Coverage study of prediction intervals and outlier flags: conditional
# coverage on a heteroscedastic simulation, queries beyond the library,
# flags that separate, iid widths, real sets over repeated splits. Not part
# of the test run. Options (see bench/coverage.R):
#   --reps=N  --sections=hetero,shift,iid,real  --quick
# KORVANE_LIB=DIR runs it on a korvane already installed in DIR.
exec bash "$(dirname "$0")/run-script.sh" bench/coverage.R "$@"
