#!/usr/bin/env bash
# Held-out RMSEP of the default tuning against stacking (stack = TRUE) and
# repeated cross-validation (repeats = 3) on gasoline, yarn and three random
# splits of NIRsoil's CEC. Writes bench/out/stacking.md. Not part of the
# test run.
exec bash "$(dirname "$0")/run-script.sh" bench/stacking.R "$@"
