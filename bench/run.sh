#!/usr/bin/env bash
# Placeholder until this lane is written.
exit 0
