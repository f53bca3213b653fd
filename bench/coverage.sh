#!/usr/bin/env bash
# Coverage benchmark of prediction intervals and outlier flags (under a
# minute on 2 cores). Not part of the test run.
exec bash "$(dirname "$0")/run-script.sh" bench/coverage.R
