#!/usr/bin/env bash
# Accuracy benchmark: held-out RMSEP, R-squared and time of korvane's
# default tuned pipeline against global PLS, resemble's mbl and rchemo's
# lwplsr on gasoline, yarn, NIRsoil and simulated spectra. Writes
# bench/out/accuracy.md. Not part of the test run.
exec bash "$(dirname "$0")/run-script.sh" bench/accuracy.R
